/*
 * Implements the in-memory OPC UA server and its sessions. A session holds a shared_ptr to its
 * server and, as a friend, changes the server's state directly under the server's mutex_; each
 * call journals its line first, so a fault set with Fail throws only after the line is recorded.
 * Changes from Set or a session's write reach Notify and Written after mutex_ is released, so
 * subscriber callbacks and the write hook may call back into the server. Notify and Disconnect
 * both take notifyMutex_ before mutex_, which keeps one lock order and makes Disconnect wait for a
 * running callback.
 */
#include "tests/support/memory_session.h"

#include <stdexcept>

#include "opcua/UaValues.h"
#include "ua/error.h"
#include "ua/node_id_text.h"

// Namespace index 0 is the standard OPC UA namespace, index 1 the server's own.
MemoryServer::MemoryServer() : namespaces_{"http://opcfoundation.org/UA/", "urn:memory:server"} {}

void MemoryServer::SetNamespaces(std::vector<std::string> uris) {
  std::lock_guard lock(mutex_);
  namespaces_ = std::move(uris);
}

void MemoryServer::Set(const std::string& node, const ua::Variant& value) {
  {
    std::lock_guard lock(mutex_);
    // mutex_ is released before Notify, which takes notifyMutex_ and then mutex_ itself; holding
    // it here would self-deadlock on the non-recursive mutex and reverse the lock order.
    values_[node] = value;
  }
  Notify(node, value);
}

void MemoryServer::SetUnreported(const std::string& node, const ua::Variant& value) {
  std::lock_guard lock(mutex_);
  values_[node] = value;
}

ua::Variant MemoryServer::Get(const std::string& node) const {
  std::lock_guard lock(mutex_);
  const auto it = values_.find(node);
  // A missing node gives a default-constructed, Null variant.
  return it == values_.end() ? ua::Variant() : it->second;
}

bool MemoryServer::Has(const std::string& node) const {
  std::lock_guard lock(mutex_);
  return values_.count(node) != 0;
}

void MemoryServer::FailConnects(int count, const std::string& message) {
  std::lock_guard lock(mutex_);
  // Connect counts this down by one for each attempt it fails.
  failConnects_ = count;
  failConnectMessage_ = message;
}

void MemoryServer::Fail(const std::string& journalPrefix, const std::string& message) {
  std::lock_guard lock(mutex_);
  failPrefix_ = journalPrefix;
  failMessage_ = message;
}

void MemoryServer::SetWriteBatch(std::size_t items) {
  std::lock_guard lock(mutex_);
  writeBatch_ = items;
}

void MemoryServer::ClearFaults() {
  std::lock_guard lock(mutex_);
  failConnects_ = 0;
  failPrefix_.clear();
  failMessage_.clear();
}

void MemoryServer::SetReadOnly(const std::string& node) {
  std::lock_guard lock(mutex_);
  readOnly_.insert(node);
}

void MemoryServer::OnWrite(std::function<void(const std::string& node, const ua::Variant& value)> hook) {
  std::lock_guard lock(mutex_);
  writeHook_ = std::move(hook);
}

void MemoryServer::OnRead(std::function<void(const std::string& node)> hook) {
  std::lock_guard lock(mutex_);
  readHook_ = std::move(hook);
}

std::vector<std::string> MemoryServer::Journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}

int MemoryServer::Count(const std::string& prefix) const {
  std::lock_guard lock(mutex_);
  int n = 0;
  // rfind at position 0 is a prefix test; an empty prefix counts every line.
  for (const auto& line : journal_) n += line.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

void MemoryServer::ClearJournal() {
  std::lock_guard lock(mutex_);
  journal_.clear();
}

OpcUaConnectSettings MemoryServer::LastConnect() const {
  std::lock_guard lock(mutex_);
  return lastConnect_;
}

std::vector<std::string> MemoryServer::Subscribed() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> nodes;
  // Disconnect erases a session's entries, so only connected sessions' nodes appear.
  for (const auto& s : subscribers_) nodes.insert(nodes.end(), s.nodes.begin(), s.nodes.end());
  return nodes;
}

std::unique_ptr<OpcUaSession> MemoryServer::NewSession() {
  return std::make_unique<MemorySession>(shared_from_this());
}

OpcUaSessionFactory MemoryServer::Factory() {
  // Holding only a weak pointer, the factory does not keep the server alive; once the server is
  // gone, each call throws. The server must be owned by a std::shared_ptr for weak_from_this and
  // NewSession to work.
  std::weak_ptr<MemoryServer> self = weak_from_this();
  return [self]() -> std::unique_ptr<OpcUaSession> {
    auto server = self.lock();
    if (!server) throw std::runtime_error("The memory server is gone");
    return server->NewSession();
  };
}

