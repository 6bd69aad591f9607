// Subscriptions against the node-opcua peer: every data change that arrives reaches the callback
// once and in order (also while the receiver is busy), the initial value comes, the client
// reconnects by itself after the server restarts, a session without subscriptions outlives its
// time-out, and nothing is delivered after Disconnect.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/opcua_peer.h"
#include "tests/support/wait_until.h"
#include "tests/ua/client_event_log.h"
#include "tests/ua/client_timing.h"
#include "tests/ua/loopback_relay.h"
#include "ua/client.h"
#include "ua/error.h"
#include "ua/node_id_text.h"

namespace {

using namespace std::chrono_literals;
using verkbro::test::kFailsAtOnce;
using verkbro::test::OpcUaPeer;
using verkbro::test::SharedOpcUaPeer;
using verkbro::test::WaitUntil;

// Every test's client starts from this config: the peer's endpoint, a user-name identity and one
// shared application URI and session name. Tests that must find their own session in the peer's
// list of closed sessions override `sessionName` afterwards.
ua::ClientConfig ConfigFor(const OpcUaPeer& peer) {
  ua::ClientConfig config;
  config.endpointUrl = peer.Endpoint();
  config.application.applicationUri = "urn:localhost:UA:subtestM0001";
  config.application.applicationName.text = "subtestM0001@localhost";
  config.sessionName = "subtestM0001";
  config.identity = ua::UserIdentity::UserName("Administrator", "Peer-Secret-1");
  return config;
}

// Builds a string NodeId in the peer's namespace. For example, namespace index 2 and "Types.Int32"
// give "ns=2;s=Types.Int32", which ParseNodeId then parses.
ua::NodeId Node(const OpcUaPeer& peer, const std::string& name) {
  return ua::ParseNodeId("ns=" + std::to_string(peer.NamespaceIndex()) + ";s=" + name);
}

// What the callback saw, for polling with deadlines.
class Recorder {
 public:
  // Runs on the client's delivery thread under `mutex_`. Int32 and string values go into separate
  // per-node lists keyed by the node's text form. `count_` goes up on every call, even without a
  // value or with another type, so it can be compared with `notificationsReceived()`.
  void operator()(const ua::NodeId& node, const ua::DataValue& value) {
    std::lock_guard lock(mutex_);
    if (value.value) {
      if (const int32_t* i = value.value->As<int32_t>()) values_[ua::ToString(node)].push_back(*i);
      if (const std::string* s = value.value->As<std::string>()) texts_[ua::ToString(node)].push_back(*s);
    }
    ++count_;
    // Wakes any `WaitFor` so it re-checks its predicate against the new state.
    changed_.notify_all();
  }
  // Returns false if `limit` passes while `pred` is still false. The predicate runs with `mutex_`
  // held, so it must use the unlocked views below and never the locking getters, which would
  // deadlock.
  template <typename Pred>
  bool WaitFor(std::chrono::milliseconds limit, Pred pred) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return pred(*this); });
  }
  // Returns a copy taken under the lock. `operator[]` inserts an empty list for a node not yet
  // seen, so that case yields an empty vector rather than an error.
  std::vector<int32_t> Values(const ua::NodeId& node) {
    std::lock_guard lock(mutex_);
    return values_[ua::ToString(node)];
  }
  std::vector<std::string> Texts(const ua::NodeId& node) {
    std::lock_guard lock(mutex_);
    return texts_[ua::ToString(node)];
  }
  uint64_t count() {
    std::lock_guard lock(mutex_);
    return count_;
  }
  // Unlocked views for WaitFor predicates.
  const std::vector<int32_t>& values(const ua::NodeId& node) { return values_[ua::ToString(node)]; }
  // Like `values`, only safe while `mutex_` is held, that is, inside a `WaitFor` predicate. It may
  // also insert an empty entry.
  const std::vector<std::string>& texts(const ua::NodeId& node) { return texts_[ua::ToString(node)]; }
  uint64_t rawCount() const { return count_; }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::string, std::vector<int32_t>> values_;
  std::map<std::string, std::vector<std::string>> texts_;
  // Counts every callback invocation, whatever the value's type.
  uint64_t count_ = 0;
};

// An empty list is false, so a wait cannot succeed before the first value has arrived.
bool EndsWith(const std::vector<int32_t>& v, int32_t last) {
  return !v.empty() && v.back() == last;
}

