/*
 * Test double for the SAP link: each method appends one line to Calls naming the call and its
 * named arguments, then answers from fields the test filled beforehand (Answer, AnswerMsg,
 * AnswerType, Documents, RegisterTypes) or with fixed values. Calls grows by one entry per call,
 * so tests can check which requests the code under test made and in what order. Parameters left
 * unnamed are neither recorded nor used.
 */
#include "tests/support/recording_sap_link.h"

namespace verkbro::test {

void RecordingSapLink::RequestOrderOperationIIS(bool, bool, std::string, std::string WorkCenterID,
                                                std::string MachineID, std::string, std::string DocPart,
                                                std::string DocExt, std::string Strekkode, std::string,
                                                std::string Operasjon, std::string Ordre, std::string,
                                                std::string, std::string Passord, FilRetur& Rec,
                                                std::string& Msg, std::string& Type) {
  // The password is recorded too, so a test can check that it was passed on.
  Calls.push_back("Request " + WorkCenterID + "|" + MachineID + "|" + DocPart + "|" + DocExt + "|" +
                  Strekkode + "|" + Operasjon + "|" + Ordre + "|" + Passord);
  // All three outputs are copied from the canned answer, the same for every call.
  Rec = Answer;
  Msg = AnswerMsg;
  Type = AnswerType;
}

void RecordingSapLink::RequestMasterDocumentIIS(std::string DocType, std::string DocPart, std::string DocExt,
                                                std::string DokumentNummer, std::string DokumentVersjon,
                                                std::string ObjectID, std::string, std::string, std::string,
                                                FilRetur& Rec, std::string& Msg, std::string& Type) {
  Calls.push_back("Document " + DocType + "|" + DocPart + "|" + DocExt + "|" + DokumentNummer + "|" +
                  DokumentVersjon + "|" + ObjectID);
  // Rec is reset first, so nothing from an earlier value leaks into the answer.
  Rec = FilRetur();
  const auto it = Documents.find(DokumentNummer);
  // An unknown document number answers Type "S" with an empty Msg; a known one returns its stored
  // type and message.
  Type = it == Documents.end() ? "S" : it->second.first;
  Msg = it == Documents.end() ? "" : it->second.second;
  // The content is "%PDF " plus the number, whatever Documents holds: number 4711 gives "%PDF
  // 4711".
  Rec.Filer[0].FilInnhold = "%PDF " + DokumentNummer;
}

void RecordingSapLink::RegisterMasterDocumentIIS(
    std::string, std::string, std::string DocType, std::string DocPart, std::string DocExt,
    std::string DocDscr, std::string Material, std::string Ordre, std::string Operasjon,
    std::string ProgramID, std::string SerieNr, std::string BatchNr, std::string FilNavn,
    const RawByteString& FilInnhold, std::string FilNavn4Read, const RawByteString& FilInnhold4Read,
    std::string& Msg, std::string& Type) {
  Calls.push_back("Register " + DocType + "|" + DocPart + "|" + DocExt + "|" + DocDscr + "|" + Material +
                  "|" + Ordre + "|" + Operasjon + "|" + ProgramID + "|" + SerieNr + "|" + BatchNr + "|" +
                  FilNavn + "=" + FilInnhold + "|" + FilNavn4Read + "=" + FilInnhold4Read);
  // Only the content of the latest register call is kept.
  Registered = FilInnhold;
  const std::size_t n = Calls.size();
  // n counts every call so far, not only register calls: as the third call overall it takes
  // RegisterTypes[2], and past the end of that list Type is "S".
  Type = n <= RegisterTypes.size() ? RegisterTypes[n - 1] : "S";
  // The message carries the call count, e.g. "svar 3" for the third call.
  Msg = "svar " + std::to_string(n);
}

void RecordingSapLink::SetOperationStatus(bool Started, bool Completed, std::string, std::string,
                                          std::string Ordre, std::string Operasjon, TDateTimeDays Start,
                                          std::string, std::string& Msg, std::string& Type) {
  // Started and Completed become two digits, e.g. "Status 10|..." for started but not completed;
  // Start is printed with std::to_string.
  Calls.push_back(std::string("Status ") + (Started ? "1" : "0") + (Completed ? "1" : "0") + "|" + Ordre +
                  "|" + Operasjon + "|" + std::to_string(Start));
  // Every status call succeeds with the fixed answer "ok" and "S".
  Msg = "ok";
  Type = "S";
}

}  // namespace verkbro::test
