// OpcUaSession: the narrow view of one OPC UA server connection that the access layer
// (TOpcUaDataModul) works through: connect with an identity, read and write Value attributes
// singly and in batches, read the server's namespace table, and subscribe to data changes.
// UaClientSession implements it over our OPC UA client (ua/client.h); tests use the in-memory
// server of tests/support/memory_session.h.
//
// Errors: every failing call throws an exception whose what() is the readable reason (the client's
// ua::Error unchanged); the access layer puts that text into its own messages.
//
// Threading: the access layer calls every member from its service thread. The data-change
// callback given to Subscribe runs on the session's own I/O thread (in memory: on the thread that
// changed the value); it must not block and must not call back into the session. After
// Disconnect (or destruction) returns, the callback is never called again.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "ua/types.h"

struct OpcUaConnectSettings {
  std::string endpointUrl;
  std::string applicationUri;
  std::string productUri;
  std::string applicationName;  // the localized text's text
  std::string sessionName;
  std::string userName;
  std::string password;
  // True: message security mode SignAndEncrypt with the policy Basic256Sha256 only; false: None.
  bool signAndEncrypt = false;
  std::vector<uint8_t> certificateDer;       // the application instance certificate
  std::shared_ptr<EVP_PKEY> certificateKey;  // its private key
  // Host path of the certificate store: its "certs" hold the trusted server certificates.
  std::string pkiRoot;
};

// One value of a bulk write.
struct OpcUaWriteItem {
  ua::NodeId node;
  ua::Variant value;
};

// One monitored item: sampling interval 500 ms, queue size 10, on the Value attribute.
struct OpcUaMonitoredItem {
  ua::NodeId nodeId;
};

class OpcUaSession {
 public:
  // Receives one data change: the item's node id and its new value.
  using DataChangeCallback = std::function<void(const ua::NodeId& node, const ua::Variant& value)>;

  virtual ~OpcUaSession() = default;

  // One connect attempt with these settings (an open connection is closed first). Throws with a
  // readable reason when the attempt fails.
  virtual void Connect(const OpcUaConnectSettings& settings) = 0;
  // Closes the connection and stops every subscription. Never throws.
  virtual void Disconnect() noexcept = 0;
  virtual bool Connected() const = 0;

  // The server's namespace table, index = namespace index.
  virtual std::vector<std::string> ReadNamespaceArray() = 0;
  // The Value of one node; throws when the read fails or the value's status is Bad.
  virtual ua::Variant Read(const ua::NodeId& node) = 0;
  // The Values of many nodes in one call, in order; a Bad status gives a Null value.
  virtual std::vector<ua::Variant> ReadValues(const std::vector<ua::NodeId>& nodes) = 0;
  // Writes one Value; throws when the write fails or the server answers Bad.
  virtual void Write(const ua::NodeId& node, ua::Variant value) = 0;
  // Writes many Values, in order, in one or more calls; `statuses` receives one status per item,
  // unexamined, as each call is answered. Throws when a call gets no answer; `statuses` then holds
  // those of the items answered before it (a prefix of `items`).
  virtual void WriteValues(const std::vector<OpcUaWriteItem>& items,
                           std::vector<ua::StatusCode>& statuses) = 0;

  // Creates one subscription (publishing interval 1000 ms, lifetime count 60, keep-alive count
  // 10, no notification limit, priority 0, enabled) with these items, also when `items` is empty.
  // `callback` receives every data change of the items, in the order the server sent them.
  virtual void Subscribe(const std::vector<OpcUaMonitoredItem>& items, DataChangeCallback callback) = 0;
};

// Makes the session of a new access object.
using OpcUaSessionFactory = std::function<std::unique_ptr<OpcUaSession>()>;
