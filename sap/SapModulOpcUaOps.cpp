// The five SAP operations of the relay. Each one: preparation, ConnectOpcUa, then under one guard
// the input fields below "<Op>.", the request, the answer, the output fields and the file moves;
// the session is closed once at the end. Field names are the relay's, case for case.
#include <cstdint>
#include <exception>

#include "opcua/OpcUaModul.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/locale_format.h"
#include "sap/SapModulOpcUa.h"
#include "sap/SapTall.h"

namespace {

// Seconds the relay service has to answer an operation.
constexpr int kSvarSekunder = 35;

// The first six characters of a password.
std::string Dlpw(const std::string& Passord) {
  // The cut counts UTF-16 units, so a shorter password is passed on whole and a longer one loses
  // everything after its sixth unit.
  return verkbro::CutToUtf16Units(Passord, 6);
}

// Keeps only the last two decimal digits, padded with a zero: 7 gives "07", 12 gives "12", 123
// gives "23". The date and time fields below use it for month, day, hour, minute and second.
std::string TwoDigits(int v) {
  return std::string(1, static_cast<char>('0' + v / 10 % 10)) + static_cast<char>('0' + v % 10);
}

}  // namespace

// Writes the pairs in list order, each under whatever prefix the data module holds at the time.
// Callers set the "<Op>." prefix first, so the short names land below the operation.
void TSAPDataModulOpcUa::Skriv(std::initializer_list<std::pair<const char*, std::string>> Felter) {
  for (const auto& [Navn, Verdi] : Felter) OpcUaDataModul->SkrivString(Navn, Verdi);
}

// Every operation's steps run here. Only std::exception is caught. Its text is combined with the
// operation name and the module's current Action, and the type is set to "E". Avslutt runs after
// the steps whether they finished, returned early or threw, so the session is closed exactly once
// per operation that got this far.
void TSAPDataModulOpcUa::Guarded(const std::string& Op, std::string& ResponseMsg, std::string& ResponseType,
                                 const std::function<void()>& Steps) {
  try {
    Steps();
  } catch (const std::exception& e) {
    ResponseMsg = "SapService " + Op + " exception (" + OpcUaDataModul->Action + "):\r" + e.what();
    ResponseType = "E";
  }
  OpcUaDataModul->Avslutt();
}

// Implements the handshake with the relay. The prefix is dropped to write Request and Response at
// the top level. Response is emptied before Request names the operation, so the read below sees
// only what is written after this request. On success the "<Op>." prefix is restored for reading
// the o_ fields.
bool TSAPDataModulOpcUa::Spor(const std::string& Op, std::string& ResponseMsg, std::string& ResponseType) {
  TOpcUaDataModul& a = *OpcUaDataModul;
  a.SetPrefix("");
  a.SkrivString("Response", "");
  a.SkrivString("Request", Op);
  // An empty result after kSvarSekunder counts as no answer. Any text other than "OK" is the
  // service's own complaint and becomes the message with type "E".
  const std::string S = a.LesString("Response", kSvarSekunder);
  if (S.empty()) {
    ResponseMsg = "Timeout - Service/SAP svarer ikke";
    ResponseType = "E";
    return false;
  }
  if (S != "OK") {
    ResponseMsg = S;
    ResponseType = "E";
    return false;
  }
  a.SetPrefix(Op);
  return true;
}

