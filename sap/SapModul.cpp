#include "sap/SapModul.h"

#include <stdexcept>

#include "service/Util.h"

TSAPDataModul::~TSAPDataModul() = default;

void TSAPDataModul::Init() {}

std::string OpprettRettSapModul(int /*MaskNo*/, bool /*Egen*/, bool /*Monitor*/) {
  const std::string Wsdl = GetProfileSt("Program", "WsdlKatalog", "IIS-PROD");
  if (Wsdl.rfind("SERVICE", 0) == 0) throw std::runtime_error("the SAP relay link is not built");
  SAPDataModul = new TSAPDataModul();
  SAPDataModul->Init();
  return "SapModul opprettet";
}