void MemoryServer::Log(std::string line) {
  std::lock_guard lock(mutex_);
  JournalLocked(std::move(line));
}

void MemoryServer::JournalLocked(std::string line) {
  // The prefix is checked before the line is moved; the line is journaled even when it then
  // throws, and an empty prefix disables the fault.
  const bool fails = !failPrefix_.empty() && line.rfind(failPrefix_, 0) == 0;
  journal_.push_back(std::move(line));
  if (fails) throw std::runtime_error(failMessage_);
}

void MemoryServer::Notify(const std::string& node, const ua::Variant& value) {
  // Recursive, so a callback that calls Set on the same thread re-enters Notify without deadlock.
  std::lock_guard notifyLock(notifyMutex_);
  std::vector<OpcUaSession::DataChangeCallback> callbacks;
  {
    std::lock_guard lock(mutex_);
    // Callbacks are copied under mutex_ and run after it is released; a node listed twice for one
    // subscriber is reported twice.
    for (const auto& s : subscribers_) {
      for (const auto& n : s.nodes) {
        if (n == node) callbacks.push_back(s.callback);
      }
    }
  }
  const ua::NodeId id = ua::ParseNodeId(node);
  for (const auto& callback : callbacks) callback(id, value);
}

void MemoryServer::Written(const std::string& node, const ua::Variant& value) {
  Notify(node, value);
  std::function<void(const std::string&, const ua::Variant&)> hook;
  {
    std::lock_guard lock(mutex_);
    // Copied under the lock, so OnWrite from another thread may replace the hook while this copy
    // runs.
    hook = writeHook_;
  }
  if (hook) hook(node, value);
}

ua::StatusCode MemoryServer::WriteStatusLocked(const ua::NodeId& node, const std::string& text) const {
  // A node must exist to be written; session writes never create nodes, only Set does. An unknown
  // node is reported before the read-only check.
  if (node.IsNull() || values_.count(text) == 0) return ua::StatusCode(ua::status::BadNodeIdUnknown);
  if (readOnly_.count(text) != 0) return ua::StatusCode(ua::status::BadNotWritable);
  return ua::StatusCode(ua::status::Good);
}

MemorySession::MemorySession(std::shared_ptr<MemoryServer> server) : server_(std::move(server)) {}

MemorySession::~MemorySession() {
  Disconnect();
}

void MemorySession::Connect(const OpcUaConnectSettings& settings) {
  // Drops an earlier connection and its subscriptions first, journaling "Disconnect" when there
  // was one.
  Disconnect();
  {
    std::lock_guard lock(server_->mutex_);
    server_->journal_.push_back("Connect " + settings.sessionName);
    server_->lastConnect_ = settings;
    // The attempt is journaled and kept as lastConnect_ even when it then fails; a failed attempt
    // leaves the session disconnected.
    if (server_->failConnects_ > 0) {
      --server_->failConnects_;
      throw std::runtime_error(server_->failConnectMessage_);
    }
  }
  std::lock_guard lock(mutex_);
  connected_ = true;
}

void MemorySession::Disconnect() noexcept {
  // Waits here for a callback running on another thread; being recursive, it lets a callback
  // disconnect its own session on the same thread.
  std::lock_guard notifyLock(server_->notifyMutex_);
  bool was = false;
  {
    std::lock_guard lock(mutex_);
    was = connected_;
    connected_ = false;
  }
  std::lock_guard lock(server_->mutex_);
  std::erase_if(server_->subscribers_,
                [this](const MemoryServer::Subscriber& s) { return s.session == this; });
  // Only a session that was connected leaves "Disconnect", so destroying a never-connected session
  // adds no line.
  if (was) server_->journal_.push_back("Disconnect");
}

bool MemorySession::Connected() const {
  std::lock_guard lock(mutex_);
  return connected_;
}

void MemorySession::RequireConnected(const std::string& context) const {
  // A refused call adds no journal line, since this throws before any journaling.
  if (!Connected()) throw ua::Error(ua::status::BadNotConnected, context);
}

std::vector<std::string> MemorySession::ReadNamespaceArray() {
  RequireConnected("ReadNamespaceArray");
  // Log may throw a Fail fault; mutex_ is released in between and taken again to copy the table.
  server_->Log("ReadNamespaceArray");
  std::lock_guard lock(server_->mutex_);
  return server_->namespaces_;
}