void TSAPDataModulOpcUa::RequestOrderOperationIIS(bool, bool, std::string, std::string WorkCenterID,
                                                  std::string MachineID, std::string Fiksture,
                                                  std::string DocPart, std::string DocExt,
                                                  std::string Strekkode, std::string SekvensNr,
                                                  std::string Operasjon, std::string Ordre, std::string,
                                                  std::string, std::string Passord, FilRetur& Rec,
                                                  std::string& ResponseMsg, std::string& ResponseType) {
  // Op is also the field prefix and the value written to Request, so it must match the relay's
  // operation name exactly.
  static const std::string Op = "RequestOrderOperation";
  // Rec is reset with the caller's DocPart before it may be widened to "*" below. This happens
  // before connecting, so Rec is reset even when the connection fails.
  ResetFilRec(DocPart, DocExt, WorkCenterID, Rec);
  // A request for a machine asks for every document part. For example, MachineID "M1" with DocPart
  // "A" sends "*". An empty DocPart, or one already holding a '*', is sent unchanged.
  if (!MachineID.empty() && !DocPart.empty() && DocPart.find('*') == std::string::npos) DocPart = "*";
  // A failed connection returns before the guard, so no field is written and Avslutt is not
  // called.
  if (!ConnectOpcUa(MachineID, ResponseMsg, ResponseType)) return;
  Guarded(Op, ResponseMsg, ResponseType, [&] {
    TOpcUaDataModul& a = *OpcUaDataModul;
    a.SetPrefix(Op);
    // A barcode that is empty or "0" means the order and operation numbers identify the work
    // (PROD-ORDER); any other barcode selects PROD-BARCODE.
    Skriv({{"i_System", IISSystem},
           {"i_ConfirmationID", Strekkode},
           {"i_SequenceNo", SekvensNr},
           {"i_OrderNo", Ordre},
           {"i_OpNo", Operasjon},
           {"i_WorkCenterID", WorkCenterID},
           {"i_Machine", MachineID},
           {"i_FikstureNo", Fiksture},
           {"i_DocumentPart", DocPart},
           {"i_DocumentType", DefDocType},
           {"i_Extension", DocExt},
           {"i_DLPW", Dlpw(Passord)},
           {"i_MessageLanguage", ""},
           {"i_OperationMode", Strekkode.empty() || Strekkode == "0" ? "PROD-ORDER" : "PROD-BARCODE"}});
    // When the handshake fails, ResponseMsg and ResponseType hold its error, Rec keeps what
    // ResetFilRec gave it, and the guard still closes the session.
    if (!Spor(Op, ResponseMsg, ResponseType)) return;

    Rec.workcenterid = a.LesString("o_workcenterid");
    Rec.orderno = a.LesString("o_orderno");
    Rec.batchno = a.LesString("o_batchno");
    Rec.materialid = a.LesString("o_materialid");
    Rec.materialname = a.LesString("o_materialname");
    Rec.serialno = a.LesString("o_serialno");
    Rec.orderopnqty = a.LesString("o_orderopnqty");
    Rec.opno = a.LesString("o_opno");
    Rec.opnstatus = a.LesString("o_opnstatus");
    Rec.extension = a.LesString("o_extension");
    Rec.confirmationid = a.LesString("o_confirmationid");
    Rec.opaltno = a.LesString("o_opaltno");
    Rec.group = a.LesString("o_group");
    Rec.groupctr = a.LesString("o_groupctr");
    Rec.opnduration = a.LesString("o_opnduration");
    Rec.doc1_programid = a.LesString("o_programid");
    Rec.doc1_prtid = a.LesString("o_prtid");
    Rec.doc1_documentnumber = a.LesString("o_documentnumber");
    Rec.doc1_documenttype = a.LesString("o_documenttype");
    Rec.doc1_documentpart = a.LesString("o_documentpart");
    Rec.doc1_documentversion = a.LesString("o_documentversion");
    Rec.doc1_documentstatus = a.LesString("o_documentstatus");
    Rec.doc1_attachmentname = a.LesString("o_attachmentname");
    // The three file slots read the same field names with no suffix, "2" and "3". FilInnhold is
    // emptied here and filled only from the service's files further down.
    static const char* const Suffix[3] = {"", "2", "3"};
    for (int k = 0; k < 3; ++k) {
      FilRec& Fil = Rec.Filer[k];
      const std::string s = Suffix[k];
      Fil.FilNavn = a.LesString("o_attachmentname" + s);
      Fil.FilInnhold.clear();
      Fil.FilVersjon = a.LesString("o_documentversion" + s);
      Fil.FilBeskr = a.LesString("o_documentdescription" + s);
      Fil.DocPart = a.LesString("o_DocumentPart" + s);
    }
    std::int32_t Tall = 0;
    // SapHeltall decides whether the text is a usable integer. The quantity falls back to 1 and
    // the fixture to 0 when it is not. Tall is reused, but the ternary never lets a failed parse
    // leak its value.
    Rec.Antall = SapHeltall(a.LesString("o_OrderOpnQty"), Tall) ? Tall : 1;
    Rec.Fikstur = SapHeltall(a.LesString("o_FikstureNo"), Tall) ? Tall : 0;
    Rec.ChangeNo = a.LesString("o_ChangeNo");
    // The machine is the caller's, not one taken from the answer.
    Rec.Machine = MachineID;
    Rec.PWRequired = a.LesString("o_PWRequired") == "1";
    double Timer = 0;
    // The duration is in hours and is stored in days: "6" gives 0.25. When it is missing or
    // unreadable, 0.15 days is used.
    Rec.Maskineringstid = SapDesimaltall(Rec.opnduration, Timer) ? Timer / 24 : 0.15;
    Rec.OperationList = a.LesString("o_OperationList");
    Rec.DocumentList = a.LesString("o_DocumentList");
    // SAP's message and type are taken first. A file read below gets both by reference and may
    // replace them.
    ResponseMsg = a.LesString("o_ResponseMessage");
    ResponseType = a.LesString("o_ResponseType");

    // Files are fetched only when SAP did not answer with an error.
    if (ResponseType != "E") {
      // Every file is tried, whatever the earlier ones gave.
      for (FilRec& Fil : Rec.Filer) Fil.FilInnhold = LesServiceFil(Fil.FilNavn, ResponseMsg, ResponseType);
    }
    // Reached only on the normal path. An early return or a throw leaves the prefix set.
    a.ResetPrefix();
  });
}

