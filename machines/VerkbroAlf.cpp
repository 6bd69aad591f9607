/*
 * Handles the process cell's PLC requests. Init reads the settings, subscribes to the six control
 * tags and lists the process nodes. Requests arrive through the subscription callback and through
 * the Timer poll, and both routes go into DataChange. DataChange picks a handler, which reads the
 * parameter tags, talks to SAP or to the robot's FTP server, and writes Msg and a response type
 * back onto the request tag. The Last* fields record what the poll last saw. AutoUpdate and
 * KoedeVerdier are switched only for the duration of one recipe write.
 */
#include "machines/VerkbroAlf.h"

#include <pugixml.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>

#include "control/VerkbroCmd.h"
#include "machines/MachineConnect.h"
#include "machines/ServiceFtpModul.h"
#include "platform/codepage.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "sap/SapModul.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

// The subscribed control tags in node order.
constexpr std::array<const char*, SubscribeVars> kControlTags = {
    "ReseptGet", "ReseptSave", "RobotSave", "Robot_Update", "Order_Started", "Order_Ended"};

// Order tags carry an order number rather than a request letter. For that reason the poll forwards
// every change of them, but forwards only "R" or "Y" on the four request tags.
bool IsRequestTag(const std::string& Tag) {
  return Tag != "Order_Started" && Tag != "Order_Ended";
}

// The whole number of a text, 0 when it is not one.
std::int32_t Heltall(const std::string& St) {
  // Any text that ParseInt32 rejects, such as "" or "12a", is written to the PLC as 0.
  std::int32_t value = 0;
  return ParseInt32(St, value) ? value : 0;
}

}  // namespace

// Maps both "0" and "#NULL" to "", so a tag that holds no value needs only an empty() test.
std::string Str0(const std::string& St) {
  return St == "0" || St == "#NULL" ? std::string() : St;
}

TVerkbroAlfModule::TVerkbroAlfModule() : XML(std::make_unique<pugi::xml_document>()) {}

TVerkbroAlfModule::~TVerkbroAlfModule() = default;

void TVerkbroAlfModule::Init(int AMaskNo) {
  TVerkbroParentModule::Init(AMaskNo);
  // OpcUaBulk is read before any recipe can arrive. SkrivProsessdata and ReseptGet use it to
  // decide whether AutoUpdate is switched off.
  OpcUaBulk = GetProfileBoolean("Program", "OpcUaBulk", false);
  if (OpcUaBulk) Vis("Alf service startet i bulk-modus");
  PrefixControl = ProfileStCase("Program", "PrefixControl", ".M5317_Machine.ALF.Kontrolltags");
  PrefixProcess = ProfileStCase("Program", "PrefixProcess", ".M5317_Machine.ALF.Prosess");

  Prosess.clear();
  std::string ProcessNodes;
  // Keys 1, 2, 3 and so on are read until the first empty one. With keys 1, 2 and 4, only 1 and 2
  // become process variables, which are nodes 6 and 7.
  for (int I = 1;; ++I) {
    const std::string Navn = ProfileStCase("Prosess", std::to_string(I), "");
    if (Navn.empty()) break;
    Prosess.push_back(Navn);
    ProcessNodes += (ProcessNodes.empty() ? "" : ",") + PTag(Navn);
  }
  std::string Subscribe;
  // Subscription order follows kControlTags. This gives node numbers 0-5, which LesSisteVerdier
  // reads back by index.
  for (const char* Tag : kControlTags) Subscribe += (Subscribe.empty() ? "" : ",") + KTag(Tag);

  // A retry that connects later clears the tags, fills the read cache and takes the Last fields
  // from it, as this start does.
  const bool Nullstilt = KobleMaskin(
      *this, [this](const std::string& N, const std::string& V) { DataChange(N, V); }, Subscribe,
      ProcessNodes,
      [this] {
        NullstillKontrolltagger();
        LesSisteVerdier();
      });

  // Starts each Init with an empty document whose only element is the "Loddecelle" root.
  XML->reset();
  XML->append_child("Loddecelle");

  // Init can run again after Avslutt, which leaves FtpModul null, so the delete here covers both a
  // first and a repeated start.
  delete FtpModul;
  FtpModul = new TFtpModul;
  FtpModul->Server = ProfileStCase("FTPClient", "Server", "");
  FtpModul->UserID = ProfileStCase("FTPClient", "User", "");
  FtpModul->Password = ProfileStCase("FTPClient", "Password", "");
  FTPDir = ProfileStCase("FTPClient", "FTPDir", "/");
  FTPFil = ProfileStCase("FTPClient", "FTPFilNavn", "Program");
  PRSPart = GetProfileSt("Prosess", "DocPart", "PRS");
  ROBPart = GetProfileSt("Robot", "DocPart", "ROB");
  // When DocPartSave is not set, a saved document uses the same part as a requested one.
  PRSPartSave = GetProfileSt("Prosess", "DocPartSave", PRSPart);
  ROBPartSave = GetProfileSt("Robot", "DocPartSave", ROBPart);
  PRSMachine = GetProfileSt("Prosess", "Machine", "");
  ROBMachine = GetProfileSt("Robot", "Machine", "");

  // Without a connect the Last fields are read all the same (and the failure logged).
  if (!Nullstilt) LesSisteVerdier();
}