ua::Variant MemorySession::Read(const ua::NodeId& node) {
  const std::string text = ua::ToString(node);
  RequireConnected("Read " + text);
  std::function<void(const std::string&)> hook;
  {
    std::lock_guard lock(server_->mutex_);
    // Journaling and copying the hook share one lock; the hook runs unlocked and the value is
    // looked up afterwards, so a hook that sets the node to 5 makes this read return 5.
    server_->JournalLocked("Read " + text);
    hook = server_->readHook_;
  }
  if (hook) hook(text);
  std::lock_guard lock(server_->mutex_);
  const auto it = server_->values_.find(text);
  // The read hook has already run when a null or unknown node is refused.
  if (node.IsNull() || it == server_->values_.end())
    throw ua::Error(ua::status::BadNodeIdUnknown, "Read " + text);
  return it->second;
}

std::vector<ua::Variant> MemorySession::ReadValues(const std::vector<ua::NodeId>& nodes) {
  RequireConnected("Read");
  std::lock_guard lock(server_->mutex_);
  server_->JournalLocked("ReadValues " + std::to_string(nodes.size()));
  std::vector<ua::Variant> values;
  for (const auto& node : nodes) {
    const auto it = server_->values_.find(ua::ToString(node));
    // No read hook and no error here: each missing node yields a Null variant at its position.
    values.push_back(it == server_->values_.end() ? ua::Variant() : it->second);
  }
  return values;
}

void MemorySession::Write(const ua::NodeId& node, ua::Variant value) {
  const std::string text = ua::ToString(node);
  RequireConnected("Write " + text);
  {
    std::lock_guard lock(server_->mutex_);
    // Journaled before the status check, so refused writes appear in the journal too.
    server_->JournalLocked("Write " + text + "=" + UaValueText(value));
    const ua::StatusCode status = server_->WriteStatusLocked(node, text);
    if (status.IsBad()) throw ua::Error(status, "Write " + text);
    // The variant is stored as given, keeping the type it was written with.
    server_->values_[text] = value;
  }
  server_->Written(text, value);
}

void MemorySession::WriteValues(const std::vector<OpcUaWriteItem>& items,
                                std::vector<ua::StatusCode>& statuses) {
  RequireConnected("Write");
  // Cleared so statuses line up with items from index 0.
  statuses.clear();
  std::size_t batch = 0;
  {
    std::lock_guard lock(server_->mutex_);
    batch = server_->writeBatch_;
  }
  // 0 means all items in one call; the max with 1 lets an empty list still make one journaled
  // call, as the do-while runs once. With 5 items and batch 2 the calls cover items 0–1, 2–3 and
  // 4.
  if (batch == 0) batch = std::max<std::size_t>(items.size(), 1);
  // One journaled call per batch, as the client splits a long queue; a call that fails leaves the
  // statuses of the calls before it.
  std::size_t first = 0;
  do {
    const std::size_t end = std::min(items.size(), first + batch);
    std::vector<std::pair<std::string, ua::Variant>> changed;
    {
      std::lock_guard lock(server_->mutex_);
      std::string line = "WriteValues ";
      for (std::size_t i = first; i < end; ++i) {
        line += (i > first ? ";" : "") + ua::ToString(items[i].node) + "=" + UaValueText(items[i].value);
      }
      // A Fail fault thrown here leaves the statuses of earlier batches; no item of this batch is
      // written.
      server_->JournalLocked(line);
      for (std::size_t i = first; i < end; ++i) {
        const std::string text = ua::ToString(items[i].node);
        statuses.push_back(server_->WriteStatusLocked(items[i].node, text));
        // A refused item keeps its Bad status and is skipped; the rest of the batch is still
        // written.
        if (statuses.back().IsBad()) continue;
        server_->values_[text] = items[i].value;
        changed.emplace_back(text, items[i].value);
      }
    }
    // Subscribers and the write hook hear of each accepted item after this batch's lock is
    // released and before the next batch is journaled.
    for (const auto& [node, value] : changed) server_->Written(node, value);
    first = end;
  } while (first < items.size());
}

void MemorySession::Subscribe(const std::vector<OpcUaMonitoredItem>& items, DataChangeCallback callback) {
  RequireConnected("CreateSubscription");
  // The session pointer serves only as an identity that Disconnect matches.
  MemoryServer::Subscriber subscriber{this, {}, std::move(callback)};
  // ua::ToString gives the same text Set uses as a key, so Notify's text comparison finds these
  // nodes.
  for (const auto& item : items) subscriber.nodes.push_back(ua::ToString(item.nodeId));
  std::lock_guard lock(server_->mutex_);
  // The subscriber is added only after the journal line, so a Fail fault on "Subscribe" leaves no
  // subscription.
  server_->JournalLocked("Subscribe " + std::to_string(items.size()));
  server_->subscribers_.push_back(std::move(subscriber));
}
