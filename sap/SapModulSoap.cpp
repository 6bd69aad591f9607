// The SOAP variant's five operations and Alert. Each builds one request, binds a new
// remote-interface object to the endpoint the WSDL search finds (sap/WsdlLocation.h), makes one
// call inside a guard and maps the answer. What fails inside the guard (time-out, refused
// connection, HTTP error, malformed answer, SOAP Fault, an answer without response object) becomes
// type "E" with the operation's prefix before the message; what fails outside it propagates.
// Nothing is retried, and nothing is captured or shown: the service has no user interface.
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "sap/DiskLookup.h"
#include "sap/ISapInterface1.h"
#include "sap/SapModul.h"
#include "sap/SapTall.h"
#include "sap/SoapEnvelope.h"
#include "sap/WsdlLocation.h"
#include "service/FileUtil.h"
#include "service/Util.h"

namespace {

// Thrown by Require, so a missing response object is reported inside the guard like any other call
// failure.
constexpr char kEmptyResponse[] = "Empty SOAP response";
// The one WSDL file the binding searches for in WsdlKatalog.
constexpr char kWsdlName[] = "ISapInterface.wsdl";

// The response object, or the error an answer without one is.
template <class T>
T& Require(const std::unique_ptr<T>& response) {
  // A null pointer throws here, inside each operation's guard, so the operation reports type "E"
  // rather than dereferencing nothing.
  if (!response) throw ESoapError(kEmptyResponse);
  return *response;
}

// Runs call; an exception becomes "E" and prefix + its message. True when the call went through.
template <class F>
bool Guarded(const std::string& prefix, F&& call, std::string& ResponseMsg, std::string& ResponseType) {
  // Only std::exception is turned into an answer; anything else propagates. Each prefix ends in ":
  // ", so a time-out reads like "RO SAP Exception: " followed by the error text.
  try {
    call();
    return true;
  } catch (const std::exception& e) {
    ResponseType = "E";
    ResponseMsg = prefix + e.what();
    return false;
  }
}

// The first six characters of a password (all of it when shorter).
std::string Dlpw(const std::string& Passord) {
  return verkbro::CutToUtf16Units(Passord, 6);
}

// The dot is searched only in the file-name part, so dots in folder names do not count. Tracing
// "/nc/a.b/P1.NC" with ".lst": the name is "P1.NC" and the dot is at 2. The last 3 characters are
// cut, giving "/nc/a.b/P1.lst". A name without a dot gets the extension appended.
std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  const std::string name = verkbro::ExtractFileName(path);
  const auto dot = name.rfind('.');
  const std::string stem =
      dot == std::string::npos ? path : path.substr(0, path.size() - (name.size() - dot));
  return stem + ext;
}

// "<name> not found (looked for <files>); default address <url> used", the files as the host's
// paths (where an administrator puts the file).
std::string NoWsdlReason(const std::vector<std::string>& lookedFor, const std::string& url) {
  // Each searched path is shown as the host's path, or as given when HostPath returns empty. The
  // paths are joined with ", ".
  std::string files;
  for (const std::string& path : lookedFor) {
    const std::string host = verkbro::HostPath(path);
    files += (files.empty() ? "" : ", ") + (host.empty() ? path : host);
  }
  return std::string(kWsdlName) + " not found (looked for " + files + "); default address " + url + " used";
}

}  // namespace

// Resolves the named WSDL in WsdlKatalog without recording which paths were tried.
std::string TSAPDataModul::Addr(const std::string& wsdl) const {
  return FindWsdlFile(wsdl, WsdlKatalog);
}

// A fresh transport object with SoapLimits is built for every call, so no state carries over
// between operations. The flag tells GetISapInterface whether a WSDL file was found. BindSoap runs
// outside the guards, so its failures propagate.
std::shared_ptr<ISapInterface> TSAPDataModul::BindSoap() const {
  auto rio = std::make_shared<THTTPRIO>();
  rio->Limits = SoapLimits;
  std::vector<std::string> lookedFor;
  const std::string wsdl = FindWsdlFile(kWsdlName, WsdlKatalog, &lookedFor);
  auto sap = GetISapInterface(!wsdl.empty(), wsdl, rio);
  // Without a WSDL file the call goes to the default address; when that fails, the answer (and so
  // the service log's line of it) says where the file was looked for.
  if (wsdl.empty()) rio->URLReason = NoWsdlReason(lookedFor, rio->URL);
  return sap;
}