void TSAPDataModulOpcUa::RequestMasterDocumentIIS(std::string DocType, std::string DocPart,
                                                  std::string DocExt, std::string DokumentNummer,
                                                  std::string DokumentVersjon, std::string ObjectID,
                                                  std::string WorkCenterID, std::string MachineID,
                                                  std::string Passord, FilRetur& Rec,
                                                  std::string& ResponseMsg, std::string& ResponseType) {
  static const std::string Op = "RequestMasterDocument";
  // An empty document type falls back to the configured default for reading.
  if (DocType.empty()) DocType = DefDocType;
  ResetFilRec(DocPart, DocExt, WorkCenterID, Rec);
  if (!ConnectOpcUa(MachineID, ResponseMsg, ResponseType)) return;
  Guarded(Op, ResponseMsg, ResponseType, [&] {
    TOpcUaDataModul& a = *OpcUaDataModul;
    a.SetPrefix(Op);
    Skriv({{"i_System", IISSystem},
           {"i_DocumentNumber", DokumentNummer},
           {"i_DocumentType", DocType},
           {"i_DocumentPart", DocPart},
           {"i_DocumentVersion", DokumentVersjon},
           {"i_DocumentStatus", ""},
           {"i_ObjectID", ObjectID},
           {"i_WorkCenterID", WorkCenterID},
           {"i_Machine", MachineID},
           {"i_Extension", DocExt},
           {"i_DLPW", Dlpw(Passord)},
           {"i_MessageLanguage", ""}});
    if (!Spor(Op, ResponseMsg, ResponseType)) return;

    // This answer's field names differ in case from RequestOrderOperation's, and here the machine
    // comes from the answer.
    Rec.workcenterid = a.LesString("o_WorkCenterID");
    Rec.Machine = a.LesString("o_Machine");
    Rec.extension = a.LesString("o_extension");
    Rec.doc1_programid = a.LesString("o_programid");
    Rec.doc1_prtid = a.LesString("o_prtid");
    Rec.doc1_documentnumber = a.LesString("o_documentnumber");
    Rec.doc1_documenttype = a.LesString("o_documenttype");
    Rec.doc1_documentpart = a.LesString("o_documentpart");
    Rec.doc1_documentversion = a.LesString("o_documentversion");
    Rec.doc1_documentstatus = a.LesString("o_documentstatus");
    Rec.doc1_attachmentname = a.LesString("o_attachmentname");
    Rec.doc1_attachmenttype = a.LesString("o_attachmenttype");
    // A master document's file name is carried only in doc1_attachmentname. The slot's name stays
    // empty, and its contents are read below under that attachment name.
    Rec.Filer[0].FilNavn.clear();
    Rec.Filer[0].FilInnhold.clear();
    Rec.Filer[0].FilVersjon = a.LesString("o_documentversion");
    Rec.Filer[0].FilBeskr = a.LesString("o_documentdescription");
    // This operation's answer names the type before the message.
    ResponseType = a.LesString("o_ResponseType");
    ResponseMsg = a.LesString("o_ResponseMessage");
    // Order-related fields are emptied, so a master document record carries no order, operation,
    // material, serial or change number.
    Rec.materialid.clear();
    Rec.opno.clear();
    Rec.orderno.clear();
    Rec.serialno.clear();
    Rec.ChangeNo.clear();

    if (ResponseType != "E") {
      // Only the single attachment is fetched. LesServiceFil may overwrite SAP's message and type
      // with its own outcome.
      Rec.Filer[0].FilInnhold = LesServiceFil(Rec.doc1_attachmentname, ResponseMsg, ResponseType);
    }
    a.ResetPrefix();
  });
}

