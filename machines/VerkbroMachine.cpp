/*
 * Drives a machine that talks through a Command string tag and a CommandInt number tag. Init
 * subscribes to both, and DataChange turns their values into a command text. BehandleMaskinmelding
 * runs that command, while the Behandler flag drops any other command that arrives in the
 * meantime. After handling, both tags are cleared. BarCode and FileName fill the machine's i_ tags
 * and then write Command, which brings the command back through the subscription.
 */
#include "machines/VerkbroMachine.h"

#include <cstdint>
#include <exception>

#include "control/VerkbroCmd.h"
#include "machines/MachineConnect.h"
#include "platform/host_path.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

using VerkbroMachine::Command;
using VerkbroMachine::CommandInt;

namespace {

// The command text CommandInt stands for; "" for a number that is no command.
std::string KommandoForTall(const std::string& Value) {
  std::int32_t Tall = 0;
  // An unparsable value counts as 0, which maps to no command, and so do numbers outside 1-4.
  if (!ParseInt32(Value, Tall)) Tall = 0;
  switch (Tall) {
    case 1:
      return "RequestOrderOperation;1";
    case 2:
      return "RequestOrderOperation;2";
    case 3:
      return "RegisterMasterDocument;1";
    case 4:
      return "RegisterMasterDocument;2";
    default:
      return "";
  }
}

}  // namespace

void VerkbroMachine::RettFilnavn(std::string& Filnavn) {
  // Only a bare file name gets the CNC folder in front, for example "P1.nc" becomes the CNCKatalog
  // folder followed by "P1.nc". Empty names and names with a path are left unchanged.
  if (Filnavn.empty() || verkbro::HasPathDelimiter(Filnavn)) return;
  Filnavn =
      verkbro::IncludeTrailingPathDelimiter(GetProfileSt("Maskin1", "CNCKatalog", TempKatalog)) + Filnavn;
}

TVerkbroMachineModule::TVerkbroMachineModule()
    : SisteKontakt(MachineVerkbro->Clock().Now()), SisteRespons("Service startet") {}

void TVerkbroMachineModule::Alive(const std::string& Kommando) {
  if (VerkbroCmdModule != nullptr) VerkbroCmdModule->SetAlive(Kommando);
}

void TVerkbroMachineModule::Init(int AMaskNo) {
  // Does the base's two assignments itself, then connects.
  MaskNo = AMaskNo;
  // A run killed during a download left its temp file in the CNC folder, where the machine sees it.
  RyddTempfilerFraAvsluttedeKjoringer(GetProfileSt("Maskin1", "CNCKatalog", TempKatalog));
  // A new data module is created on every Init. Avslutt resets it.
  MaskinDataModul = NyttOpcUaDataModul();
  KobleMaskin(
      *this, [this](const std::string& N, const std::string& V) { DataChange(N, V); }, "Command,CommandInt",
      "", [this] { NullstillVariabler(); });
}

void TVerkbroMachineModule::NullstillVariabler() {
  try {
    TOpcUaDataModul& S = *MaskinDataModul;
    S.SkrivString(Command, "");
    S.SkrivInteger(CommandInt, 0);
    S.SkrivString("i_DLPW", "");
    S.SkrivString("o_ResponseMessage", "");
    S.SkrivString("o_ResponseType", "");
    // Clears all ten file slots, in both directions.
    for (int N = 1; N <= 10; ++N) {
      const std::string Nr = std::to_string(N);
      S.SkrivString("o_FileName" + Nr, "");
      S.SkrivString("o_PdfFile" + Nr, "");
      S.SkrivString("o_PdfDesc" + Nr, "");
      S.SkrivString("i_FileName" + Nr, "");
      S.SkrivString("i_FileName4Read" + Nr, "");
    }
  } catch (const std::exception& E) {
    Vis("Nullstille Command, DebugInfo: " + MaskinDataModul->DebugInfo());
    Vis("Nullstille Command, exception: " + std::string(E.what()));
  }
}

void TVerkbroMachineModule::Avslutt() {
  // Tells the machine the service stopped before disconnecting; does not call the base.
  Tilkobling.reset();
  // The stop text is written only when the session is connected. The module is reset either way.
  if (MaskinDataModul && MaskinDataModul->Connected()) {
    MaskinDataModul->SkrivString(Command, "Service stoppet");
    MaskinDataModul->Avslutt();
    Vis("Machine OpcUaServer disconnected");
  }
  MaskinDataModul.reset();
}

