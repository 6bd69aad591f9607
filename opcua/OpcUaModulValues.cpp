// The value operations of TOpcUaDataModul: typed reads and writes by NodeNo and by name, the write
// queue, the timed reads and the read cache. Each public operation sets Action first, so a caller
// that catches the exception can say where it failed.
#include <algorithm>
#include <chrono>
#include <climits>
#include <stdexcept>

#include "opcua/OpcUaModul.h"
#include "opcua/UaValues.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "ua/error.h"
#include "ua/node_id_text.h"

namespace {

constexpr std::chrono::milliseconds kTimedReadPause{250};

// max(1, 4 * SekundTimeout) without overflow.
long long TimedReadCount(int SekundTimeout) {
  return std::max(1LL, 4LL * SekundTimeout);
}

}  // namespace

// --- Single nodes ----------------------------------------------------------------------------------

TVariant TOpcUaDataModul::LesNodeVariant(const ua::NodeId& NodeId) {
  // Every typed read below goes through this live server read; it converts the client's value to a
  // TVariant without any cache lookup.
  return FromUaVariant(client_->Read(NodeId));
}

std::string TOpcUaDataModul::LesNodeString(const ua::NodeId& NodeId) {
  ua::Variant Verdi = client_->Read(NodeId);
  // A String (a file chunk among them) is its own text: it is handed on without a copy.
  if (std::string* Tekst = Verdi.As<std::string>()) return std::move(*Tekst);
  return FromUaVariant(Verdi).AsString();
}

// A Null or Empty value reads as 0; anything else is converted to varInteger and narrowed to int,
// so a non-numeric value fails inside VarAsType.
int TOpcUaDataModul::LesNodeInteger(const ua::NodeId& NodeId) {
  const TVariant v = LesNodeVariant(NodeId);
  if (v.IsNull() || v.IsEmpty()) return 0;
  return static_cast<int>(VarAsType(v, varInteger).AsInt());
}

TOpcUaDataModul::TDateTime TOpcUaDataModul::LesNodeDateTime(const ua::NodeId& NodeId) {
  return VarAsType(LesNodeVariant(NodeId), varDate).AsDate();
}

// With AutoUpdate on, the value reaches the server at once and a refusal throws here. With it off,
// the value only joins writeQueue_, keeping call order, until Update or SendQueue sends the whole
// queue.
void TOpcUaDataModul::SkrivVerdi(const ua::NodeId& NodeId, ua::Variant NodeValue) {
  if (AutoUpdate) {
    client_->Write(NodeId, std::move(NodeValue));
  } else {
    writeQueue_.push_back(OpcUaWriteItem{NodeId, std::move(NodeValue)});
  }
}

void TOpcUaDataModul::SkrivNodeString(const ua::NodeId& NodeId, std::string_view Verdi) {
  // The one copy of the text is the value sent (a String, as ToUaVariant makes of varString).
  std::string Tekst(Verdi);
  // The conversion runs in place on the single copy made above, so no second buffer is allocated.
  verkbro::ThroughAnsiInPlace(Tekst);
  SkrivVerdi(NodeId, ua::Variant(std::move(Tekst)));
}

void TOpcUaDataModul::SkrivNodeInteger(const ua::NodeId& NodeId, int Verdi) {
  // The explicit int32 cast fixes the TVariant type, so the server gets a 32-bit integer on every
  // platform.
  SkrivVerdi(NodeId, ToUaVariant(TVariant(static_cast<std::int32_t>(Verdi))));
}

void TOpcUaDataModul::SkrivNodeReal(const ua::NodeId& NodeId, double Verdi) {
  SkrivVerdi(NodeId, ToUaVariant(TVariant(Verdi)));
}

void TOpcUaDataModul::SkrivNodeDateTime(const ua::NodeId& NodeId, TDateTime Verdi) {
  SkrivVerdi(NodeId, ToUaVariant(TVariant(Verdi)));
}