void TSAPDataModul::RequestOrder(std::string ConfNo, std::string OrderNo, std::string& SequenceNos,
                                 std::string& OpNos, std::string& WorkcenterIDs, std::string& ConfirmationNos,
                                 std::string& Statuses, std::string& Descriptions, std::string& Description2s,
                                 std::string& Capacities, std::string& Fixtures, std::string& ResponseMsg,
                                 std::string& ResponseType) {
  // No message language is sent on this path.
  TRequestOrderRequest request;
  request.i_System = IISSystem;
  request.i_ConfirmationID = ConfNo;
  request.i_OrderNo = OrderNo;
  const auto sap = BindSoap();
  Guarded(
      "RO SAP Exception: ",
      [&] {
        const auto response = sap->RequestOrder(request);
        const TRequestOrderResponse& r = Require(response);
        SequenceNos = r.o_SequenceNos;
        OpNos = r.o_OpNos;
        WorkcenterIDs = r.o_WorkcenterIDs;
        ConfirmationNos = r.o_ConfirmationNos;
        Statuses = r.o_Statuses;
        Descriptions = r.o_Descriptions;
        Description2s = r.o_Description2s;
        Capacities = r.o_Capacities;
        Fixtures = r.o_Fixtures;
        ResponseType = r.o_ResponseType;
        ResponseMsg = r.o_ResponseMessage;
      },
      ResponseMsg, ResponseType);
}

void TSAPDataModul::SetOperationStatus(bool Started, bool Completed, std::string WorkCenterID,
                                       std::string MachineID, std::string Ordre, std::string Operasjon,
                                       TDateTimeDays Start, std::string /*Kommentar: not sent*/,
                                       std::string& ResponseMsg, std::string& ResponseType) {
  if (WorkCenterID.empty()) WorkCenterID = WorkCenter;
  if (MachineID.empty()) MachineID = Machine;
  while (verkbro::Utf16Length(Operasjon) < 4) Operasjon = "0" + Operasjon;

  // The date and the time come from one clock reading.
  const verkbro::CivilTime now = verkbro::ToLocalTime(Clock().Now());
  TConfirmOperationRequest request;
  request.i_System = IISSystem;
  request.i_OrderNo = Ordre;
  request.i_OpNo = Operasjon;
  request.i_SequenceNo = "000000";
  // Built from local civil time as separate date and time values.
  request.i_CurrentDate = TXSDate{now.year, now.month, now.day};
  request.i_CurrentTime = TXSTime{now.hour, now.minute, now.second};
  request.i_WorkCenterID = WorkCenterID;
  request.i_Machine = MachineID;
  // Completed wins over Started: M005, then M004, otherwise M001.
  request.i_VarianceCode = Completed ? "M005" : Started ? "M004" : "M001";
  request.i_TimeType = "6";
  request.i_TimeUnit = "MIN";
  // Left at its default unless the operation is completed and Start lies above 10.0 days.
  if (Completed && Start > 10.0) request.i_RunTime = RunTimeMinutes(Now() - Start);
  const auto sap = BindSoap();
  Guarded(
      "SOS SAP Exception: ",
      [&] {
        const auto response = sap->ConfirmOperation(request);
        const TConfirmOperationResponse& r = Require(response);
        ResponseType = r.o_ResponseType;
        ResponseMsg = r.o_ResponseMessage;
      },
      ResponseMsg, ResponseType);
}

void TSAPDataModul::Alert(const std::string& Alertmessage, std::string& ResponseMsg,
                          std::string& ResponseType) {
  TAlertRequest request;
  request.i_System = IISSystem;
  // The category is fixed; only the message text varies.
  request.i_AlertCategory = "PI_MSG_ALERT";
  request.i_AlertMessage = Alertmessage;
  const auto sap = BindSoap();
  Guarded(
      "Alert SAP Exception: ",
      [&] {
        const auto response = sap->Alert(request);
        const TAlertResponse& r = Require(response);
        ResponseType = r.o_ResponseType;
        ResponseMsg = r.o_ResponseMessage;
      },
      ResponseMsg, ResponseType);
}

