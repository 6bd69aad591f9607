// UaClientSession: the access layer's session over our OPC UA client (ua/client.h). Each connect
// attempt configures a new client from the settings (endpoint, application description, session
// name, user-name token, security mode and certificate) and makes one attempt; the client's
// ua::Error passes through unchanged.
//
// Threading: called from the owner's thread only; the data-change callback runs on the client's
// I/O thread (see OpcUaSession).
#pragma once

#include <memory>
#include <mutex>

#include "opcua/OpcUaSession.h"

namespace ua {
class Client;
}

class UaClientSession final : public OpcUaSession {
 public:
  UaClientSession();
  ~UaClientSession() override;

  void Connect(const OpcUaConnectSettings& settings) override;
  void Disconnect() noexcept override;
  bool Connected() const override;
  std::vector<std::string> ReadNamespaceArray() override;
  ua::Variant Read(const ua::NodeId& node) override;
  std::vector<ua::Variant> ReadValues(const std::vector<ua::NodeId>& nodes) override;
  void Write(const ua::NodeId& node, ua::Variant value) override;
  void WriteValues(const std::vector<OpcUaWriteItem>& items, std::vector<ua::StatusCode>& statuses) override;
  void Subscribe(const std::vector<OpcUaMonitoredItem>& items, DataChangeCallback callback) override;

 private:
  // The connected client; throws BadNotConnected when there is none.
  ua::Client& Client() const;

  std::unique_ptr<ua::Client> client_;
};