void TOpcUaDataModul::SkrivNodeBoolean(const ua::NodeId& NodeId, bool Verdi) {
  SkrivVerdi(NodeId, ToUaVariant(TVariant(Verdi)));
}

// --- Reads -----------------------------------------------------------------------------------------

std::string TOpcUaDataModul::LesString(int NodeNo) {
  Action = "LesString " + VariabelnavnNr(NodeNo);
  return LesNodeString(NodeAt(NodeNo));
}

std::string TOpcUaDataModul::LesString(const std::string& NodeName) {
  Action = "LesString " + Variabelnavn(NodeName);
  return LesNodeString(NodeIdFromName(NodeName));
}

// This returns the first non-empty read, or the last read, which may be empty, once the tries run
// out. For example, SekundTimeout 2 gives 8 reads with 7 pauses between them, about 1.75 s. The
// name is resolved again on each try.
std::string TOpcUaDataModul::LesString(const std::string& NodeName, int SekundTimeout) {
  Action = "LesStringTimeout " + Variabelnavn(NodeName);
  long long tries = TimedReadCount(SekundTimeout);
  for (;;) {
    std::string text = LesNodeString(NodeIdFromName(NodeName));
    --tries;
    if (!text.empty() || tries <= 0) return text;
    clock_->Sleep(kTimedReadPause);
  }
}

// Unlike the by-name overload, the node is resolved once and the pause comes before every read,
// the first one included. So SekundTimeout 2 gives 8 pauses and 8 reads, about 2 s, and even a
// timeout of 0 waits 250 ms.
std::string TOpcUaDataModul::LesString(int NodeNo, int SekundTimeout) {
  Action = "LesStringTimeout " + VariabelnavnNr(NodeNo);
  const ua::NodeId node = NodeAt(NodeNo);
  long long tries = TimedReadCount(SekundTimeout);
  for (;;) {
    clock_->Sleep(kTimedReadPause);
    std::string text = LesNodeString(node);
    --tries;
    if (!text.empty() || tries <= 0) return text;
  }
}

int TOpcUaDataModul::LesInteger(int NodeNo) {
  Action = "LesInteger " + VariabelnavnNr(NodeNo);
  return LesNodeInteger(NodeAt(NodeNo));
}

int TOpcUaDataModul::LesInteger(const std::string& NodeName) {
  Action = "LesInteger " + Variabelnavn(NodeName);
  return LesNodeInteger(NodeIdFromName(NodeName));
}

TOpcUaDataModul::TDateTime TOpcUaDataModul::LesDateTime(const std::string& NodeName) {
  Action = "LesDateTime " + Variabelnavn(NodeName);
  return LesNodeDateTime(NodeIdFromName(NodeName));
}

TVariant TOpcUaDataModul::LesVariant(const std::string& NodeName) {
  Action = "LesVariant " + Variabelnavn(NodeName);
  return LesNodeVariant(NodeIdFromName(NodeName));
}

TVariant TOpcUaDataModul::LesVariant(int NodeNo) {
  Action = "LesVariant " + std::to_string(NodeNo);
  // The cache filled by LesVariabler is used only when BrukInnlesteVariabler is set and NodeNo
  // lies inside it. Any other number falls through to a live read.
  if (BrukInnlesteVariabler && NodeNo >= 0 && static_cast<std::size_t>(NodeNo) < innlesteVariabler_.size())
    return innlesteVariabler_[static_cast<std::size_t>(NodeNo)];
  return LesNodeVariant(NodeAt(NodeNo));
}

// The new values are gathered in a local vector and swap in only at the end, so if ReadValues
// throws, the previous cache stays intact. With no nodes, the cache becomes empty without a server
// call.
void TOpcUaDataModul::LesVariabler() {
  Action = "Leser " + std::to_string(nodeIds_.size()) + " variabler";
  std::vector<TVariant> values;
  if (!nodeIds_.empty()) {
    for (const ua::Variant& v : client_->ReadValues(nodeIds_)) values.push_back(FromUaVariant(v));
  }
  innlesteVariabler_ = std::move(values);
}