void TSAPDataModulOpcUa::RegisterMasterDocumentIIS(
    std::string WorkCenterID, std::string MachineID, std::string DocType, std::string DocPart,
    std::string DocExt, std::string DocDscr, std::string Material, std::string Ordre, std::string Operasjon,
    std::string ProgramID, std::string SerieNr, std::string BatchNr, std::string FilNavn,
    const RawByteString& FilInnhold, std::string FilNavn4Read, const RawByteString& FilInnhold4Read,
    std::string& ResponseMsg, std::string& ResponseType) {
  static const std::string Op = "RegisterMasterDocument";
  // Unlike the read operations, nothing is reset before connecting. The save default for the
  // document type is applied only once the connection succeeds.
  if (!ConnectOpcUa(MachineID, ResponseMsg, ResponseType)) return;
  if (DocType.empty()) DocType = DefDocTypeSave;
  Guarded(Op, ResponseMsg, ResponseType, [&] {
    // File contents travel only by upload, before any input field.
    LagreServiceFil(FilNavn, "1", DocExt, FilInnhold, ResponseMsg, ResponseType);
    if (ResponseType == "E") return;
    LagreServiceFil(FilNavn4Read, "2", "", FilInnhold4Read, ResponseMsg, ResponseType);
    if (ResponseType == "E") return;

    TOpcUaDataModul& a = *OpcUaDataModul;
    a.SetPrefix(Op);
    // The source system is fixed as "MCS". The fields SAP fills in itself go out empty, and no
    // password is sent for this operation.
    Skriv({{"i_System", IISSystem},
           {"i_SourceSystem", "MCS"},
           {"i_Material", Material},
           {"i_WorkCenterID", WorkCenterID},
           {"i_Machine", MachineID},
           {"i_OrderNo", Ordre},
           {"i_OpNo", Operasjon},
           {"i_ProgramID", ProgramID},
           {"i_SerialNo", SerieNr},
           {"i_BatchNo", BatchNr},
           {"i_OrderOpnQty", ""},
           {"i_OpAltNo", ""},
           {"i_OpnStatus", ""},
           {"i_DocumentNumber", ""},
           {"i_DocumentType", DocType},
           {"i_DocumentPart", DocPart},
           {"i_DocumentVersion", ""},
           {"i_DocumentStatus", ""},
           {"i_DocumentDescription", DocDscr},
           {"i_Extension", DocExt},
           {"i_LinkDocument", ""},
           {"i_AttachmentName", FilNavn},
           {"i_AttachmentType", ""},
           {"i_Extension4Read", ""},
           {"i_AttachmentName4Read", FilNavn4Read},
           {"i_AttachmentType4Read", ""},
           {"i_UserID", ""},
           {"i_MessageLanguage", ""}});
    // Only message and type come back. A failed handshake keeps the handshake's error instead.
    if (!Spor(Op, ResponseMsg, ResponseType)) return;
    ResponseMsg = a.LesString("o_ResponseMessage");
    ResponseType = a.LesString("o_ResponseType");
    a.ResetPrefix();
  });
}

void TSAPDataModulOpcUa::RequestOrder(std::string ConfNo, std::string OrderNo, std::string& SequenceNos,
                                      std::string& OpNos, std::string& WorkcenterIDs,
                                      std::string& ConfirmationNos, std::string& Statuses,
                                      std::string& Descriptions, std::string& Description2s,
                                      std::string& Capacities, std::string& Fixtures,
                                      std::string& ResponseMsg, std::string& ResponseType) {
  static const std::string Op = "RequestOrder";
  // This operation has no machine parameter, so the connection uses the module's configured
  // Machine.
  if (!ConnectOpcUa(Machine, ResponseMsg, ResponseType)) return;
  Guarded(Op, ResponseMsg, ResponseType, [&] {
    TOpcUaDataModul& a = *OpcUaDataModul;
    a.SetPrefix(Op);
    Skriv({{"i_System", IISSystem},
           {"i_ConfirmationID", ConfNo},
           {"i_OrderNo", OrderNo},
           {"i_MessageLanguage", ""}});
    if (!Spor(Op, ResponseMsg, ResponseType)) return;
    // Each list arrives as one string in the relay's format and is passed on unparsed.
    SequenceNos = a.LesString("o_SequenceNos");
    OpNos = a.LesString("o_OpNos");
    WorkcenterIDs = a.LesString("o_WorkcenterIDs");
    ConfirmationNos = a.LesString("o_ConfirmationNos");
    Statuses = a.LesString("o_Statuses");
    Descriptions = a.LesString("o_Descriptions");
    Description2s = a.LesString("o_Description2s");
    Capacities = a.LesString("o_Capacities");
    Fixtures = a.LesString("o_Fixtures");
    ResponseMsg = a.LesString("o_ResponseMessage");
    ResponseType = a.LesString("o_ResponseType");
    a.ResetPrefix();
  });
}