void TVerkbroAlfModule::NullstillKontrolltagger() {
  try {
    // Only the first four tags, the request tags, are cleared. Order_Started and Order_Ended keep
    // their order numbers.
    for (int Node = 0; Node < 4; ++Node) MaskinDataModul->SkrivString(KTag(kControlTags[Node]), "");
    MaskinDataModul->LesVariabler();
  } catch (const std::exception& E) {
    Vis("Nullstille variabler, DebugInfo: " + MaskinDataModul->DebugInfo());
    Vis("Nullstille variabler, exception: " + std::string(E.what()));
  }
}

void TVerkbroAlfModule::LesSisteVerdier() {
  // The flag is on only during this loop. The catch does not rethrow, so the reset below always
  // runs.
  MaskinDataModul->BrukInnlesteVariabler = true;
  try {
    for (int Node = 0; Node < SubscribeVars; ++Node) {
      // Filling the Last fields from the session's values means that requests already standing at
      // connect time are not answered by the next poll.
      LastField(kControlTags[Node]) = TrimBlanksAndControls(MaskinDataModul->LesVariant(Node).AsString());
    }
  } catch (const std::exception& E) {
    Vis("Nullstille last-variabler, DebugInfo: " + MaskinDataModul->DebugInfo());
    Vis("Nullstille last-variabler, exception: " + std::string(E.what()));
  }
  MaskinDataModul->BrukInnlesteVariabler = false;
  // A ReseptGet left non-empty at connect time is logged, but it is not handled.
  if (!LastReseptGet.empty()) Vis("Lese tom ReseptGet, returnert verdi: " + LastReseptGet);
}

void TVerkbroAlfModule::Avslutt() {
  TVerkbroParentModule::Avslutt();
  Prosess.clear();
  delete FtpModul;
  FtpModul = nullptr;
}

// Any tag outside the first five maps to LastOrder_Ended. The callers pass only names from
// kControlTags.
std::string& TVerkbroAlfModule::LastField(const std::string& Tag) {
  if (Tag == "ReseptGet") return LastReseptGet;
  if (Tag == "ReseptSave") return LastReseptSave;
  if (Tag == "RobotSave") return LastRobotSave;
  if (Tag == "Robot_Update") return LastRobot_Update;
  if (Tag == "Order_Started") return LastOrder_Started;
  return LastOrder_Ended;
}

void TVerkbroAlfModule::Timer() {
  for (const char* Tag : kControlTags) {
    // Values are compared trimmed, so trailing blanks or control bytes from the PLC do not count
    // as a change.
    const std::string Value = TrimBlanksAndControls(MaskinDataModul->LesString(KTag(Tag)));
    std::string& Last = LastField(Tag);
    if (Value == Last) continue;
    // Last is updated before the call. A handler that fails is therefore not run again on every
    // tick while the value stays the same. Its own answer ("S", "W" or "E") is picked up on the
    // next tick, but it is not dispatched.
    Last = Value;
    if (!IsRequestTag(Tag) || Value == "R" || Value == "Y") DataChange(Tag, Value);
  }
}