TVariant TOpcUaDataModul::VariantTabell(int NodeNo) {
  Action = "VariantTabell " + VariabelnavnNr(NodeNo);
  // This reads only the cache and never the server. A number outside it, for example 5 when 3
  // values were read, throws std::out_of_range, and that message names both counts.
  if (NodeNo < 0 || static_cast<std::size_t>(NodeNo) >= innlesteVariabler_.size())
    throw std::out_of_range("Node number " + std::to_string(NodeNo) + " is outside the read cache (" +
                            std::to_string(innlesteVariabler_.size()) + " values)");
  return innlesteVariabler_[static_cast<std::size_t>(NodeNo)];
}

int TOpcUaDataModul::VariantAntall() {
  Action = "VariantAntall";
  return static_cast<int>(innlesteVariabler_.size());
}

TVarType TOpcUaDataModul::NodeType(const std::string& NodeName) {
  Action = "NodeType " + Variabelnavn(NodeName);
  return LesNodeVariant(NodeIdFromName(NodeName)).VarType();
}

// --- Writes ----------------------------------------------------------------------------------------

void TOpcUaDataModul::SkrivString(int NodeNo, const std::string& Verdi) {
  Action = "SkrivString " + VariabelnavnNr(NodeNo);
  SkrivNodeString(NodeAt(NodeNo), Verdi);
}

void TOpcUaDataModul::SkrivString(const std::string& NodeName, const std::string& Verdi) {
  Action = "SkrivString " + Variabelnavn(NodeName);
  SkrivNodeString(NodeIdFromName(NodeName), Verdi);
}

void TOpcUaDataModul::SkrivInteger(int NodeNo, int Verdi) {
  Action = "SkrivInteger " + VariabelnavnNr(NodeNo);
  SkrivNodeInteger(NodeAt(NodeNo), Verdi);
}

void TOpcUaDataModul::SkrivInteger(const std::string& NodeName, int Verdi) {
  Action = "SkrivInteger " + Variabelnavn(NodeName);
  SkrivNodeInteger(NodeIdFromName(NodeName), Verdi);
}

void TOpcUaDataModul::SkrivReal(int NodeNo, double Verdi) {
  Action = "SkrivReal " + VariabelnavnNr(NodeNo);
  SkrivNodeReal(NodeAt(NodeNo), Verdi);
}

void TOpcUaDataModul::SkrivReal(const std::string& NodeName, double Verdi) {
  Action = "SkrivReal " + Variabelnavn(NodeName);
  SkrivNodeReal(NodeIdFromName(NodeName), Verdi);
}

void TOpcUaDataModul::SkrivDateTime(int NodeNo, TDateTime Verdi) {
  Action = "SkrivDateTime " + VariabelnavnNr(NodeNo);
  SkrivNodeDateTime(NodeAt(NodeNo), Verdi);
}

void TOpcUaDataModul::SkrivDateTime(const std::string& NodeName, TDateTime Verdi) {
  Action = "SkrivDateTime " + Variabelnavn(NodeName);
  SkrivNodeDateTime(NodeIdFromName(NodeName), Verdi);
}

void TOpcUaDataModul::SkrivBoolean(int NodeNo, bool Verdi) {
  Action = "SkrivBoolean " + VariabelnavnNr(NodeNo);
  SkrivNodeBoolean(NodeAt(NodeNo), Verdi);
}

void TOpcUaDataModul::SkrivBoolean(const std::string& NodeName, bool Verdi) {
  Action = "SkrivBoolean " + Variabelnavn(NodeName);
  SkrivNodeBoolean(NodeIdFromName(NodeName), Verdi);
}

