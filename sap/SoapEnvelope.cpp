#include "sap/SoapEnvelope.h"

#include <pugixml.hpp>

#include <cstdint>
#include <cstdio>
#include <unordered_map>

#include "platform/base64.h"
#include "platform/codepage.h"

namespace {

// The local part of a qualified name ("NS1:return" -> "return").
std::string_view LocalName(const char* qualified) {
  std::string_view name(qualified);
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

pugi::xml_node FirstElement(pugi::xml_node parent) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) return child;
  }
  return {};
}

pugi::xml_node ChildByLocalName(pugi::xml_node parent, std::string_view name) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element && LocalName(child.name()) == name) return child;
  }
  return {};
}

// An attribute by local name ("xsi:nil", "SOAP-ENC:href" and plain "href" alike).
pugi::xml_attribute AttributeByLocalName(pugi::xml_node node, std::string_view name) {
  for (pugi::xml_attribute a = node.first_attribute(); a; a = a.next_attribute()) {
    if (LocalName(a.name()) == name) return a;
  }
  return {};
}

bool IsNil(pugi::xml_node node) {
  const std::string_view nil = AttributeByLocalName(node, "nil").value();
  return nil == "true" || nil == "1";
}

// The parser keeps its texts NUL-terminated, so a character reference to U+0000 ("&#0;") would end
// a text where it stands and the rest would vanish unseen (a file name "b2-nul&#0;.mpf" would read
// "b2-nul"). Before parsing, each such reference becomes one to 0x110000, a code point no valid
// text holds, which the parser writes as the four bytes below; the texts read from the answer turn
// them back into a NUL, so callers see the control character and refuse it as any other.
constexpr std::string_view kNulMark = "\xF4\x90\x80\x80";
constexpr std::string_view kNulMarkReference = "&#x110000;";

// Length of a character reference to U+0000 at body[at] ("&#0;", "&#x00;", or a value that wraps to
// 0 in 32 bits, as the parser computes it); 0 when there is none. "&#X" is no reference to the
// parser.
std::size_t NulReferenceAt(std::string_view body, std::size_t at) {
  std::size_t i = at + 2;
  const bool hex = i < body.size() && body[i] == 'x';
  if (hex) ++i;
  const std::size_t digits = i;
  std::uint32_t value = 0;
  for (; i < body.size() && body[i] != ';'; ++i) {
    const char c = body[i];
    const char lower = static_cast<char>(c | ' ');
    if (c >= '0' && c <= '9') {
      value = value * (hex ? 16 : 10) + static_cast<std::uint32_t>(c - '0');
    } else if (hex && lower >= 'a' && lower <= 'f') {
      value = value * 16 + static_cast<std::uint32_t>(lower - 'a' + 10);
    } else {
      return 0;
    }
  }
  if (i == body.size() || i == digits || value != 0) return 0;
  return i + 1 - at;
}

// The body with every character reference to U+0000 outside CDATA sections, comments and
// processing instructions replaced by kNulMarkReference; unchanged (and not copied) when it has none.
void MarkNulReferences(std::string& body) {
  if (body.find("&#") == std::string::npos) return;  // the usual answer: one quick pass
  std::string marked;
  std::size_t copied = 0;
  std::size_t i = 0;
  while ((i = body.find_first_of("&<", i)) != std::string::npos) {
    if (body[i] == '<') {
      std::string_view close;
      if (body.compare(i, 9, "<![CDATA[") == 0) {
        close = "]]>";
      } else if (body.compare(i, 4, "<!--") == 0) {
        close = "-->";
      } else if (body.compare(i, 2, "<?") == 0) {
        close = "?>";
      }
      if (close.empty()) {
        ++i;
        continue;
      }
      const std::size_t end = body.find(close, i + 2);
      if (end == std::string::npos) break;  // the parser reports the open section
      i = end + close.size();
      continue;
    }
    const std::size_t length = body.compare(i, 2, "&#") == 0 ? NulReferenceAt(body, i) : 0;
    if (length == 0) {
      ++i;
      continue;
    }
    marked.append(body, copied, i - copied).append(kNulMarkReference);
    i += length;
    copied = i;
  }
  if (copied == 0) return;
  marked.append(body, copied, std::string::npos);
  body = std::move(marked);
}

// The text content of an element: its character data and CDATA children, concatenated, with NUL
// restored where the answer referred to it.
std::string TextOf(pugi::xml_node node) {
  std::string text;
  for (pugi::xml_node child = node.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
  }
  for (std::size_t at = text.find(kNulMark); at != std::string::npos; at = text.find(kNulMark, at + 1)) {
    text.replace(at, kNulMark.size(), 1, '\0');
  }
  return text;
}

