// TOpcUaDataModul: the one class through which every module talks OPC UA. An instance holds one
// session to the configured server, a node table addressed by position (`NodeNo`), the
// prefixes that turn short variable names into node ids, a write queue, a read cache, and in
// `Action` the text of the step it began last, which callers put into their own messages.
//
// Use: construct; `Init` (connect, namespace, node table, subscription; may be repeated, each
// `Init` begins with `Avslutt`); reads, writes and prefix changes; `Avslutt`; release.
//
// Node names: a name that begins with "." is taken below the namespace root (`RootPrefix`, "ns=2;s="),
// any other below `VarPrefix` (the device prefix, "ns=2;s=M0001.Machine.", plus the sub-prefix of
// `SetPrefix`). Names are resolved anew at every call by name; the node table is resolved at `Init`.
//
// Errors: `Init` never throws; it reports through its result and `ErrorMsg`. Every other operation
// lets the session's exception pass unchanged, with `Action` naming the operation and variable.
//
// Data changes of the subscribed variables arrive on the session's I/O thread and are only ever
// posted to the owning message loop; the owner's `TDataChange` runs there, as a task of its own,
// never during a blocking wait of this class and never nested in another call. An exception that
// escapes the callback is dropped. `Avslutt` and the destructor stop delivery: the session's I/O
// thread is stopped first, then the notifications still queued for this object are dropped.
//
// The global OpcUaDataModul (the remote-control channel's instance) is one of the host's module
// references (service/ModuleRefs.h).
//
// Threading: every instance is created, used and released on the thread that runs its message
// loop (the service thread). No locks. The waits (connect pauses, timed reads) block that thread.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/FileTransfer.h"
#include "opcua/OpcUaSession.h"
#include "opcua/OpcUaSettings.h"
#include "opcua/Reservation.h"  // the unit function Tid
#include "opcua/Variant.h"
#include "ua/error.h"
#include "ua/types.h"

namespace verkbro {
class Clock;
class MessageLoop;
}  // namespace verkbro

// The owner's data-change callback: short variable name and new value as text.
using TDataChange = std::function<void(const std::string& Name, const std::string& Value)>;

// One queued write the server refused: its place in the queue that was sent, its node and the
// server's status.
struct OpcUaRefusedWrite {
  std::size_t position = 0;
  ua::NodeId node;
  ua::StatusCode status;
  // "Write <node>: <status>", the text of the same refusal of a single write.
  std::string Text() const;
};

// The error of refused writes (REQUIRES at least one): the status of the first, and their texts
// with "; " between them.
ua::Error RefusedWritesError(const std::vector<OpcUaRefusedWrite>& Refused);

enum ReserveringsType { IngenReservasjon, ResetReservasjon, BrukReservasjon };

inline constexpr const char* Reservert = "Reservert";

// Appends Add to Result, with Ch between when Result is not empty.
void AddStr(char Ch, const std::string& Add, std::string& Result);

// What an access object works with, handed in by its creator (the host or an adapter gives the
// service thread's loop and clock). Without a loop no data change is delivered; without a clock
// the system clock is used; without a factory the session runs over our OPC UA client.
struct TOpcUaEnvironment {
  verkbro::MessageLoop* Loop = nullptr;  // must outlive the object
  verkbro::Clock* Clock = nullptr;       // waits and the session name's time; must outlive the object
  OpcUaSessionFactory NewSession;
};

class TOpcUaDataModul {
 public:
  using TDateTime = TVariant::TDateTime;

  // Created unconnected: Action "Created", VarPrefix "Not connected".
  explicit TOpcUaDataModul(TOpcUaEnvironment Env = {});
  // Stops the session (its I/O thread first), then drops the notifications still queued for this
  // object on the loop.
  virtual ~TOpcUaDataModul();
  TOpcUaDataModul(const TOpcUaDataModul&) = delete;
  TOpcUaDataModul& operator=(const TOpcUaDataModul&) = delete;

