// The SOAP variant's five operations. Until the SOAP client is in, each one answers "E".
#include "sap/SapModul.h"

namespace {

void NotBuilt(std::string& ResponseMsg, std::string& ResponseType) {
  ResponseMsg = "SOAP er ikke tilgjengelig";
  ResponseType = "E";
}

}  // namespace

void TSAPDataModul::RegisterMasterDocumentIIS(std::string, std::string, std::string, std::string, std::string,
                                              std::string, std::string, std::string, std::string, std::string,
                                              std::string, std::string, std::string, const RawByteString&,
                                              std::string, const RawByteString&, std::string& ResponseMsg,
                                              std::string& ResponseType) {
  NotBuilt(ResponseMsg, ResponseType);
}

void TSAPDataModul::RequestOrderOperationIIS(bool, bool, std::string, std::string WorkCenterID, std::string,
                                             std::string, std::string DocPart, std::string DocExt,
                                             std::string, std::string, std::string, std::string, std::string,
                                             std::string, std::string, FilRetur& Rec,
                                             std::string& ResponseMsg, std::string& ResponseType) {
  ResetFilRec(DocPart, DocExt, WorkCenterID, Rec);
  NotBuilt(ResponseMsg, ResponseType);
}

void TSAPDataModul::RequestMasterDocumentIIS(std::string, std::string DocPart, std::string DocExt,
                                             std::string, std::string, std::string, std::string WorkCenterID,
                                             std::string, std::string, FilRetur& Rec,
                                             std::string& ResponseMsg, std::string& ResponseType) {
  ResetFilRec(DocPart, DocExt, WorkCenterID, Rec);
  NotBuilt(ResponseMsg, ResponseType);
}

void TSAPDataModul::RequestOrder(std::string, std::string, std::string&, std::string&, std::string&,
                                 std::string&, std::string&, std::string&, std::string&, std::string&,
                                 std::string&, std::string& ResponseMsg, std::string& ResponseType) {
  NotBuilt(ResponseMsg, ResponseType);
}

void TSAPDataModul::SetOperationStatus(bool, bool, std::string, std::string, std::string, std::string,
                                       TDateTimeDays, std::string, std::string& ResponseMsg,
                                       std::string& ResponseType) {
  NotBuilt(ResponseMsg, ResponseType);
}
