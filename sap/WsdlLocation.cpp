/*
 * Finds a WSDL file by testing candidate paths in a fixed order, then reads the endpoint address
 * out of it. FindWsdlFile tests each candidate with ReadableFileExists, which maps the program
 * path with HostPath, opens the file following links, and turns any exception into false.
 * ReadWsdlEndpoint reads the raw bytes, parses them in place with pugixml, then walks from the
 * root element to service, port and address, matching local names only. Read, parse and lookup
 * failures all become ESoapError naming the file.
 */
#include "sap/WsdlLocation.h"

#include <pugixml.hpp>

#include "platform/file_io.h"
#include "platform/host_path.h"
#include "sap/SoapEnvelope.h"

namespace {

// A WSDL is a small file; anything bigger than this is not one.
constexpr std::size_t kMaxWsdlSize = std::size_t{16} << 20;

// Keeps what follows the last colon, so "soap:address" compares as "address"; a name without a
// colon is returned whole. The view points into the node's name, so it must not outlive the
// document.
std::string_view LocalName(const char* qualified) {
  std::string_view name(qualified);
  const auto colon = name.rfind(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

// With an empty nameAttribute, the first element of that local name wins. A null parent has no
// children and gives a null node, so chained lookups end in an empty location rather than a crash.
pugi::xml_node ElementNamed(pugi::xml_node parent, std::string_view local, const std::string& nameAttribute) {
  for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling()) {
    if (child.type() != pugi::node_element || LocalName(child.name()) != local) continue;
    if (nameAttribute.empty() || nameAttribute == child.attribute("name").value()) return child;
  }
  return {};
}

// Treats a failing check as "no folder", so the search itself never throws.
bool DirectoryThere(const std::string& path) {
  try {
    return verkbro::DirectoryExists(path);
  } catch (...) {
    return false;
  }
}

}  // namespace

bool ReadableFileExists(const std::string& path) {
  try {
    const std::string host = verkbro::HostPath(path);
    verkbro::FileDescriptor fd;
    return !host.empty() && verkbro::OpenFileForRead(host, verkbro::Links::kFollow, fd).ok();
  } catch (...) {
    return false;
  }
}

std::string FindWsdlFile(const std::string& name, const std::string& WsdlKatalog,
                         std::vector<std::string>* lookedFor) {
  // Records a path only when it differs from the last one recorded. When no fallback replaces the
  // candidate, the same path is tested again, and it is listed only once.
  const auto found = [lookedFor](const std::string& path) {
    if (lookedFor != nullptr && (lookedFor->empty() || lookedFor->back() != path)) lookedFor->push_back(path);
    return ReadableFileExists(path);
  };
  const std::string beside = verkbro::ProgramFolder() + name;
  if (found(beside)) return beside;

  std::string candidate;
  // "D:\x" or "\\srv\x" is used as a folder; "Prod" becomes "S:\program\DNC\WSDL\Prod\" + name.
  if (WsdlKatalog.find(':') != std::string::npos || WsdlKatalog.find("\\\\") != std::string::npos) {
    candidate = verkbro::IncludeTrailingPathDelimiter(WsdlKatalog) + name;
  } else {
    candidate = std::string(kWsdlShare) + "program\\DNC\\WSDL\\" + WsdlKatalog + "\\" + name;
  }
  const std::string local = kLocalWsdlFolder;
  // Each fallback replaces the candidate only when its folder exists. Otherwise the earlier path
  // is tested once more, and it gives "" if still missing.
  if (!found(candidate) && DirectoryThere(local + "\\" + WsdlKatalog)) {
    candidate = local + "\\" + WsdlKatalog + "\\" + name;
  }
  if (!found(candidate) && DirectoryThere(local)) candidate = local + "\\" + name;
  return found(candidate) ? candidate : std::string();
}

std::string ReadWsdlEndpoint(const std::string& path, const std::string& service, const std::string& port) {
  RawByteString text;
  if (!ReadableFileExists(path) || !LesFilRaw(path, text))
    throw ESoapError("WSDL " + path + " cannot be read");
  if (text.size() > kMaxWsdlSize) throw ESoapError("WSDL " + path + " is too large");
  pugi::xml_document document;
  // Parsing happens inside text's buffer, so text must stay alive as long as document; location is
  // copied into a std::string before both go.
  const pugi::xml_parse_result parsed = document.load_buffer_inplace(text.data(), text.size());
  if (!parsed) throw ESoapError("WSDL " + path + ": " + parsed.description());
  pugi::xml_node definitions = document.first_child();
  while (definitions && definitions.type() != pugi::node_element) definitions = definitions.next_sibling();
  // The root's own name is never checked; the service is looked up among its children whatever the
  // root is called.
  const pugi::xml_node portNode = ElementNamed(ElementNamed(definitions, "service", service), "port", port);
  const std::string location = ElementNamed(portNode, "address", "").attribute("location").value();
  if (location.empty()) {
    throw ESoapError("WSDL " + path + ": port " + port + " of service " + service + " has no address");
  }
  return location;
}
