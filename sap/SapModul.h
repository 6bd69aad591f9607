// TSAPDataModul: the one door through which the machine adapters reach SAP. It holds the SAP
// settings (read once by Init), offers the two entry points RequestDocument and RegisterDocument,
// which complete their arguments with defaults and pick one of the five virtual SAP operations,
// and reports every outcome through a response pair the caller passes in: a one-letter type
// ("S", "W", "I", "E"; any other letter passes on unchanged) and a message.
//
// The five operations are carried out over SOAP by this class itself (sap/SapModulSoap.cpp) or
// through the OPC UA relay by TSAPDataModulOpcUa (sap/SapModulOpcUa.h). Callers never learn which
// variant runs. The link writes nothing to the service log.
//
// The global SAPDataModul (service/ModuleRefs.h) holds the one instance; OpprettRettSapModul
// creates it.
//
// Errors: the entry points catch nothing; a variant reports its own failures through the pair,
// and an exception that escapes a variant reaches the caller.
//
// Threading: service thread only, one call at a time.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "sap/SoapHttp.h"
#include "service/FileUtil.h"
#include "service/ModuleRefs.h"

namespace verkbro {
class Clock;
}
class ISapInterface;
struct TRequestOrderOperationResponse;

// A date-time as days since 30.12.1899 (local time), the time of day as the fraction.
using TDateTimeDays = double;

// One file of an answer. FilNavn is the name as SAP or the relay gives it: untrusted text, which
// whoever writes the file must reduce to a plain name first.
struct FilRec {
  std::string FilNavn;
  RawByteString FilInnhold;
  std::string FilVersjon;
  std::string FilBeskr;
  std::string DocPart;
};

// The result of a document request. Declare one per request: ResetFilRec resets everything but
// OperationList and DocumentList.
struct FilRetur {
  std::string workcenterid;
  std::string orderno;
  std::string batchno;
  std::string materialid;
  std::string materialname;
  std::string serialno;
  std::string orderopnqty;
  std::string opno;
  std::string opnstatus;
  std::string extension;
  std::string confirmationid;
  std::string opaltno;
  std::string group;
  std::string groupctr;
  std::string heatcode;
  std::string suffix;
  std::string opnduration;  // hours, as text
  std::string doc1_programid;
  std::string doc1_prtid;
  std::string doc1_documentnumber;
  std::string doc1_documenttype;
  std::string doc1_documentpart;
  std::string doc1_documentversion;
  std::string doc1_documentstatus;
  std::string doc1_txtattachment;
  std::string doc1_attachmentname;
  std::string doc1_attachmenttype;
  std::array<FilRec, 3> Filer;  // Filer[0] is the first file
  std::int32_t Antall = 0;
  TDateTimeDays SenesteStart = 0;
  TDateTimeDays Maskineringstid = 0;  // a span in days
  std::string OperationList;
  std::string DocumentList;
  std::int32_t Fikstur = 0;
  std::string LstFil;
  std::string ChangeNo;
  std::string Machine;  // machine id of the answer
  bool PWRequired = false;
};

class TSAPDataModul {
 public:
  // Waits and the current time come from `clock` (the service's by default); it must outlive
  // the object.
  TSAPDataModul();
  explicit TSAPDataModul(verkbro::Clock& clock);
  virtual ~TSAPDataModul();
  TSAPDataModul(const TSAPDataModul&) = delete;
  TSAPDataModul& operator=(const TSAPDataModul&) = delete;

  // Reads the settings into the fields, in a fixed order (see the fields). Called once, right
  // after creation.
  void Init();

  // Rec := the reset values: workcenterid WorkCenter (or the field when it is empty), orderopnqty
  // "1", extension and doc1_attachmenttype DocExt, doc1_documentpart DocPart, every file empty
  // with version "00", Antall 1, SenesteStart now + 1 hour, Maskineringstid 1 hour, Fikstur 0,
  // PWRequired False, every other text empty. OperationList and DocumentList keep their values.
  void ResetFilRec(const std::string& DocPart, const std::string& DocExt, const std::string& WorkCenter,
                   FilRetur& Rec) const;

  // The data and up to three documents of an order operation (when Strekkode + Operasjon + Ordre
  // is not empty), else one master document. An empty WorkCenterID becomes WorkCenter; an empty
  // MachineID becomes Machine unless DocExt is exactly "PDF". Neither resets Rec nor touches the
  // pair itself: the chosen operation does both.
  void RequestDocument(bool DocRequired, bool DiscDoc, const std::string& ID, std::string WorkCenterID,
                       std::string MachineID, const std::string& Fiksture, const std::string& DocType,
                       const std::string& DocPart, const std::string& DocExt, const std::string& Strekkode,
                       const std::string& SekvensNr, const std::string& Operasjon, const std::string& Ordre,
                       const std::string& Dokument, const std::string& Versjon, const std::string& ObjID,
                       const std::string& Passord, FilRetur& Rec, std::string& ResponseMsg,
                       std::string& ResponseType);

  // Registers a file made at the machine as a document in SAP, with an optional second file.
  // Empty WorkCenterID and MachineID take the settings. In test mode ([Program] TestModus) the
  // content is saved as Katalog + Material + Operasjon + "." + DocExt instead and nothing goes to
  // SAP: "S" "SUCCESS, Saved <name>" when the save succeeded, else "E"
  // Filen "<path>" kunne ikke lagres! (also for a name that would leave Katalog, and when Katalog
  // is empty).
  void RegisterDocument(std::string WorkCenterID, std::string MachineID, const std::string& DocType,
                        const std::string& DocPart, const std::string& DocExt, const std::string& DocDscr,
                        const std::string& Material, const std::string& Ordre, const std::string& Operasjon,
                        const std::string& ProgramID, const std::string& SerieNr, const std::string& BatchNr,
                        const std::string& FilNavn, const RawByteString& FilInnhold,
                        const std::string& FilNavn4Read, const RawByteString& FilInnhold4Read,
                        std::string& ResponseMsg, std::string& ResponseType);