void AppendEscaped(std::string& out, std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      const std::size_t start = i;
      if (verkbro::NextMultiByteCodePoint(text, i)) {
        out.append(text.substr(start, i - start));
      } else {
        out += '?';
      }
      continue;
    }
    ++i;
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '\r':
        out += "&#13;";
        break;
      case '\t':
      case '\n':
        out += c;
        break;
      default:
        out += byte < 0x20 ? '?' : c;
    }
  }
}

constexpr char kEnvelopeHead[] =
    "<?xml version=\"1.0\" encoding=\"utf-8\"?>"
    "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://schemas.xmlsoap.org/soap/envelope/\""
    " xmlns:SOAP-ENC=\"http://schemas.xmlsoap.org/soap/encoding/\""
    " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\" xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
    "<SOAP-ENV:Body SOAP-ENV:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\">";

bool ReadDigits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (text.size() < at + count) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

std::string SoapAction(std::string_view operation) {
  return std::string(kSapInterfaceNamespace) + "#" + std::string(operation);
}

std::string FormatXsdDate(const TXSDate& d) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", d.Year, d.Month, d.Day);
  return buffer;
}

std::string FormatXsdTime(const TXSTime& t) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%02d:%02d:%02d", t.Hour, t.Minute, t.Second);
  return buffer;
}

std::optional<TXSDate> ParseXsdDate(std::string_view text) {
  TXSDate d;
  if (!ReadDigits(text, 0, 4, d.Year) || text.size() < 10 || text[4] != '-' || text[7] != '-' ||
      !ReadDigits(text, 5, 2, d.Month) || !ReadDigits(text, 8, 2, d.Day)) {
    return std::nullopt;
  }
  if (d.Month < 1 || d.Month > 12 || d.Day < 1 || d.Day > 31) return std::nullopt;
  return d;
}

std::optional<TXSTime> ParseXsdTime(std::string_view text) {
  TXSTime t;
  if (!ReadDigits(text, 0, 2, t.Hour) || text.size() < 8 || text[2] != ':' || text[5] != ':' ||
      !ReadDigits(text, 3, 2, t.Minute) || !ReadDigits(text, 6, 2, t.Second)) {
    return std::nullopt;
  }
  if (t.Hour > 24 || t.Minute > 59 || t.Second > 60) return std::nullopt;
  return t;
}

TSoapRequestWriter::TSoapRequestWriter(std::string_view operation, std::string_view xmlType)
    : operation_(operation) {
  out_ = kEnvelopeHead;
  out_ += "<NS1:" + operation_ + " xmlns:NS1=\"" + kSapInterfaceNamespace + "\" xmlns:NS2=\"" +
          kSapTypesNamespace + "\">";
  out_ += "<Value xsi:type=\"NS2:" + std::string(xmlType) + "\">";
}

