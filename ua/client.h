// The OPC UA client the access layer uses: one connection (secure channel + session) to one
// server endpoint, and the attribute services on it: Read of Value attributes (one node, a batch,
// the server's NamespaceArray) and Write of Value attributes (one node, a batch); subscriptions
// whose data changes reach a callback.
//
// Connect is one attempt bounded by the connect time-out (10 s): TCP, Hello, OpenSecureChannel,
// GetEndpoints, CreateSession, ActivateSession. It throws ua::Error with a readable text on
// failure; the caller makes the retries. Every service call is bounded by the operation time-out
// (60 s). A call while not connected, or after the connection broke, fails at once with
// BadNotConnected or the status of the break, never after the time-out. Nothing is resent.
//
// Once connected, the client keeps itself connected on its own I/O thread: it keeps Publish
// requests outstanding (two per subscription), acknowledges what arrived, keeps a session without
// subscriptions alive with a periodic read of the server's current time, and after a lost
// connection or a server restart makes a new channel and session (taking over the old session
// where the server still has it) and creates the subscriptions again. Calls made meanwhile fail at
// once; Connected() tells the state. Disconnect stops all of this.
//
// Data changes are delivered in order, each once, on the client's delivery thread: the callback
// hands them to its owner's loop and returns; it must not call into the client or wait for a
// thread that may be in Disconnect.
//
// Threading: all members are safe to call from any thread. Connect and Disconnect serialise with
// each other; service calls run concurrently on the shared connection. Events are reported on
// the thread where they happen (the caller's or the channel's reader thread); the listener must
// not block and must not call back into the client.
#pragma once

#include <openssl/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "ua/secure_channel.h"
#include "ua/service_messages.h"
#include "ua/session.h"
#include "ua/subscription_set.h"