void TSAPDataModul::RegisterMasterDocumentIIS(std::string WorkCenterID, std::string MachineID,
                                              std::string DocType, std::string DocPart, std::string DocExt,
                                              std::string DocDscr, std::string Material, std::string Ordre,
                                              std::string Operasjon, std::string ProgramID,
                                              std::string SerieNr, std::string BatchNr, std::string FilNavn,
                                              const RawByteString& FilInnhold, std::string FilNavn4Read,
                                              const RawByteString& FilInnhold4Read, std::string& ResponseMsg,
                                              std::string& ResponseType) {
  if (DocType.empty()) DocType = DefDocTypeSave;
  TRegisterMasterDocumentRequest request;
  request.i_System = IISSystem;
  request.i_SourceSystem = "MCS";
  request.i_Material = Material;
  request.i_WorkCenterID = WorkCenterID;
  request.i_BatchNo = BatchNr;
  request.i_SerialNo = SerieNr;
  request.i_OrderNo = Ordre;
  request.i_OpNo = Operasjon;
  request.i_ProgramID = ProgramID;
  request.i_DocumentType = DocType;
  request.i_DocumentDescription = DocDscr;
  request.i_DocumentPart = DocPart;
  request.i_Machine = MachineID;
  // Both file contents travel inline in the request. The read copy gets a name but no extension
  // field.
  request.i_Attachment = FilInnhold;
  request.i_AttachmentName = FilNavn;
  request.i_Extension = DocExt;
  request.i_Attachment4Read = FilInnhold4Read;
  request.i_AttachmentName4Read = FilNavn4Read;
  const auto sap = BindSoap();
  Guarded(
      "Proxy Exception RegMD: ",
      [&] {
        const auto response = sap->RegisterMasterDocument(request);
        const TRegisterMasterDocumentResponse& r = Require(response);
        ResponseType = r.o_ResponseType;
        ResponseMsg = r.o_ResponseMessage;
      },
      ResponseMsg, ResponseType);
}