  // --- Session ----------------------------------------------------------------------------------

  // Connects the session below the device prefix of MaskNo and Device, builds the node table
  // (SubscribeVars then PersistentVars, names separated by ",") and subscribes to SubscribeVars
  // when ADataChange is given. Returns True when connected at the end; ErrorMsg then holds
  // "Ugyldig variabel : <name>" for each subscribed name that names no node ("/" between them).
  // On failure False and ErrorMsg := "OpcUa server, " + Action + ": " + the reason. Never throws.
  // The write queue and the read cache survive; AutoUpdate becomes True, BrukInnlesteVariabler
  // False.
  bool Init(TDataChange ADataChange, int MaskNo, const std::string& Device, const std::string& SubscribeVars,
            const std::string& PersistentVars, ReserveringsType Reservering, std::string& ErrorMsg);
  // Releases a held reservation and disconnects; Action "Disconnect", VarPrefix "Disconnected".
  // Stops delivery of data changes. Never throws.
  void Avslutt();
  bool Connected() const;
  // "Action=" + Action + ", VarPrefix=" + VarPrefix
  std::string DebugInfo() const;

  // --- Names ------------------------------------------------------------------------------------

  // VarPrefix := MainPrefix + Prefix (a "." appended when missing); DisplayPrefix := that prefix.
  // An empty Prefix restores MainPrefix.
  void SetPrefix(std::string Prefix);
  // As SetPrefix, but below RootPrefix; MainPrefix stays.
  void SetMainPrefix(std::string Prefix);
  void ResetPrefix();
  // The node-id text of a name: RootPrefix + the name without its "." for ".Name", else VarPrefix +
  // the name.
  std::string Nodenavn(const std::string& NodeName) const;
  // The name as Action shows it: without its leading ".", else DisplayPrefix + the name.
  std::string Variabelnavn(const std::string& NodeName) const;
  // The alias of a table entry; node ids made from names have none, so always "".
  std::string VariabelnavnNr(int NodeNo) const;
  // The node id of Nodenavn(NodeName); the null node id when the text names no identifier.
  ua::NodeId NodeIdFromName(const std::string& NodeName) const;

  // --- Reads ------------------------------------------------------------------------------------

  std::string LesString(int NodeNo);
  std::string LesString(const std::string& NodeName);
  // Timed reads: read until the text is not empty, at most max(1, 4 * SekundTimeout) times, 250 ms
  // apart. By name: the first read at once; by NodeNo: a pause before every read. A time-out
  // gives the empty text; a failing read raises at once.
  std::string LesString(int NodeNo, int SekundTimeout);
  std::string LesString(const std::string& NodeName, int SekundTimeout);
  int LesInteger(int NodeNo);
  int LesInteger(const std::string& NodeName);
  TDateTime LesDateTime(const std::string& NodeName);
  TVariant LesVariant(const std::string& NodeName);
  // From the read cache when BrukInnlesteVariabler is set and NodeNo is below VariantAntall,
  // else from the server. Action "LesVariant " + NodeNo.
  TVariant LesVariant(int NodeNo);
  // Reads every node of the table in one call into the read cache.
  void LesVariabler();
  // The cached value at NodeNo; raises when NodeNo is outside the cache.
  TVariant VariantTabell(int NodeNo);
  int VariantAntall();
  // The type code of the node's value.
  TVarType NodeType(const std::string& NodeName);

  // --- Writes (sent at once while AutoUpdate is True, else queued until Update) -----------------

