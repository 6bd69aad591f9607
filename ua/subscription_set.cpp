/*
 * Keeps the client's subscriptions and their monitored items so they can be created on the server,
 * recreated after loss, and fed with publish responses. Each entry has a local handle, a server id
 * that is 0 while it does not exist on the server, and a claimed flag that stops two callers from
 * creating it at once. Creation copies an entry under the mutex and talks to the server without
 * holding it. OnPublish turns notifications into deliveries and queues acknowledgements.
 */
#include "ua/subscription_set.h"

#include <algorithm>

#include "ua/error.h"

namespace ua {

uint32_t SubscriptionSet::Add(std::vector<NodeId> nodes, SubscriptionSettings settings,
                              MonitoringSettings monitoring, DataChangeCallback callback) {
  std::lock_guard lock(mutex_);
  Subscription s;
  s.handle = nextHandle_++;
  s.settings = settings;
  s.monitoring = monitoring;
  // Shared so a Delivery keeps the callback alive even if the entry is removed before the callback
  // runs.
  s.callback = std::make_shared<const DataChangeCallback>(std::move(callback));
  // Starts claimed, so CreateOnServer and NeedsCreate skip it until a creation succeeds or a
  // failed one releases it.
  s.claimed = true;
  // One counter serves the whole set, so client handles are unique and OnPublish can match each
  // data change to its item.
  for (auto& node : nodes) s.items.push_back({std::move(node), nextClientHandle_++, {}});
  subscriptions_.push_back(std::move(s));
  return subscriptions_.back().handle;
}

std::vector<StatusCode> SubscriptionSet::Create(Session& session, Deadline deadline,
                                                const Subscription& todo) {
  auto release = [this, &todo] {
    std::lock_guard lock(mutex_);
    for (auto& s : subscriptions_) {
      if (s.handle == todo.handle) s.claimed = false;
    }
  };
  try {
    CreateSubscriptionRequest create;
    create.requestedPublishingInterval = todo.settings.publishingIntervalMs;
    create.requestedLifetimeCount = todo.settings.lifetimeCount;
    create.requestedMaxKeepAliveCount = todo.settings.maxKeepAliveCount;
    create.maxNotificationsPerPublish = todo.settings.maxNotificationsPerPublish;
    create.publishingEnabled = todo.settings.publishingEnabled;
    create.priority = todo.settings.priority;
    const auto created = session.Call<CreateSubscriptionResponse>(create, deadline, "CreateSubscription");

    std::vector<StatusCode> statuses;
    if (!todo.items.empty()) {
      CreateMonitoredItemsRequest items;
      items.subscriptionId = created.subscriptionId;
      for (const auto& item : todo.items) {
        MonitoredItemCreateRequest r;
        r.itemToMonitor.nodeId = item.node;
        r.clientHandle = item.clientHandle;
        r.samplingInterval = todo.monitoring.samplingIntervalMs;
        r.queueSize = todo.monitoring.queueSize;
        r.discardOldest = todo.monitoring.discardOldest;
        items.itemsToCreate.push_back(std::move(r));
      }
      const auto result = session.Call<CreateMonitoredItemsResponse>(items, deadline, "CreateMonitoredItems");
      // MarkCreated pairs results with items by position, so a count mismatch is rejected.
      if (result.results.size() != todo.items.size())
        throw Error(status::BadUnknownResponse, "CreateMonitoredItems: wrong number of results");
      for (const auto& r : result.results) statuses.push_back(r.status);
    }
    MarkCreated(todo.handle, created.subscriptionId, statuses);
    return statuses;
  } catch (...) {
    // Clears the claim by handle, so a later CreateOnServer retries the entry; if the entry was
    // removed meanwhile, nothing is released.
    release();
    throw;
  }
}

std::vector<StatusCode> SubscriptionSet::CreateOne(Session& session, Deadline deadline, uint32_t handle) {
  Subscription todo;
  {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                           [handle](const Subscription& s) { return s.handle == handle; });
    if (it == subscriptions_.end()) throw Error(status::BadSubscriptionIdInvalid, "CreateSubscription");
    it->claimed = true;
    todo = *it;
  }
  return Create(session, deadline, todo);
}

// Claims one uncreated entry at a time under the lock and creates it without the lock. A failure
// propagates and ends the loop, and the remaining entries wait for the next call.
void SubscriptionSet::CreateOnServer(Session& session, Deadline deadline) {
  for (;;) {
    Subscription todo;
    {
      std::lock_guard lock(mutex_);
      auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(),
                             [](const Subscription& s) { return s.serverId == 0 && !s.claimed; });
      if (it == subscriptions_.end()) return;
      it->claimed = true;
      todo = *it;
    }
    Create(session, deadline, todo);
  }
}