void TSAPDataModulOpcUa::SetOperationStatus(bool Started, bool Completed, std::string WorkCenterID,
                                            std::string MachineID, std::string Ordre, std::string Operasjon,
                                            TDateTimeDays Start, std::string, std::string& ResponseMsg,
                                            std::string& ResponseType) {
  static const std::string Op = "ConfirmOperation";
  // Empty work centre or machine fall back to the module's configured values, and the connection
  // is made with the resulting machine.
  if (WorkCenterID.empty()) WorkCenterID = WorkCenter;
  if (MachineID.empty()) MachineID = Machine;
  // Left-pads the operation number with zeros to four UTF-16 units: "10" becomes "0010". A number
  // already four or more long is unchanged.
  for (std::size_t n = verkbro::Utf16Length(Operasjon); n < 4; ++n) Operasjon.insert(0, "0");
  if (!ConnectOpcUa(MachineID, ResponseMsg, ResponseType)) return;
  Guarded(Op, ResponseMsg, ResponseType, [&] {
    TOpcUaDataModul& a = *OpcUaDataModul;
    a.SetPrefix(Op);
    // The sequence number is always "000000". The unnamed comment parameter is not sent.
    Skriv({{"i_System", IISSystem},
           {"i_TestRun", ""},
           {"i_ConfirmationID", ""},
           {"i_OrderNo", Ordre},
           {"i_OpNo", Operasjon},
           {"i_SequenceNo", "000000"},
           {"i_DeleteIndicator", ""}});
    // The date, the time and the run time each take the clock anew.
    a.SkrivDateTime("i_CurrentDateTime", Clock().Now());
    // The date is written year-month-day with an unpadded year: 2024, 3, 7 gives "2024-03-07". The
    // time uses the locale's separator, so 9:05:00 with ':' gives "09:05:00".
    const verkbro::CivilTime Dag = verkbro::ToLocalTime(Clock().Now());
    const verkbro::CivilTime Tid = verkbro::ToLocalTime(Clock().Now());
    Skriv(
        {{"i_CurrentDate", std::to_string(Dag.year) + "-" + TwoDigits(Dag.month) + "-" + TwoDigits(Dag.day)},
         {"i_CurrentTime", TwoDigits(Tid.hour) + verkbro::kTimeSeparator + TwoDigits(Tid.minute) +
                               verkbro::kTimeSeparator + TwoDigits(Tid.second)},
         {"i_WorkCenterID", WorkCenterID},
         {"i_Machine", MachineID},
         {"i_PersonnelNo", ""},
         {"i_FinishIndicator", ""},
         {"i_ClearReservations", ""},
         {"i_VarianceCode", Completed ? "M005"
                            : Started ? "M004"
                                      : "M001"},
         {"i_SerialNo", ""},
         {"i_ConfText", ""},
         {"i_QtyUnit", ""},
         {"i_YieldQty", ""},
         {"i_ScrapQty", ""},
         {"i_TimeType", "6"},
         {"i_TimeUnit", "MIN"}});
    // A run time is sent only for a completed operation whose Start lies above 10.0 days. It is
    // the elapsed Now() - Start in days, formatted by RunTimeMinutes. Otherwise the field is
    // empty.
    const std::string RunTime = Completed && Start > 10.0 ? RunTimeMinutes(Now() - Start) : std::string();
    Skriv({{"i_RunTime", RunTime}, {"i_MessageLanguage", ""}});
    if (!Spor(Op, ResponseMsg, ResponseType)) return;
    ResponseMsg = a.LesString("o_ResponseMessage");
    ResponseType = a.LesString("o_ResponseType");
    a.ResetPrefix();
  });
}