void TVerkbroAlfModule::DataChange(const std::string& Name, const std::string& Value) {
  // Empty values are dropped here, which includes the tag clearing done by
  // NullstillKontrolltagger.
  if (Value.empty() || Value == "#NULL") return;
  const std::size_t Dot = Name.rfind('.');
  // A subscription passes the full node name, such as "<PrefixControl>.ReseptGet", while the poll
  // passes the bare tag. Only the full node name contains a dot.
  const bool Subscription = Dot != std::string::npos;
  const std::string Tag = Subscription ? Name.substr(Dot + 1) : Name;
  try {
    Vis((Subscription ? "Alf Subscription, " : "Alf Variabelendring, ") + Tag + ":=" + Value);
    if (VerkbroCmdModule != nullptr) VerkbroCmdModule->SetAlive("Alf Subscription, " + Tag + ":=" + Value);
    // A notification may be older than what the poll already answered: act only while the tag
    // still holds the request (or the notified order number).
    std::string Current = Value;
    const bool Known = Tag == "ReseptGet" || Tag == "ReseptSave" || Tag == "RobotSave" ||
                       Tag == "Robot_Update" || Tag == "Order_Started" || Tag == "Order_Ended";
    // Only a notified control tag is read again. The poll has just read its value, so Current
    // stays equal to Value in that case.
    if (Subscription && Known) Current = MaskinDataModul->LesString(KTag(Tag));
    // 'R' is a normal request. With 'Y', ReseptGet and Robot_Update also accept a SAP warning as
    // success.
    const char Request = Current.empty() ? '\0' : Current[0];
    const bool Requested = Request == 'R' || Request == 'Y';
    if (Tag == "ReseptGet" && Requested) {
      ReseptGet(Request);
    } else if (Tag == "ReseptSave" && Requested) {
      ReseptSave();
    } else if (Tag == "RobotSave" && Requested) {
      RobotSave();
    } else if (Tag == "Robot_Update" && Requested) {
      Robot_Update(Request);
    } else if (Tag == "Order_Started" && !Str0(Value).empty() &&
               TrimBlanksAndControls(Current) == TrimBlanksAndControls(Value)) {
      OrderStarted(Value);
    } else if (Tag == "Order_Ended" && !Str0(Value).empty() &&
               TrimBlanksAndControls(Current) == TrimBlanksAndControls(Value)) {
      OrderEnded(Value);
    }
    // Saved after every change that gets past the empty check, including a change that matched no
    // branch.
    MachineVerkbro->Lagre();
  } catch (const std::exception& E) {
    MachineVerkbro->VisOgLagre("DataChange exception, " + Tag + ":=" + Value + ": " + E.what() + " (" +
                               MaskinDataModul->DebugInfo() + ")");
  }
}

std::string TVerkbroAlfModule::Les(const std::string& Tag) {
  return Str0(MaskinDataModul->LesString(KTag(Tag)));
}

void TVerkbroAlfModule::OrderStarted(const std::string& Value) {
  const std::string Operasjon = Les("Operation_Started");
  std::string Msg, Type;
  // The SAP reply in Msg and Type is not examined. Writing 0 afterwards gives a value that Str0
  // turns into "", so the poll's next change confirms nothing.
  SAPDataModul->SetOperationStatus(true, false, "", "", Value, Operasjon, 0, "", Msg, Type);
  MaskinDataModul->SkrivInteger(KTag("Order_Started"), 0);
}

void TVerkbroAlfModule::OrderEnded(const std::string& Value) {
  const std::string Operasjon = Les("Operation_Ended");
  Heltall(MaskinDataModul->LesString(KTag("Number_OK_Vanes")));  // read as before; no longer sent
  std::string Msg, Type;
  // The count of good vanes is no start time: the end goes without a run time.
  SAPDataModul->SetOperationStatus(false, true, "", "", Value, Operasjon, 0, "", Msg, Type);
  MaskinDataModul->SkrivInteger(KTag("Order_Ended"), 0);
}