  // The text passes through the ANSI code page (Windows-1252): a character it cannot hold arrives
  // as "?".
  void SkrivString(int NodeNo, const std::string& Verdi);
  void SkrivString(const std::string& NodeName, const std::string& Verdi);
  void SkrivInteger(int NodeNo, int Verdi);
  void SkrivInteger(const std::string& NodeName, int Verdi);
  void SkrivReal(int NodeNo, double Verdi);
  void SkrivReal(const std::string& NodeName, double Verdi);
  void SkrivDateTime(int NodeNo, TDateTime Verdi);
  void SkrivDateTime(const std::string& NodeName, TDateTime Verdi);
  void SkrivBoolean(int NodeNo, bool Verdi);
  void SkrivBoolean(const std::string& NodeName, bool Verdi);
  // The value as it is, or first converted to the type code VType (VarAsType; raises when the
  // conversion fails, before anything is sent or queued).
  void SkrivVariant(int NodeNo, const TVariant& Verdi);
  void SkrivVariant(int NodeNo, const TVariant& Verdi, TVarType VType);
  void SkrivVariant(const std::string& NodeName, const TVariant& Verdi);
  void SkrivVariant(const std::string& NodeName, const TVariant& Verdi, TVarType VType);
  // Sends the queued writes in one call, in queue order; does nothing (and returns nothing) while
  // AutoUpdate is True or the queue is empty. Once the server has answered, with a status per item,
  // the queue is empty: the accepted items were applied and the refused ones are returned, in queue
  // order, and never sent again. Raises when the call itself fails (no answer); the queue then
  // stays, to be sent by the next call.
  std::vector<OpcUaRefusedWrite> SendQueue();
  // SendQueue, and any refused item fails: raises with the refusals' texts ("Write <node>:
  // <status>", as a refused single write says it), "; " between them, after the queue was emptied.
  void Update();

  // --- Single nodes (no Action) ----------------------------------------------------------------

  std::string LesNodeString(const ua::NodeId& NodeId);
  int LesNodeInteger(const ua::NodeId& NodeId);
  TDateTime LesNodeDateTime(const ua::NodeId& NodeId);
  TVariant LesNodeVariant(const ua::NodeId& NodeId);
  void SkrivNodeString(const ua::NodeId& NodeId, std::string_view Verdi);
  void SkrivNodeInteger(const ua::NodeId& NodeId, int Verdi);
  void SkrivNodeReal(const ua::NodeId& NodeId, double Verdi);
  void SkrivNodeDateTime(const ua::NodeId& NodeId, TDateTime Verdi);
  void SkrivNodeBoolean(const ua::NodeId& NodeId, bool Verdi);
  // Sends or queues one value (AutoUpdate).
  void SkrivVerdi(const ua::NodeId& NodeId, ua::Variant NodeValue);

  // --- Reservation (algorithms in opcua/Reservation.h) --------------------------------------------

  // Claims "ReservedBy" for Sekund seconds in up to SekundTimeout x 10 attempts; True when the
  // claim stands, and at once (touching nothing) when reservations are not in use (ReservedBySt
  // empty). Sets Reserved when it makes attempts.
  bool Reserver(int Sekund, int SekundTimeout);
  // Releases the reservation: while this session holds it, "ReservedBy" is cleared if it still
  // holds our claim (owner part = ReservedBySt); Reserved becomes False.
  void Frigi();
  bool IsReserved() const;
  // Reserver(SekundTimeout, 10); "Response" := "", "Request" := Cmd; "Response" read with
  // LesStringPM; Frigi, also when a step raises. "Reservert" when the claim fails.
  std::string SendRequestOgLesResponse(const std::string& Cmd, int SekundTimeout);
  // The timed read by name that runs the loop's pending tasks and timers before each pause.
  std::string LesStringPM(const std::string& NodeName, int SekundTimeout);

  // --- Chunked file transfer over "File" and "Handshake" (opcua/FileTransfer.h) ----------------