TEST(SubscriptionPeer, InitialValueThenChangesASecondApartInOrder) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = SharedOpcUaPeer();
  ua::Client client(ConfigFor(peer));
  client.Connect();
  const ua::NodeId node = Node(peer, "M0001.Sap.Handshake");
  client.Write(node, int32_t{100});
  auto recorder = std::make_shared<Recorder>();
  // Statuses come back in the order of the nodes. The unknown node fails on its own without
  // stopping the valid item.
  const auto statuses =
      client.Subscribe({node, Node(peer, "No.Such.Node")},
                       [recorder](const ua::NodeId& n, const ua::DataValue& v) { (*recorder)(n, v); });
  ASSERT_EQ(statuses.size(), 2u);
  EXPECT_TRUE(statuses[0].IsGood());
  EXPECT_EQ(statuses[1], ua::StatusCode(ua::status::BadNodeIdUnknown));
  // 100 was written before subscribing, so it can only arrive as the initial value.
  ASSERT_TRUE(recorder->WaitFor(5s, [&](Recorder& r) { return EndsWith(r.values(node), 100); }));
  for (int32_t v : {101, 102, 103}) {
    // Writes are more than a second apart, so each one is expected as its own notification and not
    // merged into the latest value.
    std::this_thread::sleep_for(1100ms);
    client.Write(node, v);
  }
  ASSERT_TRUE(recorder->WaitFor(5s, [&](Recorder& r) { return EndsWith(r.values(node), 103); }));
  EXPECT_EQ(recorder->Values(node), (std::vector<int32_t>{100, 101, 102, 103}));
  // Equal counts mean each notification the client received reached the callback exactly once.
  EXPECT_EQ(client.notificationsReceived(), recorder->count());
}

TEST(SubscriptionPeer, BusyReceiverLosesNothingThatArrived) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = SharedOpcUaPeer();
  ua::Client client(ConfigFor(peer));
  client.Connect();
  const ua::NodeId node = Node(peer, "M0001.Machine.CommandInt");
  client.Write(node, int32_t{0});
  std::atomic<bool> busy{true};
  std::atomic<bool> firstSeen{false};
  auto recorder = std::make_shared<Recorder>();
  // The callback captures the stack atomics by reference. Its first call blocks the delivery
  // thread for up to 10 s; later calls return at once.
  client.Subscribe({node}, [&, recorder](const ua::NodeId& n, const ua::DataValue& v) {
    (*recorder)(n, v);
    // The receiving side is kept busy for 10 s after the first change.
    if (!firstSeen.exchange(true)) {
      const auto until = std::chrono::steady_clock::now() + 10s;
      while (busy && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
    }
  });
  // The first callback starts the busy period, and the writes below begin only after it.
  ASSERT_TRUE(recorder->WaitFor(5s, [](Recorder& r) { return r.rawCount() >= 1; }));
  // Meanwhile changes keep coming, more than a second apart.
  for (int32_t v = 1; v <= 11; ++v) {
    // Eleven writes about 1.05 s apart take roughly 11.5 s. That is longer than the 10 s block, so
    // changes arrive both while the callback is stuck and after it returns.
    std::this_thread::sleep_for(1050ms);
    client.Write(node, v);
  }
  ASSERT_TRUE(recorder->WaitFor(10s, [&](Recorder& r) { return EndsWith(r.values(node), 11); }));
  const auto values = recorder->Values(node);
  // 0 is the initial value written before subscribing.
  EXPECT_EQ(values.front(), 0);
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]) << "out of order at " << i;
  // 12 is the initial 0 plus the 11 writes.
  EXPECT_EQ(values.size(), 12u) << "every change written a second apart arrives";
  EXPECT_EQ(client.notificationsReceived(), recorder->count());
}

TEST(SubscriptionPeer, SessionWithoutSubscriptionsOutlivesItsTimeout) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = SharedOpcUaPeer();
  ua::ClientConfig config = ConfigFor(peer);
  // Our client keeps its default keep-alive. Only the idle client below switches it off.
  config.sessionTimeoutMs = 2000;
  ua::Client client(config);
  client.Connect();
  // A session with the same time-out and no keep-alive, opened after ours: once the server has
  // dropped it, ours has been idle long enough to be dropped too, had nothing kept it alive.
  ua::ClientConfig idleConfig = config;
  idleConfig.sessionName = "subtestIdle";
  idleConfig.keepAliveInterval = std::chrono::hours(1);
  ua::Client idle(idleConfig);
  // Taken before Connect, so the wait only matches a close that happens after this point.
  const std::size_t closedBefore = peer.ClosedSessions().size();
  idle.Connect();
  ASSERT_TRUE(peer.WaitForClosedSession("subtestIdle Timeout", closedBefore, 30s));
  EXPECT_TRUE(client.Connected());
  EXPECT_NO_THROW(client.Read(Node(peer, "Types.Int32")));
  // Zero reconnects shows the original session survived rather than being silently replaced.
  EXPECT_EQ(client.reconnects(), 0u);
}