  // --- The five SAP operations, in slot order. Each fills the response pair. -------------------

  // Registers a document (reached through RegisterDocument).
  virtual void RegisterMasterDocumentIIS(std::string WorkCenterID, std::string MachineID, std::string DocType,
                                         std::string DocPart, std::string DocExt, std::string DocDscr,
                                         std::string Material, std::string Ordre, std::string Operasjon,
                                         std::string ProgramID, std::string SerieNr, std::string BatchNr,
                                         std::string FilNavn, const RawByteString& FilInnhold,
                                         std::string FilNavn4Read, const RawByteString& FilInnhold4Read,
                                         std::string& ResponseMsg, std::string& ResponseType);
  // The data and documents of one order operation (reached through RequestDocument).
  virtual void RequestOrderOperationIIS(bool DocRequired, bool DiscDoc, std::string ID,
                                        std::string WorkCenterID, std::string MachineID, std::string Fiksture,
                                        std::string DocPart, std::string DocExt, std::string Strekkode,
                                        std::string SekvensNr, std::string Operasjon, std::string Ordre,
                                        std::string Dokument, std::string Versjon, std::string Passord,
                                        FilRetur& Rec, std::string& ResponseMsg, std::string& ResponseType);
  // One master document (reached through RequestDocument).
  virtual void RequestMasterDocumentIIS(std::string DocType, std::string DocPart, std::string DocExt,
                                        std::string DokumentNummer, std::string DokumentVersjon,
                                        std::string ObjectID, std::string WorkCenterID, std::string MachineID,
                                        std::string Passord, FilRetur& Rec, std::string& ResponseMsg,
                                        std::string& ResponseType);
  // The operation lists of an order. Nothing in the service calls it.
  virtual void RequestOrder(std::string ConfNo, std::string OrderNo, std::string& SequenceNos,
                            std::string& OpNos, std::string& WorkcenterIDs, std::string& ConfirmationNos,
                            std::string& Statuses, std::string& Descriptions, std::string& Description2s,
                            std::string& Capacities, std::string& Fixtures, std::string& ResponseMsg,
                            std::string& ResponseType);
  // Confirms the start or the end of an operation; Start is a date-time in days. Called by the
  // process cell.
  virtual void SetOperationStatus(bool Started, bool Completed, std::string WorkCenterID,
                                  std::string MachineID, std::string Ordre, std::string Operasjon,
                                  TDateTimeDays Start, std::string Kommentar, std::string& ResponseMsg,
                                  std::string& ResponseType);

  // Sends an alert message to SAP. Nothing in the service calls it.
  void Alert(const std::string& Alertmessage, std::string& ResponseMsg, std::string& ResponseType);

  // The WSDL search of the SOAP calls (sap/WsdlLocation.h): the file found, "" for none.
  std::string Addr(const std::string& wsdl) const;

  // Time-outs and size cap of the SOAP calls: 15 s to connect, 120 s for the answer, 256 MiB.
  TSoapLimits SoapLimits;

  // --- Settings, set by Init only --------------------------------------------------------------

  std::string DNC;             // [Program] DNC, default "DNC"
  std::string IISSystem;       // SAP system id, from [Program] WsdlKatalog
  std::string WorkCenter;      // [Program] WorkCenter
  std::string Machine;         // [Program] Machine, default MaskNo
  std::string MaskNo;          // [Program] MaskNo, else [Maskin1] MaskNo unless [Program] UPE is set
  std::string Katalog;         // [Program], [Torvex] or [Maskin1] Katalog (that one cut to its folder)
  std::string Ext;             // [Program] Ext, default ".TXT"; no operation uses it
  std::string WsdlKatalog;     // WSDL folder name ("IIS" unless the setting splits)
  std::string DefDocType;      // [Program] DocType, default "PRD"
  std::string DefDocTypeSave;  // [Program] DocTypeSave, default DefDocType

 protected:
  // The current time as days (local time).
  TDateTimeDays Now() const;
  verkbro::Clock& Clock() const { return clock_; }

 private:
  // A new remote-interface object, bound to the WSDL's endpoint when the search finds a file,
  // else to the default URL.
  std::shared_ptr<ISapInterface> BindSoap() const;
  // The disk lookup of an order operation: the newest matching NC file becomes the answer's first
  // document, or the pair becomes "E" when a required file is missing.
  void LookUpOnDisk(bool DocRequired, const std::string& ID, TRequestOrderOperationResponse& r, FilRetur& Rec,
                    std::string& ResponseMsg, std::string& ResponseType);

  verkbro::Clock& clock_;
};

// Reduces a path to its folder: cut just after the last "\" or "/", unless there is none or it is
// the last character (then the value is unchanged).
void Katalogsjekk(std::string& Katalog);

// Creates the SAP link into SAPDataModul (and, for the relay, SAPDataModulOpcUa) and calls its
// Init; returns the status text. [Program] WsdlKatalog beginning with "SERVICE" in any case picks
// the relay, whose text comes from SetOpcUaModul(Egen) ("Sap OpcUaServer opprettet" with its own
// access object); anything else the SOAP link, "SapModul opprettet". An exception of a creation or
// of Init passes to the caller; an object stored before it stays stored.
std::string OpprettRettSapModul(int MaskNo, bool Egen);
