// The client's own threads: the I/O thread that keeps Publish requests outstanding, keeps a
// session without subscriptions alive and reconnects; the delivery thread that hands data changes
// to the owner's callback in order. See client.h for the contract.
#include "ua/client.h"

#include <pthread.h>

#include <algorithm>

#include "ua/error.h"
#include "ua/service_call.h"

namespace ua {

std::vector<StatusCode> Client::Subscribe(const std::vector<NodeId>& nodes, DataChangeCallback callback,
                                          SubscriptionSettings settings, MonitoringSettings monitoring) {
  auto link = CurrentLink();
  const uint32_t handle = subscriptions_.Add(nodes, settings, monitoring, std::move(callback));
  std::vector<StatusCode> statuses;
  try {
    statuses = subscriptions_.CreateOne(*link->session, CallDeadline(), handle);
  } catch (...) {
    subscriptions_.Remove(handle);
    throw;
  }
  {
    std::lock_guard lock(workMutex_);
    wake_ = true;
  }
  workCv_.notify_all();
  return statuses;
}

void Client::StartThreads() {
  {
    std::lock_guard lock(workMutex_);
    stopWork_ = false;
  }
  {
    std::lock_guard lock(deliveryMutex_);
    stopDelivery_ = false;
    deliveries_.clear();
  }
  if (!worker_.joinable()) worker_ = std::thread([this] { WorkerLoop(); });
  if (!delivery_.joinable()) delivery_ = std::thread([this] { DeliveryLoop(); });
}

void Client::StopThreads() {
  {
    std::lock_guard lock(workMutex_);
    stopWork_ = true;
  }
  workCv_.notify_all();
  if (worker_.joinable()) worker_.join();
  {
    std::lock_guard lock(deliveryMutex_);
    stopDelivery_ = true;
    deliveries_.clear();
  }
  deliveryCv_.notify_all();
  if (delivery_.joinable()) delivery_.join();
}

void Client::DeliveryLoop() {
  pthread_setname_np(pthread_self(), "ua-delivery");
  std::unique_lock lock(deliveryMutex_);
  for (;;) {
    deliveryCv_.wait(lock, [this] { return stopDelivery_ || !deliveries_.empty(); });
    if (stopDelivery_) return;
    Delivery delivery = std::move(deliveries_.front());
    deliveries_.pop_front();
    lock.unlock();
    try {
      (*delivery.callback)(delivery.node, delivery.value);
    } catch (...) {
      // The owner's failure is the owner's; the next change is still delivered.
    }
    lock.lock();
  }
}

std::chrono::milliseconds Client::KeepAliveInterval(const Link& link) const {
  if (config_.keepAliveInterval.count() > 0) return config_.keepAliveInterval;
  const double timeout = link.session ? link.session->revisedTimeoutMs() : config_.sessionTimeoutMs;
  const auto third = std::chrono::milliseconds(static_cast<int64_t>(timeout / 3));
  return std::clamp(third, std::chrono::milliseconds(100), std::chrono::milliseconds(30'000));
}

void Client::WorkerLoop() {
  pthread_setname_np(pthread_self(), "ua-io");
  auto nextKeepAlive = SteadyClock::now();
  auto nextCreate = SteadyClock::now();
  auto nextReconnect = SteadyClock::now();
  // The thread sleeps until the next thing that is due, or until it is woken: a Publish result, a
  // new subscription, a broken channel, the stop. The first look is at once.
  auto due = SteadyClock::now();
  std::unique_lock lock(workMutex_);
  for (;;) {
    const auto woken = [this] { return stopWork_ || wake_ || !publishResults_.empty(); };
    if (due == SteadyClock::time_point::max()) {
      workCv_.wait(lock, woken);
    } else {
      workCv_.wait_until(lock, due, woken);
    }
    if (stopWork_) return;
    wake_ = false;
    std::deque<PublishResult> results;
    results.swap(publishResults_);
    lock.unlock();

    due = SteadyClock::time_point::max();
    if (auto link = Snapshot()) {
      // What arrived is delivered, also when the connection broke right after.
      for (auto& result : results) HandlePublishResult(*link, result);
      const auto now = SteadyClock::now();
      if (link->lost || link->channel->state() != ChannelState::Open) {
        if (config_.autoReconnect && now >= nextReconnect) {
          nextReconnect = now + config_.reconnectInterval;
          TryReconnect(link);
          nextKeepAlive = SteadyClock::now() + KeepAliveInterval(*link);
          due = SteadyClock::now();  // look at the new link at once
        } else if (config_.autoReconnect) {
          due = nextReconnect;
        }
      } else {
        due = MaintainLink(*link, nextKeepAlive, nextCreate);
        if (link->lost) due = SteadyClock::now();
      }
    }
    lock.lock();
  }
}

void Client::HandlePublishResult(Link& link, PublishResult& result) {
  if (result.generation != link.generation) return;  // of a channel that is gone
  --outstandingPublish_;
  if (result.status.IsBad()) {
    // No answer within the time-out: the server no longer serves this session.
    if (result.status == StatusCode(status::BadTimeout)) link.lost = true;
    return;
  }
  try {
    const auto response = DecodeResponse<PublishResponse>(result.body, "Publish");
    auto deliveries = subscriptions_.OnPublish(response);
    if (!deliveries.empty()) {
      {
        std::lock_guard lock(deliveryMutex_);
        for (auto& d : deliveries) deliveries_.push_back(std::move(d));
      }
      deliveryCv_.notify_one();
    }
  } catch (const Error& e) {
    const uint32_t code = e.status().code & 0xFFFF0000u;
    if (code == status::BadNoSubscription) {
      // The server has none of ours (their lifetime ran out): create them again.
      if (subscriptions_.CreatedCount() > 0) subscriptions_.MarkAllLost();
    } else if (code == status::BadSessionIdInvalid || code == status::BadSessionClosed ||
               code == status::BadSessionNotActivated) {
      link.lost = true;
    } else if (code == status::BadTooManyPublishRequests) {
      // The server keeps fewer: stay at what it holds now.
      publishLimit_ = std::max(1, outstandingPublish_.load());
    } else {
      Report(std::string("Publish: ") + e.what());
    }
  }
}

void Client::SendPublish(Link& link) {
  PublishRequest request;
  request.acknowledgements = subscriptions_.TakeAcknowledgements();
  // The server holds a Publish until it has something or a keep-alive is due.
  const auto wait = config_.operationTimeout + subscriptions_.LongestKeepAlive();
  request.header.timeoutHint = static_cast<uint32_t>(wait.count());
  const uint64_t generation = link.generation;
  ++outstandingPublish_;
  try {
    link.session->Send(request, SteadyClock::now() + wait,
                       [this, generation](StatusCode status, std::vector<uint8_t>&& body) {
                         {
                           std::lock_guard lock(workMutex_);
                           publishResults_.push_back({generation, status, std::move(body)});
                         }
                         workCv_.notify_all();
                       });
  } catch (const Error&) {
    --outstandingPublish_;  // the channel faulted; the worker reconnects
  }
}

SteadyClock::time_point Client::MaintainLink(Link& link, SteadyClock::time_point& nextKeepAlive,
                                             SteadyClock::time_point& nextCreate) {
  const auto now = SteadyClock::now();
  if (subscriptions_.NeedsCreate() && now >= nextCreate) {
    nextCreate = now + config_.reconnectInterval;
    try {
      subscriptions_.CreateOnServer(*link.session, CallDeadline());
      Report("Subscriptions created");
    } catch (const Error& e) {
      Report(std::string("Creating subscriptions: ") + e.what());
      const uint32_t code = e.status().code & 0xFFFF0000u;
      if (code == status::BadSessionIdInvalid || code == status::BadSessionClosed ||
          code == status::BadTimeout)
        link.lost = true;
      return nextCreate;
    }
  }
  const int wanted = std::min(publishLimit_.load(), static_cast<int>(subscriptions_.CreatedCount() *
                                                                     config_.publishRequestsPerSubscription));
  while (outstandingPublish_ < wanted && link.channel->state() == ChannelState::Open) SendPublish(link);

  if (wanted == 0 && now >= nextKeepAlive) {
    // A session without subscriptions lives on reads: the server's current time.
    nextKeepAlive = now + KeepAliveInterval(link);
    try {
      ReadRequest request;
      request.nodesToRead.push_back({NodeId::Numeric(0, well_known::CurrentTime), attribute::Value});
      link.session->Call<ReadResponse>(
          request,
          SteadyClock::now() +
              std::min(config_.operationTimeout, KeepAliveInterval(link) * 2 + std::chrono::seconds(5)),
          "Keep-alive");
    } catch (const Error& e) {
      Report(std::string("Keep-alive failed: ") + e.what());
      link.lost = true;
    }
  }
  // Publish results wake the thread by themselves; what it must wake for is a keep-alive read,
  // a retry of creating the subscriptions, or a Publish the channel would not take just now.
  auto due = SteadyClock::time_point::max();
  if (wanted == 0) due = nextKeepAlive;
  if (subscriptions_.NeedsCreate()) due = std::min(due, nextCreate);
  if (outstandingPublish_ < wanted) due = std::min(due, SteadyClock::now() + std::chrono::milliseconds(100));
  return due;
}

void Client::TryReconnect(const std::shared_ptr<Link>& old) {
  Report("Reconnecting to " + config_.endpointUrl);
  // End the old channel first (its reader stops), then hand on what it had received: every
  // Publish response that arrived is delivered, even one that came just before the break.
  old->channel->Close();
  {
    std::deque<PublishResult> rest;
    {
      std::lock_guard lock(workMutex_);
      rest.swap(publishResults_);
    }
    for (auto& result : rest) HandlePublishResult(*old, result);
  }
  std::shared_ptr<Link> fresh;
  try {
    const Deadline deadline = SteadyClock::now() + config_.connectTimeout;
    fresh = OpenChannel(deadline);
    bool reactivated = false;
    if (old->session) {
      // Take the old session over where the server still has it: subscriptions survive then.
      auto moved = old->session->MoveTo(fresh->channel);
      try {
        moved->Activate(config_.identity, fresh->endpoint, deadline);
        fresh->session = std::move(moved);
        reactivated = true;
      } catch (const Error&) {
        if (fresh->channel->state() != ChannelState::Open) throw;
      }
    }
    if (!reactivated) {
      fresh->session = NewSession(fresh->channel);
      fresh->session->Create(deadline);
      fresh->session->Activate(config_.identity, fresh->endpoint, deadline);
    }
    fresh->generation = ++generation_;
    {
      std::lock_guard lock(linkMutex_);
      link_ = fresh;
    }
    outstandingPublish_ = 0;
    publishLimit_ = 1 << 20;
    if (!reactivated) subscriptions_.MarkAllLost();
    ++reconnects_;
    Report(reactivated ? "Reconnected, session taken over" : "Reconnected with a new session");
  } catch (const Error& e) {
    Report(std::string("Reconnect failed: ") + e.what());
    if (fresh) CloseLink(*fresh);
  }
}

}  // namespace ua