void TVerkbroAlfModule::BarCode(const std::string& i_ConfirmationID, const std::string& i_OrderNo,
                                const std::string& i_OpNo, const std::string& /*i_DLPW*/) {
  // The parameters are written before the "R". By the time the request reaches DataChange, either
  // by subscription or by poll, ReseptGet then finds ConfirmationID, Order and Operation set.
  MaskinDataModul->SkrivInteger(KTag("ConfirmationID"), Heltall(i_ConfirmationID));
  MaskinDataModul->SkrivVariant(KTag("Operation"), VarAsType(TVariant(Heltall(i_OpNo)), varSmallint),
                                varSmallint);
  MaskinDataModul->SkrivInteger(KTag("Order"), Heltall(i_OrderNo));
  MaskinDataModul->SkrivString(KTag("ReseptGet"), "R");
}

// --- The four request handlers -------------------------------------------------------------------

void TVerkbroAlfModule::ReseptGet(char Request) {
  std::string Msg, Type;
  try {
    const std::string ConfirmationID = Les("ConfirmationID");
    const std::string Order = Les("Order");
    const std::string Operation = Les("Operation");
    const std::string Versjon = Les("Prosess_Versjon");
    const std::string ProgramId = Les("Programidentifikasjon_1");
    const std::string Passord = Les("Passord");
    Vis("ReseptGet, ConfirmationID=" + ConfirmationID + ", Order=" + Order + ", Operation=" + Operation +
        ", Dokument=" + ProgramId + "/" + Versjon);
    FilRetur Rec;
    SAPDataModul->RequestDocument(true, false, "", "", PRSMachine, "", "", PRSPart, "XML", ConfirmationID, "",
                                  Operation, Order, "", "", "", Passord, Rec, Msg, Type);
    // With Request 'Y', a warning is treated as success. With 'R', a "W" stays "W", but the recipe
    // is still written below.
    if (Type == "W" && Request == 'Y') Type = "S";
    // A second file on the reply means the order has more than one recipe. No file is written in
    // that case.
    if (Type == "S" && !Rec.Filer[1].FilInnhold.empty()) {
      Msg = "Prosessverdier: Flere xml-filer finnes på ordren";
      Type = "E";
    }
    Vis("SAP RequestDocument, ResponseType=" + Type + ", ResponseMsg=" + Msg);
    bool OK = false;
    if (Type == "S" || Type == "W") {
      try {
        // SAP delivers the document as Windows-1252. It is converted to UTF-8 before being parsed,
        // which is the reverse of what ReseptSave does.
        OK = SkrivProsessdata(verkbro::Windows1252ToUtf8(Rec.Filer[0].FilInnhold));
        Vis(std::string("XMLTilProsessdata, OK=") + (OK ? "1" : "0"));
        if (OK) {
          Msg = "Filen er overført til utstyret!";
        } else {
          Msg = "Overføring av fil til utstyret feilet!";
          Type = "E";
        }
      } catch (const std::exception& E) {
        OK = false;
        Type = "E";
        Msg = "ReseptGet, prosessdata exception: " + std::string(E.what());
        // The raw reply is kept in the temp folder so the document that failed can be inspected.
        LagreFilRaw(TempKatalog + "FeilProsessDataIRetur.xml", Rec.Filer[0].FilInnhold);
      }
    }
    if (OK) {
      // In bulk mode, the order data below reaches the server in the single Update call. The catch
      // restores AutoUpdate and rethrows to the outer catch, which reports "E".
      MaskinDataModul->AutoUpdate = !OpcUaBulk;
      try {
        auto Int16 = [](const std::string& St) { return VarAsType(TVariant(Heltall(St)), varSmallint); };
        MaskinDataModul->SkrivInteger(KTag("ConfirmationID"), Heltall(Rec.confirmationid));
        MaskinDataModul->SkrivInteger(KTag("OrdreNummer"), Heltall(Rec.orderno));
        MaskinDataModul->SkrivInteger(KTag("Order"), Heltall(Rec.orderno));
        MaskinDataModul->SkrivVariant(KTag("Operation"), Int16(Rec.opno), varSmallint);
        MaskinDataModul->SkrivVariant(KTag("OperasjonsNummer"), Int16(Rec.opno), varSmallint);
        MaskinDataModul->SkrivString(KTag("Prosess_Versjon"), Rec.Filer[0].FilVersjon);
        MaskinDataModul->SkrivInteger(KTag("Materialnummer"), Heltall(Rec.materialid));
        MaskinDataModul->SkrivString(KTag("Product"), Rec.materialname);
        MaskinDataModul->SkrivVariant(KTag("Antall_Vanes"), VarAsType(TVariant(Rec.Antall), varSmallint),
                                      varSmallint);
        // The machine number comes from Init(AMaskNo). It is not part of the SAP reply.
        MaskinDataModul->SkrivVariant(KTag("MaskinNummer"), VarAsType(TVariant(MaskNo), varSmallint),
                                      varSmallint);
        MaskinDataModul->SkrivString(KTag("Programidentifikasjon_1"), Rec.doc1_documentnumber);
        MaskinDataModul->Update();
      } catch (...) {
        MaskinDataModul->AutoUpdate = true;
        throw;
      }
      MaskinDataModul->AutoUpdate = true;
    }
  } catch (const std::exception& E) {
    Type = "E";
    Msg = "ReseptGet, control exception: " + std::string(E.what());
    Vis("ReseptGet feilet, Debuginfo: " + MaskinDataModul->DebugInfo() + ", " + E.what());
  }
  // Msg is written before Type. Type replaces the "R" or "Y" on the tag, and that marks the
  // request as answered.
  MaskinDataModul->SkrivString(KTag("ReseptGetMsg"), Msg);
  MaskinDataModul->SkrivString(KTag("ReseptGet"), Type);
  Vis("ReseptGetMsg=" + Msg);
}

