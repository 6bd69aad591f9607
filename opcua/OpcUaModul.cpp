// The session part of TOpcUaDataModul: Init, Avslutt, names and prefixes, data changes. The reads,
// writes, write queue and read cache are in OpcUaModulValues.cpp.
#include "opcua/OpcUaModul.h"

#include <exception>
#include <stdexcept>

#include "opcua/UaClientSession.h"
#include "opcua/UaValues.h"
#include "platform/clock.h"
#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "platform/stop_request.h"
#include "service/Util.h"
#include "ua/certificate.h"
#include "ua/node_id_text.h"

namespace {

// The message of the exception being handled.
std::string CurrentMessage() {
  try {
    throw;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "Unknown exception";
  }
}

bool IsDecimal(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

TOpcUaEnvironment Completed(TOpcUaEnvironment env) {
  if (env.Clock == nullptr) env.Clock = &verkbro::DefaultClock();
  if (!env.NewSession) env.NewSession = [] { return std::make_unique<UaClientSession>(); };
  return env;
}

// Everything up to and including the first "." cut off, when there is one.
void CutFirstPart(std::string& name) {
  const auto dot = name.find('.');
  if (dot != std::string::npos) name.erase(0, dot + 1);
}

}  // namespace

void AddStr(char Ch, const std::string& Add, std::string& Result) {
  if (Result.empty()) {
    Result = Add;
  } else {
    Result += Ch;
    Result += Add;
  }
}

TOpcUaDataModul::TOpcUaDataModul(TOpcUaEnvironment Env) : Action("Created"), varPrefix_("Not connected") {
  const TOpcUaEnvironment env = Completed(std::move(Env));
  loop_ = env.Loop;
  clock_ = env.Clock;
  client_ = env.NewSession();
}

TOpcUaDataModul::~TOpcUaDataModul() {
  StopDelivery();
}

void TOpcUaDataModul::StopDelivery() noexcept {
  // The session's thread first, so nothing is posted after the queue is cleared.
  if (client_) client_->Disconnect();
  if (loop_ != nullptr) loop_->DropTasksFor(this);
}

bool TOpcUaDataModul::Init(TDataChange ADataChange, int MaskNo, const std::string& Device,
                           const std::string& SubscribeVars, const std::string& PersistentVars,
                           ReserveringsType Reservering, std::string& ErrorMsg) {
  Avslutt();
  Action = "Init";
  bool result = false;
  ErrorMsg.clear();
  AutoUpdate = true;
  BrukInnlesteVariabler = false;
  DataChange = std::move(ADataChange);
  displayPrefix_.clear();
  nodeIds_.clear();
  try {
    const OpcUaSettings settings = ReadOpcUaSettings(MaskNo, Device);

    Action = "Connect prepare";
    ua::ApplicationCertificate certificate = ua::LoadOrCreateCertificate(
        verkbro::HostPath(kOpcUaPkiRoot),
        ua::CertificateIdentity{settings.ApplicationUri(), settings.ApplicationName(), kOpcUaOrganisation});
    OpcUaConnectSettings connect;
    connect.endpointUrl = settings.URI;
    connect.applicationUri = settings.ApplicationUri();
    connect.productUri = settings.ProductUri();
    connect.applicationName = settings.ApplicationName();
    connect.userName = settings.UserName;
    connect.password = settings.Password;
    connect.signAndEncrypt = settings.Security;
    connect.certificateDer = certificate.der;
    connect.certificateKey = std::shared_ptr<EVP_PKEY>(std::move(certificate.key));
    connect.pkiRoot = verkbro::HostPath(kOpcUaPkiRoot);
    sessionName_ = settings.SessionName(clock_->Now());
    connect.sessionName = sessionName_;
    Action = "Connect " + sessionName_;

    // Four attempts, 500, 1000 and 1500 ms apart; the last attempt's exception ends Init. A stop
    // of the service ends the attempts early: it must not wait for all four.
    for (int attempt = 1;; ++attempt) {
      if (verkbro::StopRequested()) throw std::runtime_error("Service stoppes");
      try {
        client_->Connect(connect);
        break;
      } catch (...) {
        if (attempt == 4) throw;
      }
      if (attempt == 1) Action = "Connect retry " + sessionName_;
      verkbro::SleepUnlessStopRequested(*clock_, std::chrono::milliseconds(500 * attempt));
    }
    Action = "Connected";

    try {
      AfterConnect(settings, SubscribeVars, PersistentVars, Reservering, ErrorMsg);
    } catch (...) {
      const std::string message = CurrentMessage();
      StopDelivery();  // also drops what the failed session's subscription already posted
      Action = "After connect";
      ErrorMsg = "OpcUa server, " + Action + ": " + message;
    }

    result = client_->Connected();
    if (result) Action = "Init complete";
  } catch (...) {
    ErrorMsg = "OpcUa server, " + Action + ": " + CurrentMessage();
    result = false;
  }
  return result;
}

void TOpcUaDataModul::AfterConnect(const OpcUaSettings& Settings, std::string SubscribeVars,
                                   std::string PersistentVars, ReserveringsType Reservering,
                                   std::string& ErrorMsg) {
  // Namespace: "?" lists the server's table only; empty takes its last index; a text that is not a
  // number selects the first entry with that URI (any letter case) or stays as it is.
  const std::vector<std::string> table = client_->ReadNamespaceArray();
  std::string ns = Settings.Namespace;
  if (ns == "?") WriteNamespaceTable(Settings, table);
  if (ns.empty()) ns = std::to_string(static_cast<long long>(table.size()) - 1);
  if (!IsDecimal(ns)) {
    for (std::size_t i = 0; i < table.size(); ++i) {
      if (verkbro::SameTextIgnoreCase(ns, table[i])) {
        ns = std::to_string(i);
        break;
      }
    }
  }
  WriteNamespaceTable(Settings, table);
  rootPrefix_ = "ns=" + ns + ";s=";
  varPrefix_ = rootPrefix_ + Settings.DevicePrefix;
  mainPrefix_ = varPrefix_;

  // Without a callback nothing is subscribed: the names keep their positions as persistent ones.
  if (!SubscribeVars.empty() && !DataChange) {
    PersistentVars = SubscribeVars + "," + PersistentVars;
    SubscribeVars.clear();
  }

  if (!SubscribeVars.empty()) {
    Action = "Subscription";
    std::vector<OpcUaMonitoredItem> items;
    while (!SubscribeVars.empty()) {
      const std::string name = Neste(',', SubscribeVars);
      nodeIds_.push_back(NodeIdFromName(name));
      if (nodeIds_.back().IsNull()) {
        AddStr('/', "Ugyldig variabel : " + name, ErrorMsg);
      } else {
        items.push_back(OpcUaMonitoredItem{nodeIds_.back()});
      }
    }
    client_->Subscribe(
        items, [this](const ua::NodeId& node, const ua::Variant& value) { PostDataChange(node, value); });
  }

  while (!PersistentVars.empty()) {
    Action = "Persistent nodes";
    nodeIds_.push_back(NodeIdFromName(Neste(',', PersistentVars)));
  }

  Action = "ReservedBy";
  reserved_ = false;
  reservedBySt_.clear();
  if (Reservering != IngenReservasjon) {
    reservedByNode_ = NodeIdFromName("ReservedBy");
    try {
      if (Reservering == BrukReservasjon) {
        LesNodeString(reservedByNode_);
        reservedBySt_ = sessionName_;
      } else {
        client_->Write(reservedByNode_, ua::Variant(std::string()));
      }
    } catch (...) {
      // The probe and the reset are best effort: without them the reservation stays off.
    }
  }
}

void TOpcUaDataModul::Avslutt() {
  try {
    Frigi();
  } catch (...) {
    // Releasing is best effort; the disconnect below goes on.
  }
  Action = "Disconnect";
  varPrefix_ = "Disconnected";
  StopDelivery();
}

// Frigi and the other reservation and transfer operations: opcua/OpcUaModulTransfer.cpp.

bool TOpcUaDataModul::Connected() const {
  return client_ && client_->Connected();
}

std::string TOpcUaDataModul::DebugInfo() const {
  return "Action=" + Action + ", VarPrefix=" + varPrefix_;
}

// --- Names -----------------------------------------------------------------------------------------

void TOpcUaDataModul::SetPrefix(std::string Prefix) {
  if (!Prefix.empty() && Prefix.back() != '.') Prefix += '.';
  varPrefix_ = mainPrefix_ + Prefix;
  displayPrefix_ = Prefix;
}

void TOpcUaDataModul::SetMainPrefix(std::string Prefix) {
  if (!Prefix.empty() && Prefix.back() != '.') Prefix += '.';
  varPrefix_ = rootPrefix_ + Prefix;
  displayPrefix_ = Prefix;
}

void TOpcUaDataModul::ResetPrefix() {
  varPrefix_ = mainPrefix_;
  displayPrefix_.clear();
}

std::string TOpcUaDataModul::Nodenavn(const std::string& NodeName) const {
  if (!NodeName.empty() && NodeName[0] == '.') return rootPrefix_ + NodeName.substr(1);
  return varPrefix_ + NodeName;
}

std::string TOpcUaDataModul::Variabelnavn(const std::string& NodeName) const {
  if (!NodeName.empty() && NodeName[0] == '.') return NodeName.substr(1);
  return displayPrefix_ + NodeName;
}

std::string TOpcUaDataModul::VariabelnavnNr(int /*NodeNo*/) const {
  return std::string();
}

ua::NodeId TOpcUaDataModul::NodeIdFromName(const std::string& NodeName) const {
  return ua::ParseNodeId(Nodenavn(NodeName));
}

const ua::NodeId& TOpcUaDataModul::NodeAt(int NodeNo) const {
  if (NodeNo < 0 || static_cast<std::size_t>(NodeNo) >= nodeIds_.size())
    throw std::out_of_range("Node number " + std::to_string(NodeNo) + " is outside the node table (" +
                            std::to_string(nodeIds_.size()) + " nodes)");
  return nodeIds_[static_cast<std::size_t>(NodeNo)];
}

// --- Data changes ----------------------------------------------------------------------------------

void TOpcUaDataModul::PostDataChange(const ua::NodeId& Node, const ua::Variant& Value) {
  if (loop_ == nullptr) return;
  loop_->Post([this, Node, Value] { OnDataChange(Node, Value); }, this);
}

void TOpcUaDataModul::OnDataChange(const ua::NodeId& Node, const ua::Variant& Value) {
  // The short name: below the session's own device prefix the name as subscribed
  // ("ns=2;s=Plant.Cell7.Maskin.Sub.Var" with that prefix gives "Sub.Var", whatever dots the
  // prefix has); any other node loses everything up to its first dot twice ("ns=2;s=Channel1.Tag"
  // gives "Tag").
  std::string name;
  try {
    name = ua::ToString(Node);
    const bool ownDevice = mainPrefix_.size() > rootPrefix_.size() && name.size() > mainPrefix_.size() &&
                           name.compare(0, mainPrefix_.size(), mainPrefix_) == 0;
    if (ownDevice) {
      name.erase(0, mainPrefix_.size());
    } else {
      CutFirstPart(name);
      CutFirstPart(name);
    }
  } catch (...) {
    name = CurrentMessage();
  }
  // A copy, so an owner that re-initialises or releases this object from inside its callback
  // does not destroy the function while it runs.
  const TDataChange callback = DataChange;
  if (!callback) return;
  try {
    callback(name, UaValueText(Value));
  } catch (...) {
    // A failing callback loses its exception; later data changes are still delivered.
  }
}