  // Before a transfer on the asking side: Update; AutoUpdate := True; "File" := ""; "Handshake" := 0.
  void InitFil();
  // Send or receive a whole content; False with the failure text in Action (none for SkrivFil).
  // Block the calling thread for the transfer. Raw content is bytes, text is UTF-8.
  bool SkrivFilRaw(const std::string& Innhold);
  bool LesFilRaw(std::string& Innhold);
  bool SkrivFil(const std::string& Innhold);
  bool LesFil(std::string& Innhold);
  // The same for raw content that streams, never held whole: Lengde bytes sent block by block from
  // Kilde, or each received chunk's bytes handed to Mottak (see opcua/FileTransfer.h).
  bool SkrivFilRaw(std::size_t Lengde, const FileTransfer::BlockSource& Kilde);
  bool LesFilRaw(const FileTransfer::BlockSink& Mottak);

  // --- State the caller sets -------------------------------------------------------------------

  // The owner's data-change callback (Init sets it).
  TDataChange DataChange;
  // Text of the last step begun; callers put it into their messages and may set it themselves.
  std::string Action;
  // True: every write is sent at once; False: writes are queued until Update.
  bool AutoUpdate = false;
  // True: LesVariant by NodeNo answers from the read cache (LesVariabler).
  bool BrukInnlesteVariabler = false;

  // --- State as read ----------------------------------------------------------------------------

  // Node-id text put in front of relative names.
  const std::string& VarPrefix() const { return varPrefix_; }
  // The device prefix of the last Init ("ns=2;s=M0001.Machine.").
  const std::string& MainPrefix() const { return mainPrefix_; }
  // The sub-prefix of SetPrefix as names in Action show it.
  const std::string& DisplayPrefix() const { return displayPrefix_; }
  // "ns=<namespace>;s=", put in front of names that begin with ".".
  const std::string& RootPrefix() const { return rootPrefix_; }
  // The node table of the last Init, addressed by NodeNo.
  const std::vector<ua::NodeId>& NodeIds() const { return nodeIds_; }
  // The writes queued while AutoUpdate is False, in queue order.
  const std::vector<OpcUaWriteItem>& WriteQueue() const { return writeQueue_; }
  // The session name of the last Init ("VerkbroM0001S250506141530").
  const std::string& SessionName() const { return sessionName_; }
  // The owner part of our reservation claims; empty while reservations are not in use.
  const std::string& ReservedBySt() const { return reservedBySt_; }
  // "ReservedBy" as Init resolved it.
  const ua::NodeId& ReservedByNode() const { return reservedByNode_; }

 private:
  // Binds the reservation algorithm to this object's session; writes "ReservedBy" at once,
  // whatever AutoUpdate says.
  class ReservationPort;

  // Everything Init does once connected: namespace, prefixes, node table, subscription and the
  // reservation set-up.
  void AfterConnect(const OpcUaSettings& Settings, std::string SubscribeVars, std::string PersistentVars,
                    ReserveringsType Reservering, std::string& ErrorMsg);
  // Hands a data change from the session's thread to the loop.
  void PostDataChange(const ua::NodeId& Node, const ua::Variant& Value);
  // Delivers one data change on the loop's thread.
  void OnDataChange(const ua::NodeId& Node, const ua::Variant& Value);
  // NodeIds[NodeNo]; raises before any server access when NodeNo is outside the table.
  const ua::NodeId& NodeAt(int NodeNo) const;
  // Stops the session's deliveries and drops the queued ones.
  void StopDelivery() noexcept;

  std::unique_ptr<OpcUaSession> client_;
  std::string mainPrefix_;
  std::string varPrefix_;
  std::string displayPrefix_;
  std::string rootPrefix_;
  std::vector<ua::NodeId> nodeIds_;
  std::vector<OpcUaWriteItem> writeQueue_;
  std::vector<TVariant> innlesteVariabler_;
  bool reserved_ = false;
  ua::NodeId reservedByNode_;
  std::string reservedBySt_;
  std::string sessionName_;

  verkbro::MessageLoop* loop_ = nullptr;
  verkbro::Clock* clock_ = nullptr;
};