void TVerkbroMachineModule::DataChange(const std::string& Name, const std::string& Value) {
  if (Value.empty()) return;  // also the module's own clearing of Command
  // A command that arrives during handling is logged and dropped, not queued.
  if (Behandler) {
    Vis("Machine Subscription, " + Name + ":=" + Value + " behandles ikke da annen kommando pågår");
    return;
  }
  std::string Melding = Value;
  if (Name == "CommandInt") {
    Melding = KommandoForTall(Value);
    if (Melding.empty()) return;  // also the module's own CommandInt := 0
  }
  // Clears Behandler on every exit from this method, including when a tag write below throws.
  struct Opptatt {
    bool& flag;
    explicit Opptatt(bool& f) : flag(f) { flag = true; }
    ~Opptatt() { flag = false; }
  } opptatt(Behandler);
  Vis("Machine Subscription, " + Name + ":=" + Melding);
  BehandleMaskinmelding(Melding);
  // These writes come back as "" and 0, which the checks above ignore.
  MaskinDataModul->SkrivString(Command, "");
  MaskinDataModul->SkrivInteger(CommandInt, 0);
}

std::string TVerkbroMachineModule::BehandleMaskinmelding(const std::string& Melding) {
  Vis("Maskin kommando: " + Melding);
  std::string Rest = Melding;
  const std::string Ord = Neste(';', Rest);
  // For a bare command, Rest is empty and the command runs with Auto true. The suffixes ";1" and
  // ";2" select One true or false.
  const bool Auto = Rest.empty();
  const bool One = Rest == "1";
  std::string Result = "OK";
  try {
    if (Ord == "RequestOrderOperation") {
      RequestOrderOperation(Auto, One);
    } else if (Ord == "RegisterMasterDocument") {
      // The flag is inverted here, so RegisterMasterDocument;2 passes true and ;1 passes false.
      RegisterMasterDocument(Auto, !One);
    } else {
      Result = "Ukjent kommando: " + Ord;
    }
    if (Result == "OK") {
      SisteKontakt = MachineVerkbro->Clock().Now();
      // The response tags are read only when a known command finished without an exception.
      const std::string Type = MaskinDataModul->LesString("o_ResponseType");
      const std::string Msg = MaskinDataModul->LesString("o_ResponseMessage");
      SisteRespons = Ord + " - " + Type + ": " + Msg;
      Vis(SisteRespons);
    }
  } catch (const std::exception& E) {
    Result = "Sap Exception: " + std::string(E.what());
  }
  // "Kontakt" reaches the unknown-command branch but is reported as OK.
  if (Ord == "Kontakt") Result = "OK";
  Vis("Fjernstyring resultat: " + Result);
  MachineVerkbro->Lagre();
  return Result;
}

void TVerkbroMachineModule::BarCode(const std::string& i_ConfirmationID, const std::string& i_OrderNo,
                                    const std::string& i_OpNo, const std::string& i_DLPW) {
  TOpcUaDataModul& S = *MaskinDataModul;
  S.SkrivString("i_ConfirmationID", i_ConfirmationID);
  S.SkrivString("i_OpNo", i_OpNo);
  S.SkrivString("i_OrderNo", i_OrderNo);
  S.SkrivString("i_DLPW", i_DLPW);
  // Command is written last, after all the parameters, so the command it triggers finds them in
  // place.
  S.SkrivString("Command", "RequestOrderOperation");
}

void TVerkbroMachineModule::FileName(const std::string& i_Material, const std::string& i_OrderNo,
                                     const std::string& i_OpNo, const std::string& i_ProgramID,
                                     const std::string& i_FileName) {
  TOpcUaDataModul& S = *MaskinDataModul;
  S.SkrivString("i_Material", i_Material);
  S.SkrivString("i_OpNo", i_OpNo);
  S.SkrivString("i_OrderNo", i_OrderNo);
  S.SkrivString("i_ProgramID", i_ProgramID);
  S.SkrivString("i_FileName1", i_FileName);
  S.SkrivString("i_FileName4Read1", "");
  S.SkrivString("i_SerialNo", "");
  S.SkrivString("i_BatchNo", "");
  // Files the machine named earlier would otherwise be registered under this request's material
  // and order.
  for (int N = 2; N <= 10; ++N) {
    S.SkrivString("i_FileName" + std::to_string(N), "");
    S.SkrivString("i_FileName4Read" + std::to_string(N), "");
  }
  // The machine gets RegisterMasterDocument without a suffix, which BehandleMaskinmelding runs
  // with Auto true.
  S.SkrivString("Command", "RegisterMasterDocument");
}