void TVerkbroAlfModule::ReseptSave() {
  std::string Msg, Type;
  try {
    const std::string Material = Les("Materialnummer");
    Vis("ReseptSave, Materialnummer=" + Material);
    std::string Feil;
    const std::string Tekst = ProsessdataTilXML(&Feil);
    // A failed export is not registered as an empty recipe.
    if (!Feil.empty()) throw std::runtime_error(Feil);
    // Converted to Windows-1252, the encoding that ReseptGet expects back from SAP.
    const RawByteString Bytes = verkbro::Utf8ToWindows1252(Tekst);
    const std::string Operasjon = Les("Operation");
    SAPDataModul->RegisterDocument("", "", "", PRSPartSave, "XML", "", Material, "", Operasjon, "0000", "",
                                   "", "", Bytes, "", "", Msg, Type);
  } catch (const std::exception& E) {
    Type = "E";
    Msg = "ReseptSave, exception: " + std::string(E.what());
  }
  Vis("ReseptSaveMsg=" + Msg);
  MaskinDataModul->SkrivString(KTag("ReseptSaveMsg"), Msg);
  MaskinDataModul->SkrivString(KTag("ReseptSave"), Type);
}

void TVerkbroAlfModule::RobotSave() {
  std::string Msg, Type;
  try {
    std::string Material = Les("Materialnummer");
    Vis("RobotSave, Materialnummer=" + Material);
    RawByteString Innhold;
    std::string FtpFeil;
    if (FTPGet(FTPFil, Innhold, FtpFeil)) {
      std::string ProgramID = "0000";
      // In TestModus, the FTP file name without its extension stands in for the material, and the
      // program ID is left empty.
      if (TestModus) {
        Material = WithoutExtension(FTPFil);
        ProgramID.clear();
      }
      const std::string Operasjon = Les("Operation");
      SAPDataModul->RegisterDocument("", "", "", ROBPartSave, "TXT", "", Material, "", Operasjon, ProgramID,
                                     "", "", "", Innhold, "", "", Msg, Type);
      Vis("RobotSaveMsg=" + Msg);
      // The file size is logged after the SAP reply, whatever type that reply has.
      Vis("Fil " + FTPDir + "/" + FTPFil + " er " + std::to_string(Innhold.size()) + " bytes");
    } else {
      Type = "E";
      // Failures to connect, to change folder and to transfer all end here. FtpFeil carries the
      // detail.
      Msg = "Kunne ikke hente robotfilen " + FTPDir + "/" + FTPFil;
      Vis(Msg);
      if (!FtpFeil.empty()) Vis(FtpFeil);
    }
  } catch (const std::exception& E) {
    Type = "E";
    Msg = "RobotSave, exception: " + std::string(E.what());
    Vis("RobotSave feilet: " + std::string(E.what()));
  }
  MaskinDataModul->SkrivString(KTag("RobotSaveMsg"), Msg);
  MaskinDataModul->SkrivString(KTag("RobotSave"), Type);
}

