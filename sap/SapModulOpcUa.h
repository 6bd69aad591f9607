// TSAPDataModulOpcUa: the SAP link through the relay service that sits on the OPC UA server as the
// device "Sap" and forwards each request to SAP. Every operation is one short conversation on its
// own session: connect, claim "ReservedBy" and check contact ("Kontakt" answered "OK"), write the
// operation's input fields below "<Op>.", name the operation in "Request", wait for "OK" in
// "Response", read the output fields, move files with the chunked transfer ("LagreFil;" and
// "HentFil;" plus a name), and close the session, which releases the claim.
//
// Toward the relay this system is the asking side of the command convention: it writes "" into
// "Response", then the command into "Request", and waits for the answer in "Response".
//
// Errors: every failure is an "E" answer in the response pair. An exception inside ConnectOpcUa
// (after the session is up) closes the session and passes to the caller; an exception later in an
// operation becomes the answer "SapService <Op> exception (<Action>):" CR <message>.
//
// Threading: service thread only. The waits (7 s for contact, 35 s for an answer, 2 or 12 s for a
// file answer, the transfer's polls) block that thread through the access object's clock.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "sap/SapModul.h"

class TSAPDataModulOpcUa : public TSAPDataModul {
 public:
  // Makes the relay's own access object, created unconnected.
  using AccessFactory = std::function<std::unique_ptr<TOpcUaDataModul>()>;

  // The service's: the system clock and a plain TOpcUaDataModul.
  TSAPDataModulOpcUa();
  // `clock` for the current time (it must outlive the object); `NewAccess` for SetOpcUaModul(True).
  TSAPDataModulOpcUa(verkbro::Clock& clock, AccessFactory NewAccess);
  // Releases its own access object; clears SAPDataModulOpcUa when that is this object.
  ~TSAPDataModulOpcUa() override;

  // Sets up the access object and returns a status text. Egen True: an own one, "Sap OpcUaServer
  // opprettet", or "Opprette Sap OpcUaServer exception: " + message when it cannot be made (the
  // module then holds none, and every operation answers "E" "Sap OpcUaServer mangler"). Egen
  // False: the host's global OpcUaDataModul, "".
  std::string SetOpcUaModul(bool Egen);

  // Opens and claims the relay session of machine M (MachineID as a whole number, else [Program]
  // MaskNo, else OpcUaMaskNo; the first above 0) and checks contact. True: connected, claimed,
  // "Kontakt" answered "OK", the pair untouched. False: the pair holds "E" and the reason; after a
  // refused claim the session stays open until the next connect, after a failed contact check it
  // is closed. An exception after the connect closes the session (releasing the claim) and passes.
  bool ConnectOpcUa(const std::string& MachineID, std::string& ResponseMsg, std::string& ResponseType);

  // Uploads one file with "LagreFil;" + Filnavn. An unnamed file with content is named "NoName" +
  // Nr + "." + Extension in lower case (the name goes back to the caller); with neither name nor
  // content nothing is sent. Success leaves ResponseMsg "OK" and the type untouched; a failed
  // transfer gives "E" "Feil med filoverføring"; any answer other than "OK" within 2 s gives "E"
  // with that answer (empty when none came).
  void LagreServiceFil(std::string& Filnavn, const std::string& Nr, const std::string& Extension,
                       const RawByteString& FilInnhold, std::string& ResponseMsg, std::string& ResponseType);
  // Downloads one file with "HentFil;" + Filnavn and returns the bytes received (also the partial
  // ones of a failed transfer). An empty name returns nothing and sends nothing. Success leaves the
  // pair untouched; failures give "E" with the relay's answer, "Feil etter filoverføring av "
  // + name, or "Feil med filoverføring: " + name + CR + the transfer's failure text.
  RawByteString LesServiceFil(const std::string& Filnavn, std::string& ResponseMsg,
                              std::string& ResponseType);

  void RegisterMasterDocumentIIS(std::string WorkCenterID, std::string MachineID, std::string DocType,
                                 std::string DocPart, std::string DocExt, std::string DocDscr,
                                 std::string Material, std::string Ordre, std::string Operasjon,
                                 std::string ProgramID, std::string SerieNr, std::string BatchNr,
                                 std::string FilNavn, const RawByteString& FilInnhold,
                                 std::string FilNavn4Read, const RawByteString& FilInnhold4Read,
                                 std::string& ResponseMsg, std::string& ResponseType) override;
  void RequestOrderOperationIIS(bool DocRequired, bool DiscDoc, std::string ID, std::string WorkCenterID,
                                std::string MachineID, std::string Fiksture, std::string DocPart,
                                std::string DocExt, std::string Strekkode, std::string SekvensNr,
                                std::string Operasjon, std::string Ordre, std::string Dokument,
                                std::string Versjon, std::string Passord, FilRetur& Rec,
                                std::string& ResponseMsg, std::string& ResponseType) override;
  void RequestMasterDocumentIIS(std::string DocType, std::string DocPart, std::string DocExt,
                                std::string DokumentNummer, std::string DokumentVersjon, std::string ObjectID,
                                std::string WorkCenterID, std::string MachineID, std::string Passord,
                                FilRetur& Rec, std::string& ResponseMsg, std::string& ResponseType) override;
  void RequestOrder(std::string ConfNo, std::string OrderNo, std::string& SequenceNos, std::string& OpNos,
                    std::string& WorkcenterIDs, std::string& ConfirmationNos, std::string& Statuses,
                    std::string& Descriptions, std::string& Description2s, std::string& Capacities,
                    std::string& Fixtures, std::string& ResponseMsg, std::string& ResponseType) override;
  void SetOperationStatus(bool Started, bool Completed, std::string WorkCenterID, std::string MachineID,
                          std::string Ordre, std::string Operasjon, TDateTimeDays Start,
                          std::string Kommentar, std::string& ResponseMsg,
                          std::string& ResponseType) override;

  // The service's own machine number, the last fallback of ConnectOpcUa.
  int OpcUaMaskNo = 0;
  // The relay's access object: its own or the host's; null when none could be made.
  TOpcUaDataModul* OpcUaDataModul = nullptr;

 private:
  // Runs an operation's steps after a successful connect. An exception becomes the answer
  // "SapService <Op> exception (<Action>):" CR <message>, type "E"; the session is closed exactly
  // once at the end, on every road.
  void Guarded(const std::string& Op, std::string& ResponseMsg, std::string& ResponseType,
               const std::function<void()>& Steps);
  // Writes "" into "Response" and Op into "Request" and waits up to 35 s for the answer. True on
  // "OK", with the sub-prefix Op set for the output fields; else "E" with the time-out text or the
  // answer.
  bool Spor(const std::string& Op, std::string& ResponseMsg, std::string& ResponseType);
  // Writes (name, value) pairs below the current prefix, in order.
  void Skriv(std::initializer_list<std::pair<const char*, std::string>> Felter);

  std::unique_ptr<TOpcUaDataModul> own_;
  AccessFactory newAccess_;
};

// The relay object while that kind of SAP link is in use (the same object as SAPDataModul).
extern TSAPDataModulOpcUa* SAPDataModulOpcUa;
