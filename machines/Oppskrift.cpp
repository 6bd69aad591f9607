/*
 * Parses recipe text with pugixml and returns one name and text entry per child of the root
 * element. LesOppskrift first checks the top level node by node: an xml declaration must be the
 * first node and the text's first bytes, there may be no character data, and there must be exactly
 * one element. Verdi then turns each child into a value, joining an element's text and CDATA
 * children and refusing an element that holds elements.
 */
#include "machines/Oppskrift.h"

#include <pugixml.hpp>

#include <stdexcept>

#include "platform/codepage.h"

namespace {

// Non-element nodes get the names the header lists, since pugixml gives them no name.
std::string NodeName(const pugi::xml_node& node) {
  switch (node.type()) {
    case pugi::node_comment:
      return "#comment";
    case pugi::node_pcdata:
      return "#text";
    case pugi::node_cdata:
      return "#cdata-section";
    default:
      return node.name();
  }
}

// The character data of a child; an element with element children has no single value.
OppskriftVerdi Verdi(const pugi::xml_node& node) {
  OppskriftVerdi v{NodeName(node), std::string(), ""};
  if (node.type() != pugi::node_element) {
    v.Tekst = node.value();
    return v;
  }
  for (const pugi::xml_node child : node.children()) {
    if (child.type() == pugi::node_element) {
      v.Tekst.reset();
      v.Feil = "The element " + v.Navn + " holds elements, not a value";
      return v;
    }
    // Comments and processing instructions inside a child are skipped, so "a<!--x-->b" gives "ab".
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) *v.Tekst += child.value();
  }
  return v;
}

}  // namespace

std::vector<OppskriftVerdi> LesOppskrift(const std::string& Tekst) {
  pugi::xml_document doc;
  const unsigned options =
      pugi::parse_default | pugi::parse_declaration | pugi::parse_pi | pugi::parse_comments;
  const pugi::xml_parse_result result =
      doc.load_buffer(Tekst.data(), Tekst.size(), options, pugi::encoding_utf8);
  if (!result) {
    throw std::runtime_error(std::string(result.description()) + " at offset " +
                             std::to_string(result.offset));
  }
  int roots = 0;
  bool first = true;
  for (const pugi::xml_node node : doc.children()) {
    const bool xml = (node.type() == pugi::node_declaration || node.type() == pugi::node_pi) &&
                     verkbro::AsciiLowerCase(node.name()) == "xml";
    // The rfind with position 0 is a prefix test: a declaration after leading whitespace or a
    // byte-order mark still fails, as does an "XML" processing instruction anywhere.
    if (xml && !(first && node.type() == pugi::node_declaration && Tekst.rfind("<?xml", 0) == 0)) {
      throw std::runtime_error("Invalid xml declaration");
    }
    if (node.type() == pugi::node_element) ++roots;
    if (node.type() == pugi::node_pcdata || node.type() == pugi::node_cdata) {
      throw std::runtime_error("Invalid at the top level of the document");
    }
    first = false;
  }
  if (roots != 1) {
    throw std::runtime_error(roots == 0 ? "XML document must have a top level element"
                                        : "Only one top level element is allowed in an XML document");
  }
  std::vector<OppskriftVerdi> values;
  for (const pugi::xml_node child : doc.document_element().children()) values.push_back(Verdi(child));
  return values;
}