void TVerkbroAlfModule::Robot_Update(char Request) {
  std::string Msg, Type;
  try {
    std::string ConfirmationID = Les("Robot_ConfirmationID");
    std::string Order = Les("Robot_Order");
    std::string Operation = Les("Robot_Operation");
    const std::string Passord = Les("Robot_Passord");
    Vis("Robot_Update, ConfirmationID=" + ConfirmationID + ", Order=" + Order + ", Operation=" + Operation);
    // In TestModus, the document is requested by the FTP file name alone, without order or
    // operation.
    if (TestModus) {
      ConfirmationID = WithoutExtension(FTPFil);
      Order.clear();
      Operation.clear();
    }
    FilRetur Rec;
    SAPDataModul->RequestDocument(true, false, "", "", ROBMachine, "", "", ROBPart, "TXT", ConfirmationID, "",
                                  Operation, Order, "", "", "", Passord, Rec, Msg, Type);
    if (Type == "W" && Request == 'Y') Type = "S";
    if (Type == "S" && !Rec.Filer[1].FilInnhold.empty()) {
      Msg = "Robotprogram: Flere txt-filer finnes på ordren";
      Type = "E";
    }
    bool OK = false;
    // If the file is empty, Type becomes "E", so the send block below is skipped.
    if ((Type == "S" || Type == "W") && Rec.Filer[0].FilInnhold.empty()) {
      // An empty file is no program: the robot keeps the one it has.
      Vis("Fil (" + FTPFil + ") fra SAP er tom, ikke sendt til robot");
      Msg = "Overføring av fil til utstyret feilet!";
      Type = "E";
    }
    if (Type == "S" || Type == "W") {
      std::string FtpFeil;
      OK = FTPPut(Rec.Filer[0].FilInnhold, FTPFil, FtpFeil);
      Vis("Fil (" + FTPFil + ") til robot, OK=" + (OK ? "1" : "0") +
          ", Bytes=" + std::to_string(Rec.Filer[0].FilInnhold.size()));
      if (!FtpFeil.empty()) {
        std::string Linje;
        // Each carriage return becomes "//", so a multi-line FTP reply stays on one log line.
        for (const char C : FtpFeil) Linje += C == '\r' ? std::string("//") : std::string(1, C);
        Vis("Ftp feilmelding: " + Linje);
      }
      if (OK) {
        Msg = "Filen er overført til utstyret!";
      } else {
        Msg = "Overføring av fil til utstyret feilet!";
        Type = "E";
      }
    }
    // The version is written only after a successful transfer, so Robot_Versjon names the program
    // the robot actually has.
    if (OK) MaskinDataModul->SkrivString(KTag("Robot_Versjon"), Rec.Filer[0].FilVersjon);
  } catch (const std::exception& E) {
    Type = "E";
    Msg = "Robot_Update, exception: " + std::string(E.what());
  }
  MaskinDataModul->SkrivString(KTag("Robot_Update"), Type);
  MaskinDataModul->SkrivString(KTag("Robot_UpdateMsg"), Msg);
  Vis("Robot_UpdateMsg=" + Msg);
}

