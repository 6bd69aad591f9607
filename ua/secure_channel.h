// The secure channel: one UA-TCP connection over which request messages are split into chunks,
// secured by the security policy, and their responses reassembled and matched to the waiting
// request by request id. A reader thread owned by the channel receives every chunk, completes
// entries of the request table, and fails expired entries (it sleeps until a chunk arrives or the
// earliest deadline of the table or the token renewal is due). A
// blocking call is "register, send, wait for the response until a deadline"; asynchronous sends
// (Publish) get their response through a callback on the reader thread.
//
// States: Closed -> Connecting -> Open -> Closing -> Closed, and Faulted when the connection breaks
// or the server sends something malformed; every change is reported through the StateListener.
// Nothing is resent after a broken connection; a Faulted channel fails every call at once.
//
// Threading: Call/Send may be used from any number of threads; responses and state changes are
// delivered on the reader thread, so listeners and callbacks must not block or call Close().
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ua/message_assembler.h"
#include "ua/request_table.h"
#include "ua/security_policy.h"
#include "ua/uatcp_connection.h"

namespace ua {

enum class ChannelState { Closed, Connecting, Open, Closing, Faulted };
const char* ChannelStateName(ChannelState state);

struct ChannelOptions {
  TransportLimits limits;
  uint32_t requestedLifetimeMs = 3'600'000;
  std::chrono::milliseconds housekeepingInterval{200};  // pause before a failed token renewal is retried
  size_t maxPartialMessages = 64;                       // responses being reassembled at once
  // Asked while Open(url) connects the socket and waits for the Acknowledge.
  ConnectCancelled connectCancelled;
};

class SecureChannel {
 public:
  using StateListener = std::function<void(ChannelState state, StatusCode reason)>;
  using Callback = RequestTable::Callback;

  SecureChannel(std::unique_ptr<SecurityPolicy> policy, ChannelOptions options = {},
                StateListener listener = {});
  ~SecureChannel();
  SecureChannel(const SecureChannel&) = delete;
  SecureChannel& operator=(const SecureChannel&) = delete;

  // Connects, runs Hello/Acknowledge and OpenSecureChannel before `deadline`. Throws ua::Error
  // with a readable text on failure; the channel is then Faulted and holds no thread.
  // REQUIRES: state() is Closed.
  void Open(const EndpointUrl& url, Deadline deadline);
  // The same over a connection that already passed Hello/Acknowledge (tests).
  void Open(UaTcpConnection connection, Deadline deadline);

  // Sends one request message (`body` = encoding type id + encoded request) and registers
  // `callback` for its response. Returns the request id. Throws ua::Error at once when the channel
  // is not open (BadSecureChannelClosed / the fault's status), the request exceeds the server's
  // limits (BadRequestTooLarge) or sending fails; the callback is then never called.
  uint32_t Send(const std::vector<uint8_t>& body, Deadline deadline, Callback callback);

  // Send + wait: the response body (type id + encoded response). Throws ua::Error: BadTimeout when
  // `deadline` passes, the channel's fault status when the connection breaks meanwhile.
  std::vector<uint8_t> Call(const std::vector<uint8_t>& body, Deadline deadline);

  // Sends CloseSecureChannel (when open), closes the socket and stops the reader thread; fails
  // whatever is still outstanding with BadSecureChannelClosed. Never throws; idempotent.
  void Close();

  ChannelState state() const;
  // Why the channel faulted (empty when it did not).
  std::string faultText() const;
  uint32_t channelId() const { return channelId_; }
  uint32_t tokenId() const { return tokenId_; }
  // Negotiated limits of the connection (valid once open).
  uint32_t sendChunkSize() const { return sendChunkSize_; }
  // Responses that arrived for requests no longer waiting (timed out), dropped.
  uint64_t droppedResponses() const { return dropped_.load(); }
  SecurityPolicy& policy() { return *policy_; }

 private:
  // With `callerWaits` the caller sleeps until `deadline` itself and gives the entry up then, so
  // the reader need not wake for that deadline; otherwise the reader fails the entry when it passes.
  uint32_t SendMessage(ChunkKind kind, const std::vector<uint8_t>& body, Deadline deadline,
                       std::optional<Callback> callback, bool callerWaits = false);
  std::vector<uint8_t> Wait(ChunkKind kind, const std::vector<uint8_t>& body, Deadline deadline);
  // An OpenSecureChannel request (issue or renew) with a fresh client nonce, encoded with its type id.
  std::vector<uint8_t> OpenRequestBody(bool renew);
  void ReaderLoop();
  // How long the reader may sleep: until the earliest request deadline or the token renewal;
  // negative when nothing is due.
  std::chrono::milliseconds ReaderWait();
  void HandleChunk(Chunk& chunk);
  void Fault(StatusCode status, const std::string& text);
  void SetState(ChannelState state, StatusCode reason);
  void StopReader();
  [[noreturn]] void ThrowNotOpen() const;
  // Token renewal: at about 75 % of the revised lifetime the reader thread sends a renewing
  // OpenSecureChannel; its response installs the new token's keys. Chunks of the previous token
  // are still accepted until the server switches.
  void ScheduleRenewal(uint32_t revisedLifetimeMs);
  void RenewIfDue(Deadline now);

  std::unique_ptr<SecurityPolicy> policy_;
  const ChannelOptions options_;
  const StateListener listener_;

  mutable std::mutex stateMutex_;
  ChannelState state_ = ChannelState::Closed;
  StatusCode faultStatus_;
  std::string faultText_;

  std::optional<UaTcpConnection> connection_;
  std::thread reader_;
  std::atomic<bool> stopping_{false};
  RequestTable table_;

  std::mutex sendMutex_;  // one message's chunks go out together, in sequence-number order
  uint32_t sendSequence_ = 0;
  std::atomic<uint32_t> nextRequestId_{1};
  std::atomic<uint32_t> channelId_{0};
  std::atomic<uint32_t> tokenId_{0};
  std::atomic<uint32_t> previousTokenId_{0};
  std::atomic<Deadline::rep> renewAt_{0};  // steady-clock ticks; 0: none scheduled
  // When the sleeping reader wakes next by itself (steady-clock ticks), for senders to compare.
  std::atomic<Deadline::rep> readerWakeAt_{0};
  std::atomic<bool> renewing_{false};
  uint32_t sendChunkSize_ = 0;
  uint32_t serverMaxMessageSize_ = 0;
  uint32_t serverMaxChunkCount_ = 0;

  std::optional<MessageAssembler> assembler_;  // used by the reader thread only
  std::atomic<uint64_t> dropped_{0};
};

}  // namespace ua
