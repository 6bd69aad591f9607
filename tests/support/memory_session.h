// An OPC UA server in memory: the one test seam at the OPC UA boundary for the access layer and
// every module above it (a real TOpcUaDataModul runs on it; nothing above the session is faked).
//
// MemoryServer holds the variables (by node-id text, "ns=2;s=M0001.Torvex.Request"), the namespace
// table, a journal of the calls the sessions made, scripted faults (connect attempts that fail,
// calls that fail, nodes that refuse writes) and two hooks through which a test plays the other
// side (a remote client or a machine): OnRead runs before a read takes its value, OnWrite after a
// session's write. MemorySession is an OpcUaSession connected to one MemoryServer; a test hands the
// access layer a factory that makes sessions on its server.
//
// Behaviour as a real server shows it: a read of a node the server does not hold throws
// "Read <node>: BadNodeIdUnknown (0x80340000)", as does a write; a write to a read-only node throws
// BadNotWritable (a bulk write answers that status for the item); any call while not connected
// throws "... BadNotConnected"; a write keeps the type the value was written with; every change
// of a subscribed variable (by Set or by a session's write) is reported to the subscriber's
// callback on the thread that made the change, after the change.
//
// Journal lines: "Connect <session name>", "Disconnect", "ReadNamespaceArray", "Read <node>",
// "ReadValues <count>", "Write <node>=<value text>", "WriteValues <node>=<text>;<node>=<text>...",
// "Subscribe <count>".
//
// Threading: every member of both classes is safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "opcua/OpcUaSession.h"
#include "ua/types.h"

class MemoryServer : public std::enable_shared_from_this<MemoryServer> {
 public:
  MemoryServer();

  // The namespace table; default {"http://opcfoundation.org/UA/", "urn:memory:server"}.
  void SetNamespaces(std::vector<std::string> uris);
  // Adds or changes a variable (node-id text as ua::ToString writes it) and notifies subscribers.
  void Set(const std::string& node, const ua::Variant& value);
  // As Set, but no subscriber hears of it: a change the subscription missed, which only a poll
  // finds.
  void SetUnreported(const std::string& node, const ua::Variant& value);
  // The variable's value; Null when it does not exist.
  ua::Variant Get(const std::string& node) const;
  bool Has(const std::string& node) const;

  // The next `count` connect attempts throw std::runtime_error(message).
  void FailConnects(int count, const std::string& message);
  // While set, every call whose journal line begins with `journalPrefix` ("Write", "ReadValues",
  // "Subscribe", ...) is journaled and then throws std::runtime_error(message).
  void Fail(const std::string& journalPrefix, const std::string& message);
  void ClearFaults();
  // A session's WriteValues goes in calls of at most `items` items, each journaled on its own
  // ("WriteValues <node>=<text>;..."), as the client splits a long queue; 0 (the default): one call.
  void SetWriteBatch(std::size_t items);
  // From now on a session's write to `node` is refused with BadNotWritable; Set still changes it.
  void SetReadOnly(const std::string& node);
  // Called at the start of every single read with the node's text (before the value is taken),
  // so a test can change values while a timed read waits. One hook; a new one replaces it.
  void OnRead(std::function<void(const std::string& node)> hook);
  // Called after each value a session wrote (a bulk write: per accepted item, in order) with the
  // node's text and the value, on the writer's thread and outside the server's locks, so the hook
  // may answer with Set. One hook; a new one replaces it.
  void OnWrite(std::function<void(const std::string& node, const ua::Variant& value)> hook);

  std::vector<std::string> Journal() const;
  // Journal lines that begin with `prefix`.
  int Count(const std::string& prefix) const;
  void ClearJournal();
  // The settings of the last connect attempt.
  OpcUaConnectSettings LastConnect() const;
  // The subscribed node texts of the connected sessions, in subscription order.
  std::vector<std::string> Subscribed() const;

  // Makes a session on this server.
  std::unique_ptr<OpcUaSession> NewSession();
  OpcUaSessionFactory Factory();

 private:
  friend class MemorySession;
  struct Subscriber {
    const void* session;
    std::vector<std::string> nodes;
    OpcUaSession::DataChangeCallback callback;
  };

  void Log(std::string line);
  // Journals the line and throws when a fault is set for it. REQUIRES: mutex_ held.
  void JournalLocked(std::string line);
  void Notify(const std::string& node, const ua::Variant& value);
  // Notifies subscribers, then runs the write hook. REQUIRES: mutex_ not held.
  void Written(const std::string& node, const ua::Variant& value);
  // The status a session's write of `text` gets. REQUIRES: mutex_ held.
  ua::StatusCode WriteStatusLocked(const ua::NodeId& node, const std::string& text) const;

  mutable std::mutex mutex_;
  std::vector<std::string> namespaces_;
  std::map<std::string, ua::Variant> values_;
  std::vector<std::string> journal_;
  int failConnects_ = 0;
  std::string failConnectMessage_;
  std::string failPrefix_;
  std::string failMessage_;
  std::size_t writeBatch_ = 0;
  std::function<void(const std::string&)> readHook_;
  std::function<void(const std::string&, const ua::Variant&)> writeHook_;
  std::set<std::string> readOnly_;
  OpcUaConnectSettings lastConnect_;
  std::vector<Subscriber> subscribers_;
  // Held while a callback runs, so Disconnect returns only when no callback is running.
  std::recursive_mutex notifyMutex_;
};

class MemorySession final : public OpcUaSession {
 public:
  explicit MemorySession(std::shared_ptr<MemoryServer> server);
  ~MemorySession() override;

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
  void RequireConnected(const std::string& context) const;

  const std::shared_ptr<MemoryServer> server_;
  mutable std::mutex mutex_;
  bool connected_ = false;
};
