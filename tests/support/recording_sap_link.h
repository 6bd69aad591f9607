// A SAP link for the tests of the machine adapters: it answers every SAP operation the adapters
// call from a script set by the test and journals each call as one line, without SOAP or relay.
// The test installs it as the global SAPDataModul; the adapters reach it through the entry points
// of TSAPDataModul as they would reach the real link.
//
// The journal (`Calls`), one line per call, the fields joined by "|":
//   "Request <WorkCenterID>|<MachineID>|<DocPart>|<DocExt>|<Strekkode>|<Operasjon>|<Ordre>|<Passord>"
//   "Document <DocType>|<DocPart>|<DocExt>|<DokumentNummer>|<DokumentVersjon>|<ObjectID>"
//   "Register <DocType>|<DocPart>|<DocExt>|<DocDscr>|<Material>|<Ordre>|<Operasjon>|<ProgramID>|
//             <SerieNr>|<BatchNr>|<FilNavn>=<FilInnhold>|<FilNavn4Read>=<FilInnhold4Read>" (one line)
//   "Status <Started><Completed>|<Ordre>|<Operasjon>|<Start>" (the flags as 1 or 0, Start as %f)
//
// Lives in its own library (verkbro_testsupport_sap) on top of the SAP link, so only the tests that
// use it link sap/.
//
// Threading: the service thread only, as the real link.
#pragma once

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sap/SapModul.h"

namespace verkbro::test {

class RecordingSapLink final : public TSAPDataModul {
 public:
  // The order-operation request: journals it, then answers Rec := Answer and the pair
  // AnswerMsg, AnswerType.
  void RequestOrderOperationIIS(bool DocRequired, bool DiscDoc, std::string ID, std::string WorkCenterID,
                                std::string MachineID, std::string Fiksture, std::string DocPart,
                                std::string DocExt, std::string Strekkode, std::string SekvensNr,
                                std::string Operasjon, std::string Ordre, std::string Dokument,
                                std::string Versjon, std::string Passord, FilRetur& Rec, std::string& Msg,
                                std::string& Type) override;
  // The master document: journals it, then answers a fresh FilRetur whose first file holds
  // "%PDF <DokumentNummer>", and the pair from Documents (type "S" and no message for a number
  // not listed).
  void RequestMasterDocumentIIS(std::string DocType, std::string DocPart, std::string DocExt,
                                std::string DokumentNummer, std::string DokumentVersjon, std::string ObjectID,
                                std::string WorkCenterID, std::string MachineID, std::string Passord,
                                FilRetur& Rec, std::string& Msg, std::string& Type) override;
  // The registration: journals it and keeps FilInnhold in Registered, then answers the type
  // RegisterTypes[n - 1] ("S" past its end) and the message "svar <n>", n the journal's length.
  void RegisterMasterDocumentIIS(std::string WorkCenterID, std::string MachineID, std::string DocType,
                                 std::string DocPart, std::string DocExt, std::string DocDscr,
                                 std::string Material, std::string Ordre, std::string Operasjon,
                                 std::string ProgramID, std::string SerieNr, std::string BatchNr,
                                 std::string FilNavn, const RawByteString& FilInnhold,
                                 std::string FilNavn4Read, const RawByteString& FilInnhold4Read,
                                 std::string& Msg, std::string& Type) override;
  // The operation status: journals it, then answers "S" "ok".
  void SetOperationStatus(bool Started, bool Completed, std::string WorkCenterID, std::string MachineID,
                          std::string Ordre, std::string Operasjon, TDateTimeDays Start,
                          std::string Kommentar, std::string& Msg, std::string& Type) override;

  std::vector<std::string> Calls;  // the journal, oldest first

  // The script.
  FilRetur Answer;                                                       // of every order-operation request
  std::string AnswerMsg = "ok", AnswerType = "S";                        // their pair
  std::map<std::string, std::pair<std::string, std::string>> Documents;  // DokumentNummer -> type, message
  std::vector<std::string> RegisterTypes;  // type of the n-th call, if registering

  RawByteString Registered;  // FilInnhold of the last registration
};

}  // namespace verkbro::test