// DocRequired, DiscDoc and ID matter only to the disk lookup. Document and version are not sent.
void TSAPDataModul::RequestOrderOperationIIS(bool DocRequired, bool DiscDoc, std::string ID,
                                             std::string WorkCenterID, std::string MachineID,
                                             std::string Fiksture, std::string DocPart, std::string DocExt,
                                             std::string Strekkode, std::string SekvensNr,
                                             std::string Operasjon, std::string Ordre,
                                             std::string /*Dokument*/, std::string /*Versjon*/,
                                             std::string Passord, FilRetur& Rec, std::string& ResponseMsg,
                                             std::string& ResponseType) {
  // Rec is reset with the caller's DocPart before it may be widened to "*".
  ResetFilRec(DocPart, DocExt, WorkCenterID, Rec);
  // A request for a machine asks for every document part.
  if (!MachineID.empty() && !DocPart.empty() && DocPart.find('*') == std::string::npos) DocPart = "*";

  TRequestOrderOperationRequest request;
  request.i_System = IISSystem;
  request.i_ConfirmationID = Strekkode;
  request.i_OrderNo = Ordre;
  request.i_OpNo = Operasjon;
  request.i_SequenceNo = SekvensNr;
  request.i_WorkCenterID = WorkCenterID;
  request.i_DocumentPart = DocPart;
  request.i_DocumentType = DefDocType;
  request.i_Extension = DocExt;
  request.i_Machine = MachineID;
  request.i_FikstureNo = Fiksture;
  request.i_OperationMode = !Strekkode.empty() && Strekkode != "0" ? "PROD-BARCODE" : "PROD-ORDER";
  request.i_DLPW = Dlpw(Passord);
  const auto sap = BindSoap();

  // step is 1 while the call runs and 2 once it returns. The message therefore tells a failed call
  // from an empty answer: "Proxy Exception ROO 2: Empty SOAP response".
  std::unique_ptr<TRequestOrderOperationResponse> response;
  int step = 1;
  try {
    response = sap->RequestOrderOperation(request);
    step = 2;
    const TRequestOrderOperationResponse& r = Require(response);
    ResponseType = r.o_ResponseType;
    ResponseMsg = r.o_ResponseMessage;
  } catch (const std::exception& e) {
    ResponseType = "E";
    ResponseMsg = "Proxy Exception ROO " + std::to_string(step) + ": " + e.what();
    return;
  }
  // Non-const because the disk lookup may fill it and the attachments are moved out below.
  TRequestOrderOperationResponse& r = *response;

  // The disk is searched only when every condition holds. Disk documents must be allowed, and the
  // machine number must be exactly four UTF-16 units. SAP must not have answered with an error, a
  // folder must be configured, and SAP must have sent no attachment but a material. Finally, the
  // requested extension must equal DNC.
  if (DiscDoc && verkbro::Utf16Length(MaskNo) == 4 && ResponseType != "E" && !Katalog.empty() &&
      r.o_BinAttachment.empty() && !r.o_MaterialID.empty() && DocExt == DNC) {
    // Runs before Rec is filled, so a file found on disk reaches Filer[0] through the response's
    // fields. A failure in it propagates, since this is outside the guard.
    LookUpOnDisk(DocRequired, ID, r, Rec, ResponseMsg, ResponseType);
  }

  Rec.workcenterid = r.o_WorkCenterID;
  Rec.orderno = r.o_OrderNo;
  Rec.batchno = r.o_BatchNo;
  Rec.materialid = r.o_MaterialID;
  Rec.materialname = r.o_MaterialName;
  Rec.serialno = r.o_SerialNo;
  Rec.orderopnqty = r.o_OrderOpnQty;
  Rec.opno = r.o_OpNo;
  Rec.opnstatus = r.o_OpnStatus;
  Rec.extension = r.o_Extension;
  Rec.confirmationid = r.o_ConfirmationID;
  Rec.opaltno = r.o_OpAltNo;
  Rec.group = r.o_Group;
  Rec.groupctr = r.o_GroupCtr;
  Rec.opnduration = r.o_OpnDuration;
  Rec.doc1_programid = r.o_ProgramID;
  Rec.doc1_prtid = r.o_PrtID;
  Rec.doc1_documentnumber = r.o_DocumentNumber;
  Rec.doc1_documenttype = r.o_DocumentType;
  Rec.doc1_documentpart = r.o_DocumentPart;
  Rec.doc1_documentversion = r.o_DocumentVersion;
  Rec.doc1_documentstatus = r.o_DocumentStatus;
  Rec.doc1_attachmentname = r.o_AttachmentName;
  // The binary attachments are moved, not copied, from the response into the three slots.
  Rec.Filer[0] = {r.o_AttachmentName, std::move(r.o_BinAttachment), r.o_DocumentVersion,
                  r.o_DocumentDescription, r.o_DocumentPart};
  Rec.Filer[1] = {r.o_AttachmentName2, std::move(r.o_BinAttachment2), r.o_DocumentVersion2,
                  r.o_DocumentDescription2, r.o_DocumentPart2};
  Rec.Filer[2] = {r.o_AttachmentName3, std::move(r.o_BinAttachment3), r.o_DocumentVersion3,
                  r.o_DocumentDescription3, r.o_DocumentPart3};
  std::int32_t number = 0;
  // number is reused. An unreadable quantity gives 1 and an unreadable fixture gives 0.
  Rec.Antall = SapHeltall(r.o_OrderOpnQty, number) ? number : 1;
  Rec.Fikstur = SapHeltall(r.o_FikstureNo, number) ? number : 0;
  Rec.ChangeNo = r.o_ChangeNo;
  Rec.Machine = MachineID;
  Rec.PWRequired = r.o_PWRequired == "1";
  // The operation's duration in hours, as days; 0.15 days when SAP sends none or an unreadable one.
  double hours = 0;
  Rec.Maskineringstid = SapDesimaltall(Rec.opnduration, hours) ? hours / 24 : 0.15;
  Rec.OperationList = r.o_OperationList;
  Rec.DocumentList = r.o_DocumentList;
}

