// TVerkbroMachineModule: the generic machine module. The machine raises requests through its two
// command variables "Command" (a command text) and "CommandInt" (1 to 4) below its device
// "Machine"; each new command becomes one of two requests:
//   RequestOrderOperation   the NC programs and PDF documents of an order operation from SAP into
//                           the machine's CNC folder, their names and the answer's header reported
//                           in the "o_" variables;
//   RegisterMasterDocument  up to ten files made at the machine ("i_FileName1-10", each with an
//                           optional companion "i_FileName4Read1-10") registered in SAP.
// The remote-control channel raises the same requests through BarCode and FileName, which only
// fill the input variables and write the command word.
//
// Commands: "RequestOrderOperation" / "RegisterMasterDocument", optionally followed by ";1" or
// ";2" (any other rest counts as ";2"; none: the mode follows the inputs), and "Kontakt".
// CommandInt 1..4 stand for "RequestOrderOperation;1", ";2", "RegisterMasterDocument;1", ";2".
// After a handled command both variables are cleared; "o_ResponseType" is the last output of a
// request. While a command is handled (Behandler) a further command is dropped with a log line.
//
// Threading: service thread only; data changes arrive through the service thread's loop.
#pragma once

#include <string>

#include "control/VerkbroParent.h"
#include "platform/clock.h"
#include "service/FileUtil.h"
#include "service/ModuleRefs.h"

// Node numbers of the two subscribed command variables in the session's node table.
namespace VerkbroMachine {
inline constexpr int Command = 0;
inline constexpr int CommandInt = 1;

// Folder rule of the files placed for the machine: a non-empty name without "\" or "/" becomes the
// CNC folder ([Maskin1] CNCKatalog, default TempKatalog, upper-cased, with a trailing separator)
// followed by the name; a path or an empty name stays as it is. (The remote-control channel has a
// rule of the same name for its work folder.)
void RettFilnavn(std::string& Filnavn);
}  // namespace VerkbroMachine

class TVerkbroMachineModule : public TVerkbroParentModule {
 public:
  // Behandler False, SisteKontakt now, SisteRespons "Service startet".
  TVerkbroMachineModule();

  // Connects the session (device "Machine", subscribed "Command,CommandInt") and clears the
  // command, response and file variables. A failed connect is logged and tried again every 30 s,
  // with the same clearing once it connects.
  void Init(int AMaskNo) override;
  // Ends the connect retries; writes "Service stoppet" to Command and disconnects when connected;
  // releases the session.
  void Avslutt() override;
  // Remote "BarCode": the four inputs, then Command := "RequestOrderOperation".
  void BarCode(const std::string& i_ConfirmationID, const std::string& i_OrderNo, const std::string& i_OpNo,
               const std::string& i_DLPW) override;
  // Remote "FileName": the inputs of one file to register; every other file input is cleared, so
  // no file an earlier request named is registered with it. Then Command := "RegisterMasterDocument".
  void FileName(const std::string& i_Material, const std::string& i_OrderNo, const std::string& i_OpNo,
                const std::string& i_ProgramID, const std::string& i_FileName) override;

  // The session's data-change callback (short variable name, value as text).
  void DataChange(const std::string& Name, const std::string& Value);
  // Dispatches one command text; the result ("OK", "Ukjent kommando: " + word or
  // "Sap Exception: " + message) is logged and returned.
  std::string BehandleMaskinmelding(const std::string& Melding);

  // The order-operation request. Auto: barcode mode when i_ConfirmationID is not empty.
  void RequestOrderOperation(bool Auto, bool BarCode);
  // The document registration. Auto: as-built documentation when i_OrderNo is not empty.
  void RegisterMasterDocument(bool Auto, bool AsBuilt);
  // Places one NC file of an answer: Fil := the CNC-folder path of the name's file-name part
  // ("" for an empty name). The bytes are written only while ResponseType is "S", "W" or "I"; a
  // failed write, or a name that cannot lie in a folder, makes the answer "E"
  // "Could not save " + path; empty bytes are no program: nothing is written and the answer is "E"
  // "Empty file from SAP: " + path.
  void LagreFilPaaShare(const std::string& Filnavn, const RawByteString& FilInnhold, std::string& Fil,
                        std::string& ResponseMsg, std::string& ResponseType);

  bool Behandler = false;
  // Time of the last command whose dispatch result was "OK".
  verkbro::Clock::WallTime SisteKontakt;
  // Command word + " - " + o_ResponseType + ": " + o_ResponseMessage of that command.
  std::string SisteRespons;

 private:
  // After a connect: Command, CommandInt, i_DLPW, the response and the file variables cleared; a
  // failing write ends the clearing with two log lines.
  void NullstillVariabler();
  // Records Kommando as the channel's last contact (raises when the heartbeat cannot be written).
  static void Alive(const std::string& Kommando);
};