namespace ua {

struct ClientConfig {
  std::string endpointUrl;             // "opc.tcp://host:port[/path]"
  ApplicationDescription application;  // ApplicationUri, ProductUri, ApplicationName
  std::string sessionName;
  UserIdentity identity;
  MessageSecurityMode securityMode = MessageSecurityMode::None;
  ByteString clientCertificate;  // DER; may stay empty for security mode None
  // Sign / SignAndEncrypt (policy Basic256Sha256) also need the certificate's private key and the
  // PKI root whose "certs" decide which server certificates are trusted (see ua/trust_store.h).
  std::shared_ptr<EVP_PKEY> clientKey;
  std::string pkiRoot;
  uint32_t tokenLifetimeMs = 3'600'000;  // requested secure channel token lifetime, renewed at ~75 %
  std::chrono::milliseconds connectTimeout{10'000};
  // Asked while a connect (or reconnect) opens the socket and waits for the server's Acknowledge, at
  // least every 250 ms; true ends that attempt at once with BadShutdown (the application stops).
  std::function<bool()> connectCancelled;
  std::chrono::milliseconds operationTimeout{60'000};
  double sessionTimeoutMs = 360'000;
  std::string locale = "en";
  TransportLimits limits;
  size_t maxNodesPerCall = 10'000;  // larger batches are split into several calls
  bool autoReconnect = true;        // after the first successful Connect
  std::chrono::milliseconds reconnectInterval{1000};
  // Period of the keep-alive read of a session without subscriptions; 0: a third of the revised
  // session time-out, at most 30 s.
  std::chrono::milliseconds keepAliveInterval{0};
  size_t publishRequestsPerSubscription = 2;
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
  void Write(const NodeId& node, Variant value);
  // Writes many Values; returns each write's status, in order (Bad statuses do not throw).
  std::vector<StatusCode> WriteValues(const std::vector<WriteItem>& items);
  // As above, in calls of at most maxNodesPerCall items: `statuses` receives the statuses of each
  // call as it is answered. Throws ua::Error when a call gets no valid answer; `statuses` then holds
  // those of the calls answered before it (the items before its first one were written).
  void WriteValues(const std::vector<WriteItem>& items, std::vector<StatusCode>& statuses);

  // Creates a subscription with one monitored Value item per node, and returns each item's status
  // in the order of `nodes` (a Bad status: that node is not monitored). Data changes of the items
  // reach `callback` (see above). Throws ua::Error when not connected or the server refuses the
  // subscription. After a reconnect it is created again by itself.
  std::vector<StatusCode> Subscribe(const std::vector<NodeId>& nodes, DataChangeCallback callback,
                                    SubscriptionSettings settings = {}, MonitoringSettings monitoring = {});

  // The endpoint the connection uses (valid while connected).
  EndpointDescription endpoint() const;
  // Data changes received in Publish responses so far (each counted once), and reconnects made.
  uint64_t notificationsReceived() const { return subscriptions_.notificationsReceived(); }
  uint64_t reconnects() const { return reconnects_.load(); }
  const ClientConfig& config() const { return config_; }

 private:
  struct Link {
    std::shared_ptr<SecureChannel> channel;
    std::unique_ptr<Session> session;
    EndpointDescription endpoint;
    uint64_t generation = 0;
    std::atomic<bool> lost{false};  // the I/O thread gave up on it (keep-alive or publish failed)
  };
  struct PublishResult {
    uint64_t generation;
    StatusCode status;
    std::vector<uint8_t> body;
  };

  // Opens the channel (the secured one when configured) and picks the endpoint; no session yet.
  std::shared_ptr<Link> OpenChannel(Deadline deadline);
  std::unique_ptr<Session> NewSession(const std::shared_ptr<SecureChannel>& channel);
  std::shared_ptr<Link> CurrentLink() const;  // throws when not connected
  std::shared_ptr<Link> Snapshot() const;
  Deadline CallDeadline() const { return SteadyClock::now() + config_.operationTimeout; }
  void Report(const std::string& event) const;
  static void CloseLink(Link& link);
  void DisconnectLocked();

  // The I/O thread and the delivery thread.
  void StartThreads();
  void StopThreads();
  void WorkerLoop();
  void DeliveryLoop();
  void HandlePublishResult(Link& link, PublishResult& result);
  // Keeps Publish requests outstanding or the session alive; returns when it is next due.
  SteadyClock::time_point MaintainLink(Link& link, SteadyClock::time_point& nextKeepAlive,
                                       SteadyClock::time_point& nextCreate);
  void SendPublish(Link& link);
  void TryReconnect(const std::shared_ptr<Link>& old);
  std::chrono::milliseconds KeepAliveInterval(const Link& link) const;
  // A service call on the link; a server that no longer knows the session marks the link lost,
  // so the I/O thread reconnects.
  template <typename Response, typename Request>
  Response CallOn(Link& link, Request& request, const std::string& context);
  void MarkLost(Link& link);

  const ClientConfig config_;
  std::mutex connectMutex_;
  mutable std::mutex linkMutex_;
  std::shared_ptr<Link> link_;
  std::atomic<uint64_t> generation_{0};
  std::atomic<uint64_t> reconnects_{0};
  SubscriptionSet subscriptions_;

  std::thread worker_;
  std::mutex workMutex_;
  std::condition_variable workCv_;
  bool stopWork_ = false;                     // guarded by workMutex_
  bool wake_ = false;                         // guarded by workMutex_
  std::deque<PublishResult> publishResults_;  // guarded by workMutex_
  std::atomic<int> outstandingPublish_{0};
  std::atomic<int> publishLimit_{1 << 20};  // lowered when the server has too many

  std::thread delivery_;
  std::mutex deliveryMutex_;
  std::condition_variable deliveryCv_;
  bool stopDelivery_ = false;        // guarded by deliveryMutex_
  std::deque<Delivery> deliveries_;  // guarded by deliveryMutex_
};

}  // namespace ua
