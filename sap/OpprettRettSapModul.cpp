/*
 * Creates the SAP link that the WsdlKatalog setting chooses and stores it in the global
 * SAPDataModul. It runs the relay's access setup before Init and returns that setup's status text.
 */
#include "sap/SapModul.h"
#include "sap/SapModulOpcUa.h"
#include "service/Util.h"

std::string OpprettRettSapModul(int MaskNo, bool Egen) {
  std::string Result;
  // Read upper-cased, so "SERVICE" in any case picks the relay.
  if (GetProfileSt("Program", "WsdlKatalog", "IIS-PROD").rfind("SERVICE", 0) == 0) {
    SAPDataModulOpcUa = new TSAPDataModulOpcUa();
    SAPDataModulOpcUa->OpcUaMaskNo = MaskNo;
    SAPDataModul = SAPDataModulOpcUa;
    Result = SAPDataModulOpcUa->SetOpcUaModul(Egen);
  } else {
    SAPDataModul = new TSAPDataModul();
    Result = "SapModul opprettet";
  }
  SAPDataModul->Init();
  return Result;
}
