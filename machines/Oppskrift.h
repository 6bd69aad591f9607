// Reading a recipe document: the children of its root element, in document order, as pairs of name
// and text. The text is untrusted (it comes from SAP), so the parse is strict where a lax parser
// would let a broken document through: exactly one root element, and an "xml" declaration only at
// the very start (a second or upper-case one fails).
//
// Threading: pure functions.
#pragma once

#include <optional>
#include <string>
#include <vector>

struct OppskriftVerdi {
  std::string Navn;                  // element name, or "#comment", "#text", "#cdata-section"
  std::optional<std::string> Tekst;  // its text; none for an element that holds elements
  std::string Feil;                  // why there is no text
};

// The root's children. Blank text between elements is no child. Throws std::runtime_error with the
// parser's message when the text is no well-formed document.
std::vector<OppskriftVerdi> LesOppskrift(const std::string& Tekst);
