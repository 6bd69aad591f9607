// The client's subscriptions and their monitored items, kept on the client side so they can be
// created again on a new session after a reconnect. It builds the CreateSubscription and
// CreateMonitoredItems calls, turns each Publish response into the data changes to deliver (in
// the order of the response, each notification message once: a sequence number already delivered
// is dropped) and collects the acknowledgements for the next Publish request.
// No threads of its own.
// Threading: every member is safe to call from any thread (one internal lock); CreateOnServer
// makes service calls without holding it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <vector>

#include "ua/service_messages.h"
#include "ua/session.h"

namespace ua {

struct SubscriptionSettings {
  double publishingIntervalMs = 1000;
  uint32_t lifetimeCount = 60;
  uint32_t maxKeepAliveCount = 10;
  uint32_t maxNotificationsPerPublish = 0;
  uint8_t priority = 0;
  bool publishingEnabled = true;
};

struct MonitoringSettings {
  double samplingIntervalMs = 500;
  uint32_t queueSize = 10;
  bool discardOldest = true;
};

// Receives each data change: the monitored node and its new value (with status and timestamps).
using DataChangeCallback = std::function<void(const NodeId& node, const DataValue& value)>;

struct Delivery {
  std::shared_ptr<const DataChangeCallback> callback;
  NodeId node;
  DataValue value;
};

class SubscriptionSet {
 public:
  // Adds a subscription, not yet on the server and claimed by the caller, who creates it with
  // CreateOne (or drops it with Remove). Returns its local handle. Its items get the client handles
  // that follow the last one given, counted from 1, in the order of `nodes`.
  uint32_t Add(std::vector<NodeId> nodes, SubscriptionSettings settings, MonitoringSettings monitoring,
               DataChangeCallback callback);
  // Creates the claimed subscription `handle` with its monitored items on the server; returns the
  // item statuses in the order of its nodes. Throws ua::Error from the calls (the subscription is
  // then released for CreateOnServer to try again, unless the caller removes it).
  std::vector<StatusCode> CreateOne(Session& session, Deadline deadline, uint32_t handle);
  // Creates on the server every unclaimed subscription that is not there (all of them after
  // MarkAllLost). Throws ua::Error from the calls; what was not created stays to be created.
  void CreateOnServer(Session& session, Deadline deadline);
  void Remove(uint32_t handle);
  // Records that `handle` exists on the server as `serverId`, with its items' statuses, and
  // releases the claim (CreateOne and CreateOnServer call it after their service calls).
  void MarkCreated(uint32_t handle, uint32_t serverId, const std::vector<StatusCode>& statuses);
  // The session changed: every subscription must be created again.
  void MarkAllLost();
  bool NeedsCreate() const;
  // Subscriptions that exist on the server.
  size_t CreatedCount() const;
  // The longest time the server may hold a Publish request before its keep-alive is due:
  // publishing interval times keep-alive count, over all subscriptions.
  std::chrono::milliseconds LongestKeepAlive() const;

  // Handles one Publish response: the deliveries, in order, and the acknowledgement to send.
  std::vector<Delivery> OnPublish(const PublishResponse& response);
  std::vector<SubscriptionAcknowledgement> TakeAcknowledgements();

  // Data change notifications received in Publish responses (duplicates not counted).
  uint64_t notificationsReceived() const;
  void Clear();

 private:
  struct Item {
    NodeId node;
    uint32_t clientHandle = 0;
    StatusCode status;
  };
  struct Subscription {
    uint32_t handle = 0;
    uint32_t serverId = 0;  // 0: not on the server
    SubscriptionSettings settings;
    MonitoringSettings monitoring;
    std::vector<Item> items;
    std::shared_ptr<const DataChangeCallback> callback;
    std::optional<uint32_t> lastSequence;
    bool claimed = false;  // being created by one caller
  };
  // Creates `snapshot` on the server and records the result; releases the claim either way.
  std::vector<StatusCode> Create(Session& session, Deadline deadline, const Subscription& snapshot);

  mutable std::mutex mutex_;
  std::vector<Subscription> subscriptions_;
  std::vector<SubscriptionAcknowledgement> acks_;
  uint32_t nextHandle_ = 1;
  uint32_t nextClientHandle_ = 1;
  uint64_t received_ = 0;
};

}  // namespace ua