TEST(SubscriptionPeer, SessionTheServerDroppedIsReplaced) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = SharedOpcUaPeer();
  ua::ClientConfig config = ConfigFor(peer);
  // A one-hour keep-alive against a 1.5 s session time-out means nothing refreshes the session
  // before the server drops it.
  config.sessionTimeoutMs = 1500;
  config.keepAliveInterval = std::chrono::hours(1);  // let it expire
  config.sessionName = "subtestDropped";
  ua::Client client(config);
  const std::size_t closedBefore = peer.ClosedSessions().size();
  client.Connect();
  ASSERT_TRUE(peer.WaitForClosedSession("subtestDropped Timeout", closedBefore, 30s));
  try {
    client.Read(Node(peer, "Types.Int32"));
    FAIL() << "the expired session still answered";
  } catch (const ua::Error& e) {
    // Only the upper 16 bits of the code are compared, so any bits in the low half do not affect
    // the check.
    EXPECT_EQ(e.status().code & 0xFFFF0000u, ua::status::BadSessionIdInvalid) << e.what();
  }
  // The client replaces the session without being asked. This polls every 50 ms for up to 10 s.
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); }, 10s, "the reconnect", 50ms));
  EXPECT_NO_THROW(client.Read(Node(peer, "Types.Int32")));
  EXPECT_EQ(client.reconnects(), 1u);
}

TEST(SubscriptionPeer, NothingIsDeliveredAfterDisconnect) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = SharedOpcUaPeer();
  const ua::NodeId node = Node(peer, "M0001.Torvex.Handshake");
  // Held by pointer so it can be destroyed explicitly at the end. The callback references stack
  // atomics that must outlive it.
  auto client = std::make_unique<ua::Client>(ConfigFor(peer));
  client->Connect();
  std::atomic<bool> disconnected{false};
  std::atomic<int> lateCalls{0};
  std::atomic<int> calls{0};
  // A 100 ms publishing interval and 50 ms sampling let the 40 writes, 20 ms apart, produce
  // callbacks before the disconnect.
  ua::SubscriptionSettings fast;
  fast.publishingIntervalMs = 100;
  ua::MonitoringSettings sampling;
  sampling.samplingIntervalMs = 50;
  client->Subscribe(
      {node},
      [&](const ua::NodeId&, const ua::DataValue&) {
        ++calls;
        if (disconnected) ++lateCalls;
      },
      fast, sampling);
  // A separate client keeps writing after the subscribing client has disconnected.
  ua::Client writer(ConfigFor(peer));
  writer.Connect();
  for (int32_t v = 0; v < 40; ++v) {
    writer.Write(node, v);
    std::this_thread::sleep_for(20ms);
  }
  client->Disconnect();
  // Set only after Disconnect returns, so any call that sees the flag ran after Disconnect had
  // finished.
  disconnected = true;
  for (int32_t v = 40; v < 60; ++v) writer.Write(node, v);
  // 500 ms is five publishing intervals, time for any late notification to show up.
  std::this_thread::sleep_for(500ms);
  EXPECT_GT(calls.load(), 0);
  EXPECT_EQ(lateCalls.load(), 0);
  EXPECT_FALSE(client->Connected());
  client.reset();
}

