// TVerkbroAlfModule: the machine adapter of the process cell. A PLC raises requests on control tags
// and the module answers on the same tag:
//   ReseptGet     the recipe of an order operation from SAP into the process tags,
//   ReseptSave    the process tags as a recipe document registered in SAP,
//   RobotSave     the robot program from the robot's FTP server registered in SAP,
//   Robot_Update  the robot program of an order operation from SAP to the robot by FTP,
//   Order_Started / Order_Ended  the start or end of an order operation confirmed to SAP.
// A request reaches DataChange by the tag's subscription and by the poll of Timer.
//
// The recipe document is the XML text of the process tags: the element "Loddecelle" with the
// attributes Process and Created and one child per process variable, behind a fixed declaration.
//
// Node table of the session: nodes 0-5 the subscribed control tags (ReseptGet, ReseptSave,
// RobotSave, Robot_Update, Order_Started, Order_Ended), from node 6 one node per process variable.
//
// Threading: service thread only.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "control/VerkbroParent.h"
#include "opcua/Variant.h"
#include "service/FileUtil.h"
#include "service/ModuleRefs.h"

namespace pugi {
class xml_document;
}

// Number of subscribed control tags; process variable i is node i + SubscribeVars.
inline constexpr int SubscribeVars = 6;

// "" for "0" and "#NULL", else St.
std::string Str0(const std::string& St);

class TVerkbroAlfModule : public TVerkbroParentModule {
 public:
  TVerkbroAlfModule();
  ~TVerkbroAlfModule() override;

  // Reads the settings and connects. A failed connect is logged and tried again every 30 s; once
  // it connects the request tags are cleared, the read cache filled and the Last fields read, as
  // at a start that connects.
  void Init(int AMaskNo) override;
  void Avslutt() override;
  void Timer() override;
  void BarCode(const std::string& i_ConfirmationID, const std::string& i_OrderNo, const std::string& i_OpNo,
               const std::string& i_DLPW) override;

  // The session's data-change callback; the poll calls it too (with the bare tag name).
  void DataChange(const std::string& Name, const std::string& Value);

  std::string KTag(const std::string& Tag) const { return PrefixControl + "." + Tag; }
  std::string PTag(const std::string& Tag) const { return PrefixProcess + "." + Tag; }

  // One robot program transfer through the work folder.
  bool FTPPut(const RawByteString& FilInnhold, const std::string& FilNavn, std::string& ErrorMsg);
  bool FTPGet(const std::string& FilNavn, RawByteString& FilInnhold, std::string& ErrorMsg);

  // --- Process data and the recipe document ----------------------------------------------------

  // The text of process node VariabelNr (Variabel names it for [Type] and the log). A failed read
  // propagates; a failed conversion is logged and gives "".
  std::string OpcUaToString(int VariabelNr, const std::string& Variabel);
  // Writes Verdi to the process variable Variabel in the type its cached value has. Failures are
  // logged, never raised. True when a value was written (or queued).
  bool StringToOpcUa(const std::string& Variabel, const std::string& Verdi);
  // Sets (or replaces) an attribute of the document element.
  void XMLAddRootAttribute(const std::string& Navn, const std::string& Verdi);
  // The recipe document of the process tags; "" when no variable is configured or the export
  // failed (logged; Feil, when given, then holds the reason).
  std::string ProsessdataTilXML(std::string* Feil = nullptr);
  // Writes a recipe document into the process tags. True when at least one value was written and
  // no exception stopped the loop. A text that does not parse raises.
  bool XMLTilProsessdata(const std::string& SXML);
  // XMLTilProsessdata as a recipe request runs it: with OpcUaBulk the values are queued and sent
  // in one write call at the end, else each one at once. Either way a value the server refuses is
  // logged as StringToOpcUa logs a failed write and skipped, and the result is False when no value
  // was written. A send that gets no answer raises, as does a refused write that is no value of
  // this recipe.
  bool SkrivProsessdata(const std::string& SXML);

  // Settings and state (read by Init).
  bool OpcUaBulk = false;
  std::string LastReseptGet, LastReseptSave, LastRobotSave, LastRobot_Update, LastOrder_Started,
      LastOrder_Ended;
  std::string PrefixControl, PrefixProcess;
  std::vector<std::string> Prosess;
  std::string FTPDir, FTPFil;
  std::string PRSPart, ROBPart, PRSPartSave, ROBPartSave, PRSMachine, ROBMachine;

 private:
  // After a connect: the four request tags cleared and the read cache filled; a failure ends the
  // step with two log lines.
  void NullstillKontrolltagger();
  // The Last fields from the read cache (the control tags' values when the session connected).
  void LesSisteVerdier();
  void ReseptGet(char Request);
  void ReseptSave();
  void RobotSave();
  void Robot_Update(char Request);
  void OrderStarted(const std::string& Value);
  void OrderEnded(const std::string& Value);
  // LesString of a control tag by name, through Str0.
  std::string Les(const std::string& Tag);
  std::string& LastField(const std::string& Tag);
  // Connects to the robot, changes to FTPDir, runs Overfoer and disconnects; the texts of a failed
  // connect or folder change go to ErrorMsg.
  bool FtpOverfoering(std::string& ErrorMsg, const std::function<bool()>& Overfoer);

  // Sends the queued writes of SkrivProsessdata; the number of recipe values the server refused
  // (each logged).
  std::size_t SendKoedeVerdier();

  // A recipe value queued while AutoUpdate is off: its place in the write queue and the log line
  // of its refusal up to the reason.
  struct KoetVerdi {
    std::size_t Plass;
    std::string Feil;
  };
  std::vector<KoetVerdi> KoedeVerdier;

  std::unique_ptr<pugi::xml_document> XML;
};