void TSAPDataModul::LookUpOnDisk(bool DocRequired, const std::string& ID, TRequestOrderOperationResponse& r,
                                 FilRetur& Rec, std::string& ResponseMsg, std::string& ResponseType) {
  // Per-machine settings come from the profile section "Maskin" plus ID, for example "Maskin3" for
  // ID "3". The module's MaskNo and Katalog are the fallbacks.
  const std::string machineNo = GetProfileSt("Maskin" + ID, "MaskNo", MaskNo);
  std::string folder = GetProfileSt("Maskin" + ID, "Katalog", Katalog);
  Katalogsjekk(folder);
  // The search pattern combines the folder, material, operation, machine number and DNC. It is
  // also shown in the not-found message.
  const std::string pattern = SearchPath(folder, r.o_MaterialID, r.o_OpNo, machineNo, DNC);
  // SAP text that could point outside the folder finds nothing.
  const std::string file = SearchKeySafe(r.o_MaterialID, r.o_OpNo) ? DiskFilNavn(pattern) : std::string();
  // A file is used only when one was found and is readable. Its contents are read into the
  // response up to kMaxSoapResponse, following links.
  if (!file.empty() && ReadableFileExists(file)) {
    // A failed read propagates to the caller, like every failure outside the guard.
    if (const verkbro::PlatformError error = verkbro::ReadWholeFile(
            verkbro::HostPath(file), kMaxSoapResponse, r.o_BinAttachment, verkbro::Links::kFollow);
        !error.ok()) {
      throw std::runtime_error(error.ToString());
    }
    // The disk file's name replaces SAP's, and its version is always "00".
    r.o_AttachmentName = verkbro::ExtractFileName(file);
    r.o_DocumentVersion = "00";
    // A sibling ".lst" file is recorded only when it exists and is readable.
    const std::string lst = ChangeFileExt(file, ".lst");
    if (ReadableFileExists(lst)) Rec.LstFil = lst;
  } else if (DocRequired && r.o_PWRequired != "1") {
    ResponseType = "E";
    ResponseMsg = "Fil ble ikke funnet på disk: " + pattern;
  }
}

void TSAPDataModul::RequestMasterDocumentIIS(std::string DocType, std::string DocPart, std::string DocExt,
                                             std::string DokumentNummer, std::string DokumentVersjon,
                                             std::string ObjectID, std::string WorkCenterID,
                                             std::string MachineID, std::string Passord, FilRetur& Rec,
                                             std::string& ResponseMsg, std::string& ResponseType) {
  // An empty document type falls back to the configured default for reading. Rec is then reset
  // before any call.
  if (DocType.empty()) DocType = DefDocType;
  ResetFilRec(DocPart, DocExt, WorkCenterID, Rec);

  TRequestMasterDocumentRequest request;
  request.i_System = IISSystem;
  request.i_DocumentNumber = DokumentNummer;
  request.i_DocumentType = DocType;
  request.i_DocumentPart = DocPart;
  request.i_DocumentVersion = DokumentVersjon;
  request.i_ObjectID = ObjectID;
  request.i_WorkCenterID = WorkCenterID;
  request.i_Machine = MachineID;
  request.i_Extension = DocExt;
  request.i_DLPW = Dlpw(Passord);
  const auto sap = BindSoap();

  std::unique_ptr<TRequestMasterDocumentResponse> response;
  // Require only checks that a response object came back. On failure the guard has already set
  // "E", and Rec stays as ResetFilRec left it.
  if (!Guarded(
          "Proxy Exception ReqMD: ",
          [&] {
            response = sap->RequestMasterDocument(request);
            (void)Require(response);
          },
          ResponseMsg, ResponseType)) {
    return;
  }
  TRequestMasterDocumentResponse& r = *response;
  Rec.workcenterid = r.o_WorkCenterID;
  Rec.Machine = r.o_Machine;
  Rec.extension = r.o_Extension;
  Rec.doc1_programid = r.o_ProgramID;
  Rec.doc1_prtid = r.o_PrtID;
  Rec.doc1_documentnumber = r.o_DocumentNumber;
  Rec.doc1_documenttype = r.o_DocumentType;
  Rec.doc1_documentpart = r.o_DocumentPart;
  Rec.doc1_documentversion = r.o_DocumentVersion;
  Rec.doc1_documentstatus = r.o_DocumentStatus;
  Rec.doc1_attachmentname = r.o_AttachmentName;
  Rec.doc1_attachmenttype = r.o_AttachmentType;
  // The file name of a master document travels in doc1_attachmentname only.
  Rec.Filer[0].FilNavn.clear();
  // The attachment is moved into the slot rather than copied.
  Rec.Filer[0].FilInnhold = std::move(r.o_Attachment);
  Rec.Filer[0].FilVersjon = r.o_DocumentVersion;
  Rec.Filer[0].FilBeskr = r.o_DocumentDescription;
  ResponseType = r.o_ResponseType;
  ResponseMsg = r.o_ResponseMessage;
  // Order-related fields are emptied, so a master document record carries no order data.
  Rec.materialid.clear();
  Rec.opno.clear();
  Rec.orderno.clear();
  Rec.serialno.clear();
  Rec.ChangeNo.clear();
}
