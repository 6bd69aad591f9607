/*
 * Implements OpcUaSession over one ua::Client held in client_. Connect configures and connects a
 * fresh client and only then stores it. Every read, write and subscription goes through Client(),
 * which throws BadNotConnected while client_ is empty. Values come back as ua::Variant; a missing
 * value, and in ReadValues also a bad status, becomes an empty ua::Variant.
 */
#include "opcua/UaClientSession.h"

#include "platform/stop_request.h"
#include "ua/client.h"
#include "ua/error.h"

UaClientSession::UaClientSession() = default;

UaClientSession::~UaClientSession() {
  Disconnect();
}

void UaClientSession::Connect(const OpcUaConnectSettings& s) {
  // Dropping the old client first means each Connect starts afresh; if the new attempt throws,
  // client_ stays empty and Connected() reports false.
  Disconnect();
  ua::ClientConfig config;
  config.endpointUrl = s.endpointUrl;
  config.application.applicationUri = s.applicationUri;
  config.application.productUri = s.productUri;
  config.application.applicationName.text = s.applicationName;
  config.application.applicationType = ua::ApplicationType::Client;
  config.sessionName = s.sessionName;
  config.identity = ua::UserIdentity::UserName(s.userName, s.password);
  // Security "1": sign and encrypt; the client pairs that mode with Basic256Sha256 only.
  config.securityMode =
      s.signAndEncrypt ? ua::MessageSecurityMode::SignAndEncrypt : ua::MessageSecurityMode::None;
  config.clientCertificate.bytes.assign(s.certificateDer.begin(), s.certificateDer.end());
  config.clientKey = s.certificateKey;
  config.pkiRoot = s.pkiRoot;
  // The requested session timeout is 360 000 ms (six minutes); the operation timeout is one
  // minute.
  config.sessionTimeoutMs = 360'000;
  config.operationTimeout = std::chrono::milliseconds(60'000);
  config.locale = "en";
  config.maxNodesPerCall = 10'000;
  // A stop of the service ends an attempt that still waits for the server.
  config.connectCancelled = [] { return verkbro::StopRequested(); };
  // The client is moved into client_ only after its Connect returns. When Connect throws, the
  // local unique_ptr destroys the client and the error passes to the caller.
  auto client = std::make_unique<ua::Client>(std::move(config));
  client->Connect();
  client_ = std::move(client);
}

void UaClientSession::Disconnect() noexcept {
  // A second call finds client_ empty and returns at once, so Connect and the destructor can call
  // it unconditionally.
  if (!client_) return;
  try {
    client_->Disconnect();
  } catch (...) {
    // Disconnect never throws; nothing to report if it did.
  }
  // The client is dropped even when its Disconnect threw, so no half-closed client is kept.
  client_.reset();
}

bool UaClientSession::Connected() const {
  return client_ && client_->Connected();
}

ua::Client& UaClientSession::Client() const {
  if (!client_) throw ua::Error(ua::status::BadNotConnected, "Not connected");
  return *client_;
}

std::vector<std::string> UaClientSession::ReadNamespaceArray() {
  return Client().ReadNamespaceArray();
}

ua::Variant UaClientSession::Read(const ua::NodeId& node) {
  ua::DataValue value = Client().Read(node);
  // Only the presence of a value is checked here, not its status, unlike ReadValues.
  return value.value ? std::move(*value.value) : ua::Variant();
}

std::vector<ua::Variant> UaClientSession::ReadValues(const std::vector<ua::NodeId>& nodes) {
  std::vector<ua::Variant> out;
  for (auto& dv : Client().ReadValues(nodes)) {
    // Each DataValue gives one entry in the same order, so positions line up with what the client
    // returned.
    out.push_back(dv.value && !dv.Status().IsBad() ? std::move(*dv.value) : ua::Variant());
  }
  return out;
}

void UaClientSession::Write(const ua::NodeId& node, ua::Variant value) {
  Client().Write(node, std::move(value));
}

void UaClientSession::WriteValues(const std::vector<OpcUaWriteItem>& items,
                                  std::vector<ua::StatusCode>& statuses) {
  std::vector<ua::WriteItem> request;
  request.reserve(items.size());
  for (const OpcUaWriteItem& item : items) request.push_back({item.node, item.value});
  Client().WriteValues(request, statuses);
}

void UaClientSession::Subscribe(const std::vector<OpcUaMonitoredItem>& items, DataChangeCallback callback) {
  std::vector<ua::NodeId> nodes;
  nodes.reserve(items.size());
  for (const auto& item : items) nodes.push_back(item.nodeId);
  // The subscription keeps the client's defaults (1000 ms, lifetime 60, keep-alive 10, no limit,
  // priority 0, enabled); each item samples every 500 ms with a queue of 10. Items the server
  // refuses are simply not monitored.
  ua::MonitoringSettings monitoring;
  monitoring.samplingIntervalMs = 500;
  monitoring.queueSize = 10;
  // The callback is moved into the lambda; a notification without a value reaches it as an empty
  // ua::Variant.
  Client().Subscribe(
      nodes,
      [callback = std::move(callback)](const ua::NodeId& node, const ua::DataValue& value) {
        callback(node, value.value ? *value.value : ua::Variant());
      },
      ua::SubscriptionSettings{}, monitoring);
}
