// Fixture of the SOAP operations' tests: the SAP link's test root and clock, a SOAP link object,
// and a WSDL beside the program that points the link at a server of the test's choice.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <map>
#include <string>
#include <vector>

#include "sap/SapModul.h"
#include "tests/sap/sap_fixture.h"

namespace verkbro::test {

// An answer envelope whose return part holds the given fields (text as given, already escaped).
inline std::string SoapAnswer(const std::string& operation,
                              const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string body =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?><soap:Envelope "
      "xmlns:soap=\"http://schemas.xmlsoap.org/soap/envelope/\"><soap:Body><tns:" +
      operation + "Response xmlns:tns=\"urn:SapInterfaceIntf-ISapInterface\"><tns:return>";
  for (const auto& [name, value] : fields) body += "<" + name + ">" + value + "</" + name + ">";
  return body + "</tns:return></tns:" + operation + "Response></soap:Body></soap:Envelope>";
}

// The children of the part Value of a request body: name and text, in order.
inline std::vector<std::pair<std::string, std::string>> RequestValues(const std::string& request) {
  std::vector<std::pair<std::string, std::string>> values;
  const auto start = request.find("<?xml");
  pugi::xml_document document;
  if (start == std::string::npos || !document.load_string(request.c_str() + start)) return values;
  const pugi::xml_node call = document.first_child().first_child().first_child();
  for (const pugi::xml_node child : call.child("Value").children())
    values.emplace_back(child.name(), child.child_value());
  return values;
}

// The text of one property of a request body ("" when missing).
inline std::string RequestValue(const std::string& request, const std::string& name) {
  for (const auto& [n, v] : RequestValues(request)) {
    if (n == name) return v;
  }
  return "";
}

class SoapTest : public SapTest {
 protected:
  void SetUp() override {
    SapTest::SetUp();
    sap.IISSystem = "PROD";
    sap.WsdlKatalog = "IIS";
    sap.WorkCenter = "WC-DEF";
    sap.Machine = "M-DEF";
    sap.DefDocType = "PRD";
    sap.DefDocTypeSave = "PRS";
    sap.DNC = "DNC";
    sap.SoapLimits.response = std::chrono::milliseconds(2000);
  }

  // Puts a WSDL beside the program whose port points at url.
  void PointAt(const std::string& url) {
    TempRoot::WriteFile(
        root.program_folder() + "ISapInterface.wsdl",
        "<definitions xmlns=\"http://schemas.xmlsoap.org/wsdl/\" "
        "xmlns:soap=\"http://schemas.xmlsoap.org/wsdl/soap/\"><service name=\"ISapInterfaceservice\">"
        "<port name=\"ISapInterfacePort\"><soap:address location=\"" +
            url + "\"/></port></service></definitions>");
  }

  TSAPDataModul sap{clock};
};

}  // namespace verkbro::test