void TSoapRequestWriter::Add(std::string_view name, const std::string& value) {
  out_ += '<';
  out_ += name;
  out_ += " xsi:type=\"xsd:string\">";
  AppendEscaped(out_, value);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

namespace {

void AddSimple(std::string& out, std::string_view name, const char* type,
               const std::optional<std::string>& text) {
  out += '<';
  out += name;
  out += " xsi:type=\"";
  out += type;
  if (!text) {
    out += "\" xsi:nil=\"true\"/>";
    return;
  }
  out += "\">";
  out += *text;
  out += "</";
  out += name;
  out += '>';
}

}  // namespace

void TSoapRequestWriter::Add(std::string_view name, const std::optional<TXSDate>& value) {
  AddSimple(out_, name, "xsd:date", value ? std::optional(FormatXsdDate(*value)) : std::nullopt);
}

void TSoapRequestWriter::Add(std::string_view name, const std::optional<TXSTime>& value) {
  AddSimple(out_, name, "xsd:time", value ? std::optional(FormatXsdTime(*value)) : std::nullopt);
}

void TSoapRequestWriter::AddBytes(std::string_view name, std::string_view bytes) {
  out_ += '<';
  out_ += name;
  out_ += " xsi:type=\"xsd:base64Binary\">";
  out_ += verkbro::Base64Encode(bytes);
  out_ += "</";
  out_ += name;
  out_ += '>';
}

std::string TSoapRequestWriter::Finish() {
  out_ += "</Value></NS1:" + operation_ + "></SOAP-ENV:Body></SOAP-ENV:Envelope>";
  return std::move(out_);
}

// --- Reader ----------------------------------------------------------------------------------------

struct TSoapResponseReader::Impl {
  pugi::xml_document document;
  pugi::xml_node body;
  pugi::xml_node result;  // the response object; empty when there is none
  std::unordered_map<std::string_view, pugi::xml_node> properties;
  std::unordered_map<std::string_view, pugi::xml_node> ids;  // built on the first href
  bool idsBuilt = false;

  // `node`, or the element its href names ("#id"), followed a few times at most.
  pugi::xml_node Resolve(pugi::xml_node node) {
    for (int hop = 0; hop < 8 && node; ++hop) {
      const std::string_view href = AttributeByLocalName(node, "href").value();
      if (href.empty()) return node;
      if (href.front() != '#') return {};
      if (!idsBuilt) BuildIds();
      const auto found = ids.find(href.substr(1));
      node = found == ids.end() ? pugi::xml_node() : found->second;
    }
    return {};
  }

  // Every element of the Body with an id attribute, found without recursion.
  void BuildIds() {
    idsBuilt = true;
    pugi::xml_node node = FirstElement(body);
    while (node) {
      if (const pugi::xml_attribute id = AttributeByLocalName(node, "id")) ids.emplace(id.value(), node);
      pugi::xml_node next = FirstElement(node);
      while (!next && node && node != body) {
        for (pugi::xml_node sibling = node.next_sibling(); sibling; sibling = sibling.next_sibling()) {
          if (sibling.type() == pugi::node_element) {
            next = sibling;
            break;
          }
        }
        if (!next) node = node.parent();
      }
      node = next;
    }
  }

  // The property element, resolved; empty when missing or nil.
  pugi::xml_node Property(std::string_view name) {
    const auto found = properties.find(name);
    if (found == properties.end()) return {};
    const pugi::xml_node node = Resolve(found->second);
    return node && !IsNil(node) ? node : pugi::xml_node();
  }
};

TSoapResponseReader::TSoapResponseReader(std::string& body) : impl_(std::make_unique<Impl>()) {
  MarkNulReferences(body);
  const pugi::xml_parse_result parsed =
      impl_->document.load_buffer_inplace(body.data(), body.size(), pugi::parse_default, pugi::encoding_auto);
  if (!parsed) {
    throw ESoapError(std::string("Invalid SOAP response: ") + parsed.description() + " at offset " +
                     std::to_string(parsed.offset));
  }
  const pugi::xml_node envelope = FirstElement(impl_->document);
  if (!envelope || LocalName(envelope.name()) != "Envelope") {
    throw ESoapError("Invalid SOAP response: no SOAP envelope");
  }
  impl_->body = ChildByLocalName(envelope, "Body");
  if (!impl_->body) throw ESoapError("Invalid SOAP response: no SOAP body");

  const pugi::xml_node first = FirstElement(impl_->body);
  if (first && LocalName(first.name()) == "Fault") {
    std::string message = TextOf(ChildByLocalName(first, "faultstring"));
    if (message.empty()) message = TextOf(ChildByLocalName(ChildByLocalName(first, "Reason"), "Text"));
    if (message.empty()) message = TextOf(ChildByLocalName(first, "faultcode"));
    if (message.empty()) message = "SOAP Fault";
    throw ESoapFault(message);
  }
  const pugi::xml_node wrapper = impl_->Resolve(first);
  pugi::xml_node result = impl_->Resolve(FirstElement(wrapper));
  if (!result || IsNil(result)) return;
  impl_->result = result;
  for (pugi::xml_node child = result.first_child(); child; child = child.next_sibling()) {
    if (child.type() == pugi::node_element) impl_->properties.emplace(LocalName(child.name()), child);
  }
}

TSoapResponseReader::~TSoapResponseReader() = default;

bool TSoapResponseReader::HasReturn() const {
  return static_cast<bool>(impl_->result);
}

void TSoapResponseReader::Read(std::string_view name, std::string& out) const {
  const pugi::xml_node node = impl_->Property(name);
  out = node ? TextOf(node) : std::string();
}

void TSoapResponseReader::Read(std::string_view name, std::optional<TXSDate>& out) const {
  const pugi::xml_node node = impl_->Property(name);
  out = node ? ParseXsdDate(TextOf(node)) : std::nullopt;
}

void TSoapResponseReader::Read(std::string_view name, std::optional<TXSTime>& out) const {
  const pugi::xml_node node = impl_->Property(name);
  out = node ? ParseXsdTime(TextOf(node)) : std::nullopt;
}

void TSoapResponseReader::ReadBytes(std::string_view name, RawByteString& out) const {
  out.clear();
  const pugi::xml_node node = impl_->Property(name);
  if (!node) return;
  // The usual answer has one text child: decode it where it lies instead of copying megabytes.
  std::string joined;
  std::string_view text;
  const pugi::xml_node only = node.first_child();
  if (only && !only.next_sibling() && only.type() == pugi::node_pcdata) {
    text = only.value();
  } else {
    joined = TextOf(node);
    text = joined;
  }
  std::string failure = verkbro::Base64DecodeAppend(text, out);
  if (!failure.empty()) {
    // Blanks and tabs may stand in the Base64 text of another stack; the codec takes line breaks
    // only, so they are dropped and the text decoded once more.
    std::string compact;
    compact.reserve(text.size());
    for (const char c : text) {
      if (c != ' ' && c != '\t') compact += c;
    }
    if (compact.size() != text.size()) failure = verkbro::Base64DecodeAppend(compact, out);
  }
  if (!failure.empty()) throw ESoapError(std::string(name) + ": " + failure);
}