void TOpcUaDataModul::SkrivVariant(int NodeNo, const TVariant& Verdi) {
  Action = "SkrivVariant " + VariabelnavnNr(NodeNo);
  SkrivVerdi(NodeAt(NodeNo), ToUaVariant(Verdi));
}

void TOpcUaDataModul::SkrivVariant(int NodeNo, const TVariant& Verdi, TVarType VType) {
  Action = "SkrivVariant " + VariabelnavnNr(NodeNo);
  const ua::NodeId& node = NodeAt(NodeNo);
  SkrivVerdi(node, ToUaVariant(VarAsType(Verdi, VType)));
}

void TOpcUaDataModul::SkrivVariant(const std::string& NodeName, const TVariant& Verdi) {
  Action = "SkrivVariant " + Variabelnavn(NodeName);
  SkrivVerdi(NodeIdFromName(NodeName), ToUaVariant(Verdi));
}

void TOpcUaDataModul::SkrivVariant(const std::string& NodeName, const TVariant& Verdi, TVarType VType) {
  Action = "SkrivVariant " + Variabelnavn(NodeName);
  SkrivVerdi(NodeIdFromName(NodeName), ToUaVariant(VarAsType(Verdi, VType)));
}

std::string OpcUaRefusedWrite::Text() const {
  // This borrows ua::Error's formatting so that a refused write reads like any other client error,
  // with its status and "Write <node>".
  return ua::Error(status, "Write " + ua::ToString(node)).what();
}

std::vector<OpcUaRefusedWrite> TOpcUaDataModul::SendQueue() {
  // When AutoUpdate is on, SkrivVerdi never queues, so there is nothing to send and an empty list
  // means nothing was refused.
  if (AutoUpdate || writeQueue_.empty()) return {};
  Action = "Skrive " + std::to_string(writeQueue_.size()) + " variabler";
  std::vector<ua::StatusCode> statuses;
  try {
    client_->WriteValues(writeQueue_, statuses);
  } catch (...) {
    // A call that raises got no answer: its items and those after it are not known to be applied
    // and stay queued. The items of the calls answered before it were applied (or refused, which
    // they would be again) and leave the queue; the failure of the call is what is reported.
    const std::size_t answered = std::min(statuses.size(), writeQueue_.size());
    writeQueue_.erase(writeQueue_.begin(), writeQueue_.begin() + static_cast<std::ptrdiff_t>(answered));
    throw;
  }
  // The server answered: what it accepted is applied and what it refused would only be refused
  // again, so nothing of this queue is ever sent twice.
  std::vector<OpcUaWriteItem> sent = std::move(writeQueue_);
  // Clearing after the move leaves the queue in a defined empty state for the next queued write.
  writeQueue_.clear();
  std::vector<OpcUaRefusedWrite> refused;
  for (std::size_t i = 0; i < sent.size(); ++i) {
    const ua::StatusCode status =
        i < statuses.size() ? statuses[i] : ua::StatusCode(ua::status::BadUnknownResponse);
    // The index is the item's position in the sent queue, so a caller can match it to the order in
    // which it queued the writes.
    if (status.IsBad()) refused.push_back(OpcUaRefusedWrite{i, std::move(sent[i].node), status});
  }
  return refused;
}

ua::Error RefusedWritesError(const std::vector<OpcUaRefusedWrite>& Refused) {
  std::string text;
  // The refused writes are joined with "; " into one message.
  for (const OpcUaRefusedWrite& item : Refused) text += (text.empty() ? "" : "; ") + item.Text();
  // The error carries the first refused item's status, or a default status when the list is empty.
  return ua::Error::WithText(Refused.empty() ? ua::StatusCode() : Refused.front().status, text);
}

void TOpcUaDataModul::Update() {
  const std::vector<OpcUaRefusedWrite> refused = SendQueue();
  // Only refused items throw here; a call that got no answer already threw from SendQueue with the
  // unanswered items still queued.
  if (!refused.empty()) throw RefusedWritesError(refused);
}
