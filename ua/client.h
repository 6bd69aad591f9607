// The OPC UA client the access layer uses: one connection (secure channel + session) to one
// server endpoint, and the attribute services on it: Read of Value attributes (one node, a batch,
// the server's NamespaceArray) and Write of Value attributes (one node, a batch).
//
// Connect is one attempt bounded by the connect time-out (10 s): TCP, Hello, OpenSecureChannel,
// GetEndpoints, CreateSession, ActivateSession. It throws ua::Error with a readable text on
// failure; the caller makes the retries. Every service call is bounded by the operation time-out
// (60 s). A call while not connected, or after the connection broke, fails at once with
// BadNotConnected or the status of the break, never after the time-out. Nothing is resent.
//
// Memory: the first Client fixes glibc's mmap threshold (memory_tuning.h), so the buffers of a
// multi-megabyte message go back to the system once the call is done.
//
// Threading: all members are safe to call from any thread. Connect and Disconnect serialise with
// each other; service calls run concurrently on the shared connection. Events are reported on
// the thread where they happen (the caller's or the channel's reader thread); the listener must
// not block and must not call back into the client.
#pragma once

#include <openssl/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ua/secure_channel.h"
#include "ua/service_messages.h"
#include "ua/session.h"

namespace ua {

struct ClientConfig {
  std::string endpointUrl;              // "opc.tcp://host:port[/path]"
  ApplicationDescription application;   // ApplicationUri, ProductUri, ApplicationName
  std::string sessionName;
  UserIdentity identity;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  ByteString clientCertificate;         // DER; may stay empty for security mode None
  // Sign / SignAndEncrypt (policy Basic256Sha256) also need the certificate's private key and the
  // PKI root whose "certs" decide which server certificates are trusted (see ua/trust_store.h).
  std::shared_ptr<EVP_PKEY> clientKey;
  std::string pkiRoot;
  uint32_t tokenLifetimeMs = 3'600'000;  // requested secure channel token lifetime, renewed at ~75 %
  std::chrono::milliseconds connectTimeout{10'000};
  std::chrono::milliseconds operationTimeout{60'000};
  double sessionTimeoutMs = 360'000;
  std::string locale = "en";
  TransportLimits limits;
  size_t maxNodesPerCall = 10'000;       // larger batches are split into several calls
  // Receives one line per state change of channel and session ("Channel Open", "Session
  // Activated", "Channel Faulted: <reason>").
  std::function<void(const std::string& event)> eventListener;
};

struct WriteItem {
  NodeId nodeId;
  Variant value;
};

class Client {
 public:
  explicit Client(ClientConfig config);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // One connect attempt (disconnecting first when connected). Throws ua::Error on failure, e.g.
  // "Connection to 127.0.0.1:4841 failed: Connection refused (BadConnectionRejected (0x80AC0000))"
  // or "ActivateSession as Administrator: BadUserAccessDenied (0x801F0000)".
  void Connect();
  // Closes session and channel. Never throws; a no-op when not connected.
  void Disconnect();
  // True while the channel is open and the session activated.
  bool Connected() const;

  // The Value of one node. Throws ua::Error when the call fails or the value's status is Bad:
  // "Read ns=2;s=X: BadNodeIdUnknown (0x80340000)".
  DataValue Read(const NodeId& node);
  // The Values of many nodes, in order, each with its own status (Bad statuses do not throw).
  std::vector<DataValue> ReadValues(const std::vector<NodeId>& nodes);
  // The server's namespace table (ns=0;i=2255), index = namespace index.
  std::vector<std::string> ReadNamespaceArray();

  // Writes one Value. Throws ua::Error when the call fails or the server answers Bad:
  // "Write ns=2;s=X: BadTypeMismatch (0x80740000)".
  void Write(const NodeId& node, const Variant& value);
  // Writes many Values; returns each write's status, in order (Bad statuses do not throw).
  std::vector<StatusCode> WriteValues(const std::vector<WriteItem>& items);

  // The endpoint the connection uses (valid while connected).
  EndpointDescription endpoint() const;
  const ClientConfig& config() const { return config_; }

 private:
  struct Link {
    std::shared_ptr<SecureChannel> channel;
    std::unique_ptr<Session> session;
    EndpointDescription endpoint;
  };

  std::shared_ptr<Link> CurrentLink() const;  // throws when not connected
  Deadline CallDeadline() const { return SteadyClock::now() + config_.operationTimeout; }
  void Report(const std::string& event) const;
  static void CloseLink(Link& link);

  const ClientConfig config_;
  std::mutex connectMutex_;
  mutable std::mutex linkMutex_;
  std::shared_ptr<Link> link_;
};

}  // namespace ua