TEST(SubscriptionPeer, LostConnectionTakesTheSessionOverAndKeepsTheSubscription) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  auto& peer = SharedOpcUaPeer();
  // The client connects through this relay instead of directly, so the test can cut live
  // connections and refuse new ones.
  verkbro::test::LoopbackRelay relay(peer.Port());
  ua::ClientConfig config = ConfigFor(peer);
  config.endpointUrl = "opc.tcp://127.0.0.1:" + std::to_string(relay.port());
  verkbro::test::ClientEventLog eventLog;
  // Attached to the config before the Client is built from it.
  eventLog.Attach(config);
  ua::Client client(config);
  client.Connect();
  const ua::NodeId node = Node(peer, "M0001.Sap.Request");
  // A second item of the same subscription: a change of it that arrives after "two" shows that
  // the server has nothing older left to send.
  const ua::NodeId later = Node(peer, "M0001.Sap.Response");
  client.Write(node, std::string("one"));
  client.Write(later, std::string("before"));
  auto recorder = std::make_shared<Recorder>();
  client.Subscribe({node, later},
                   [recorder](const ua::NodeId& n, const ua::DataValue& v) { (*recorder)(n, v); });
  ASSERT_TRUE(recorder->WaitFor(5s, [&](Recorder& r) { return !r.texts(node).empty(); }));

  // The connection breaks and for a moment no new one gets through.
  relay.SetRefusing(true);
  relay.CutAll();
  const auto cut = std::chrono::steady_clock::now();
  EXPECT_TRUE(WaitUntil([&] { return !client.Connected(); }, 2s, "the cut to be noticed", 5ms));
  const auto before = std::chrono::steady_clock::now();
  // A call made while the client is reconnecting must throw within `kFailsAtOnce` rather than wait
  // for the new connection.
  EXPECT_THROW(client.Read(node), ua::Error);
  EXPECT_LT(std::chrono::steady_clock::now() - before, kFailsAtOnce)
      << "a call while reconnecting fails at once";
  // At least one refused attempt proves the client tried to reconnect during the outage.
  ASSERT_TRUE(WaitUntil([&] { return relay.refused() >= 1; }, 10s, "a reconnect attempt while refusing"));
  relay.SetRefusing(false);
  // The remaining budget is 10 s minus the time since the cut. For example, 3 s already spent
  // leaves 7 s.
  ASSERT_TRUE(WaitUntil(
      [&] { return client.Connected(); },
      std::chrono::duration_cast<std::chrono::milliseconds>(10s - (std::chrono::steady_clock::now() - cut)),
      "the reconnect within 10 s of the cut", 20ms));

  client.Write(node, std::string("two"));
  // `back()` is safe here because "one" is already recorded.
  ASSERT_TRUE(recorder->WaitFor(10s, [&](Recorder& r) { return r.texts(node).back() == "two"; }));
  client.Write(later, std::string("after two"));  // a duplicate of "two" would come before it
  ASSERT_TRUE(recorder->WaitFor(
      10s, [&](Recorder& r) { return !r.texts(later).empty() && r.texts(later).back() == "after two"; }));
  const std::vector<std::string> events = eventLog.Events();
  const std::string trail = eventLog.Trail();
  // The server may send the current value once more when its session moves to the new channel
  // (node-opcua does, as a new notification); what it sent arrives once, in order.
  const auto texts = recorder->Texts(node);
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ(texts.front(), "one");
  EXPECT_EQ(texts.back(), "two");
  // The server may resend the current value after the takeover. "two" is written only after
  // reconnecting, so it must still appear exactly once.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "two"), 1) << trail;
  EXPECT_EQ(client.notificationsReceived(), recorder->count());
  // Exactly one reconnect, with the session taken over rather than replaced.
  EXPECT_EQ(client.reconnects(), 1u);
  // The subscription lived on with the session: it was not created again.
  EXPECT_EQ(std::find(events.begin(), events.end(), "Subscriptions created"), events.end()) << trail;
  EXPECT_NE(std::find(events.begin(), events.end(), "Reconnected, session taken over"), events.end());
}

TEST(SubscriptionPeerRestart, ReconnectsAfterServerRestartAndDeliversAgain) {
  VERKBRO_REQUIRE_OPCUA_PEER();
  // This test uses its own peer, not the shared one, because it kills and restarts the server.
  OpcUaPeer peer;
  ua::ClientConfig config = ConfigFor(peer);
  verkbro::test::ClientEventLog eventLog;
  eventLog.Attach(config);
  ua::Client client(config);
  client.Connect();
  const ua::NodeId node = Node(peer, "M0001.Machine.Command");
  client.Write(node, std::string("before"));
  auto recorder = std::make_shared<Recorder>();
  client.Subscribe({node}, [recorder](const ua::NodeId& n, const ua::DataValue& v) { (*recorder)(n, v); });
  ASSERT_TRUE(recorder->WaitFor(5s, [](Recorder& r) { return r.rawCount() >= 1; }));

  peer.Kill();
  const auto killed = std::chrono::steady_clock::now();
  // The read must fail at once; the next line bounds that at 1 s.
  EXPECT_THROW(client.Read(node), ua::Error);  // at once, while reconnecting
  EXPECT_LT(std::chrono::steady_clock::now() - killed, 1s);
  EXPECT_FALSE(client.Connected());
  peer.Restart();
  const auto restarted = std::chrono::steady_clock::now();
  // Poll until the client is back, then write a fresh value.
  ASSERT_TRUE(WaitUntil([&] { return client.Connected(); },
                        std::chrono::duration_cast<std::chrono::milliseconds>(
                            10s - (std::chrono::steady_clock::now() - restarted)),
                        "the reconnect within 10 s of the restart", 50ms));
  client.Write(node, std::string("after restart"));
  // Polls through the locking getter, which returns a copy, every 50 ms instead of using
  // `WaitFor`.
  EXPECT_TRUE(WaitUntil(
      [&] {
        const auto texts = recorder->Texts(node);
        return !texts.empty() && texts.back() == "after restart";
      },
      10s, "the change written after the restart", 50ms));
  // Reconnecting and delivering the new value must both fit within 10 s of the restart.
  EXPECT_LT(std::chrono::steady_clock::now() - restarted, 10s);
  const auto texts = recorder->Texts(node);
  // "before" was the initial value. A second copy would mean the client delivered it again after
  // reconnecting.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "before"), 1) << "no duplicate";
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "after restart"), 1);
  EXPECT_EQ(client.reconnects(), 1u);
  EXPECT_EQ(client.notificationsReceived(), recorder->count());
}

}  // namespace