bool TVerkbroAlfModule::SkrivProsessdata(const std::string& SXML) {
  // Outside bulk mode, AutoUpdate is true and every value is written at once. KoedeVerdier then
  // stays empty.
  MaskinDataModul->AutoUpdate = !OpcUaBulk;
  KoedeVerdier.clear();
  bool OK = false;
  try {
    OK = XMLTilProsessdata(SXML);
    if (!MaskinDataModul->AutoUpdate) {
      Vis("XMLTilProsessdata, starter variabeloppdatering");
      // As without bulk: a recipe none of whose values the server took wrote nothing.
      if (SendKoedeVerdier() == KoedeVerdier.size()) OK = false;
    }
  } catch (...) {
    // On every exit AutoUpdate is true again and the queue list is empty. A later write therefore
    // never sends, or matches, a stale value.
    MaskinDataModul->AutoUpdate = true;
    KoedeVerdier.clear();
    throw;
  }
  MaskinDataModul->AutoUpdate = true;
  KoedeVerdier.clear();
  return OK;
}

std::size_t TVerkbroAlfModule::SendKoedeVerdier() {
  std::size_t Avvist = 0;
  std::vector<OpcUaRefusedWrite> Annet;  // refused writes that are no value of this recipe
  for (OpcUaRefusedWrite& Nei : MaskinDataModul->SendQueue()) {
    const auto Verdi = std::find_if(KoedeVerdier.begin(), KoedeVerdier.end(),
                                    [&](const KoetVerdi& K) { return K.Plass == Nei.position; });
    if (Verdi == KoedeVerdier.end()) {
      Annet.push_back(std::move(Nei));
      continue;
    }
    Vis(Verdi->Feil + Nei.Text());
    ++Avvist;
  }
  // The exception is raised only after all refused recipe values have been logged. It carries only
  // the other refusals.
  if (!Annet.empty()) throw RefusedWritesError(Annet);
  return Avvist;
}

// --- FTP transfers through the work folder --------------------------------------------------------

bool TVerkbroAlfModule::FtpOverfoering(std::string& ErrorMsg, const std::function<bool()>& Overfoer) {
  // ErrorMsg is cleared first, so a message from an earlier transfer never shows in the log.
  ErrorMsg.clear();
  if (!FtpModul->Connect()) {
    ErrorMsg = "Connect feilet " + FtpModul->LastErrorText();
    return false;
  }
  bool OK = false;
  if (!FtpModul->ChangeDir(FTPDir)) {
    ErrorMsg = "ChangeDir feilet " + FtpModul->LastErrorText();
  } else {
    OK = Overfoer();
  }
  // After a successful connect, disconnects whether ChangeDir or the transfer failed.
  FtpModul->DisConnect();
  return OK;
}

bool TVerkbroAlfModule::FTPPut(const RawByteString& FilInnhold, const std::string& FilNavn,
                               std::string& ErrorMsg) {
  return FtpOverfoering(ErrorMsg, [&] {
    // The file is written to the temp folder under the same name it gets on the robot.
    const std::string Lokal = TempKatalog + FilNavn;
    if (!LagreFilRaw(Lokal, FilInnhold)) {
      // A stale copy from an earlier transfer is never sent in place of this one.
      ErrorMsg = "Could not save " + Lokal;
      return false;
    }
    return FtpModul->SendFile(Lokal, FilNavn, ErrorMsg);
  });
}

bool TVerkbroAlfModule::FTPGet(const std::string& FilNavn, RawByteString& FilInnhold, std::string& ErrorMsg) {
  // Cleared before the connect, so a failed connect or folder change leaves no old content behind.
  FilInnhold.clear();
  return FtpOverfoering(ErrorMsg, [&] {
    const std::string Lokal = TempKatalog + FilNavn;
    bool OK = FtpModul->GetFile(FilNavn, Lokal, ErrorMsg);
    // The local copy, whatever the transfer gave, no larger than a download may be.
    const verkbro::PlatformError Lest =
        verkbro::ReadWholeFile(verkbro::HostPath(Lokal), FtpModul->MaxDownload, FilInnhold);
    // A failed read is reported only when the transfer itself succeeded. Otherwise ErrorMsg keeps
    // GetFile's text.
    if (OK && !Lest.ok()) {
      ErrorMsg = "Could not read " + Lokal + ": " + Lest.Reason();
      OK = false;
    }
    return OK;
  });
}