void SubscriptionSet::MarkCreated(uint32_t handle, uint32_t serverId,
                                  const std::vector<StatusCode>& statuses) {
  std::lock_guard lock(mutex_);
  for (auto& s : subscriptions_) {
    if (s.handle != handle) continue;
    s.serverId = serverId;
    // The server numbers the new subscription's messages afresh; an old last sequence would make
    // OnPublish drop them as already delivered.
    s.lastSequence.reset();
    s.claimed = false;
    for (size_t i = 0; i < s.items.size() && i < statuses.size(); ++i) s.items[i].status = statuses[i];
  }
}

void SubscriptionSet::Remove(uint32_t handle) {
  std::lock_guard lock(mutex_);
  std::erase_if(subscriptions_, [handle](const Subscription& s) { return s.handle == handle; });
}

// Every entry becomes uncreated, and pending acknowledgements, which refer to old server ids, are
// dropped.
void SubscriptionSet::MarkAllLost() {
  std::lock_guard lock(mutex_);
  for (auto& s : subscriptions_) {
    s.serverId = 0;
    s.lastSequence.reset();
  }
  acks_.clear();
}

bool SubscriptionSet::NeedsCreate() const {
  std::lock_guard lock(mutex_);
  return std::any_of(subscriptions_.begin(), subscriptions_.end(),
                     [](const Subscription& s) { return s.serverId == 0 && !s.claimed; });
}

size_t SubscriptionSet::CreatedCount() const {
  std::lock_guard lock(mutex_);
  return static_cast<size_t>(std::count_if(subscriptions_.begin(), subscriptions_.end(),
                                           [](const Subscription& s) { return s.serverId != 0; }));
}

std::chrono::milliseconds SubscriptionSet::LongestKeepAlive() const {
  std::lock_guard lock(mutex_);
  double longest = 0;
  // Example: a 1000 ms interval with keep-alive count 10 gives 10000 ms; a count of 0 counts as 1,
  // and an empty set gives 0.
  for (const auto& s : subscriptions_)
    longest = std::max(longest,
                       s.settings.publishingIntervalMs * std::max<uint32_t>(1, s.settings.maxKeepAliveCount));
  return std::chrono::milliseconds(static_cast<int64_t>(longest));
}

std::vector<Delivery> SubscriptionSet::OnPublish(const PublishResponse& response) {
  std::lock_guard lock(mutex_);
  std::vector<Delivery> deliveries;
  auto it = std::find_if(subscriptions_.begin(), subscriptions_.end(), [&](const Subscription& s) {
    return s.serverId != 0 && s.serverId == response.subscriptionId;
  });
  if (it == subscriptions_.end()) return deliveries;
  const NotificationMessage& message = response.notification;
  if (message.statusChange && message.statusChange->IsBad()) {
    // The server ended the subscription (its lifetime ran out): create it again.
    it->serverId = 0;
    return deliveries;
  }
  // A keep-alive carries neither data changes nor a status change, and it is not acknowledged.
  const bool keepAlive = message.dataChanges.empty() && !message.statusChange;
  if (keepAlive) return deliveries;
  // Queued before the duplicate check, so a resent message is acknowledged again but not delivered
  // twice.
  acks_.push_back({it->serverId, message.sequenceNumber});
  if (it->lastSequence) {
    const uint32_t last = *it->lastSequence;
    // A drop across the counter's top counts as progress: last 0xFFFFFFF0 and new 5 pass, while
    // last 100 and new 5 are dropped.
    const bool wrapped = last > 0xFFFFFC00u && message.sequenceNumber < 1024;
    if (message.sequenceNumber <= last && !wrapped) return deliveries;  // delivered before
  }
  it->lastSequence = message.sequenceNumber;
  // Callbacks are returned rather than run, so the caller invokes them outside the lock; changes
  // for unknown client handles are skipped and not counted.
  for (const auto& change : message.dataChanges) {
    auto item = std::find_if(it->items.begin(), it->items.end(),
                             [&](const Item& i) { return i.clientHandle == change.clientHandle; });
    if (item == it->items.end()) continue;
    ++received_;
    deliveries.push_back({it->callback, item->node, change.value});
  }
  return deliveries;
}

std::vector<SubscriptionAcknowledgement> SubscriptionSet::TakeAcknowledgements() {
  std::lock_guard lock(mutex_);
  std::vector<SubscriptionAcknowledgement> out;
  // Swapping empties the queue, so each acknowledgement is handed out once.
  out.swap(acks_);
  return out;
}

uint64_t SubscriptionSet::notificationsReceived() const {
  std::lock_guard lock(mutex_);
  return received_;
}

void SubscriptionSet::Clear() {
  std::lock_guard lock(mutex_);
  subscriptions_.clear();
  acks_.clear();
}

}  // namespace ua
