/*
 * Runs one OPC UA secure channel over a UA TCP connection. Open connects, starts the reader thread
 * and only then sends OpenSecureChannel through Wait, because only the reader delivers responses.
 * Senders register a callback in the RequestTable and then build and seal chunks under sendMutex_.
 * The reader feeds each chunk to the MessageAssembler, completes or fails table entries, expires
 * deadlines and renews the token at three quarters of its lifetime. Fault records the first error,
 * shuts the connection and fails every entry; Close sends CloseSecureChannel when open, stops the
 * reader and fails what is left.
 */
#include "ua/secure_channel.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>

#include "ua/binary_decoder.h"
#include "ua/binary_encoder.h"
#include "ua/error.h"

namespace ua {
namespace {

// Writes the 8-byte chunk header: the three low bytes of the kind, the flag byte and a zero size.
// SendMessage relies on the flag being at offset 3 and on the token id following at offset 12,
// after the 4-byte channel id.
void AppendChunkHeader(BinaryEncoder& e, ChunkKind kind, char flag) {
  const auto k = static_cast<uint32_t>(kind);
  e.WriteByte(static_cast<uint8_t>(k));
  e.WriteByte(static_cast<uint8_t>(k >> 8));
  e.WriteByte(static_cast<uint8_t>(k >> 16));
  e.WriteByte(static_cast<uint8_t>(flag));
  e.WriteUInt32(0);  // size, set when the chunk is sealed
}

// The OpenSecureChannel response in `reply`; throws ua::Error for a fault or a bad result.
OpenSecureChannelResponse DecodeOpenResponse(const std::vector<uint8_t>& reply) {
  BinaryDecoder d(reply);
  const NodeId type = d.ReadNodeId();
  if (type == NodeId::Numeric(0, ServiceFault::kTypeId)) {
    ServiceFault fault;
    fault.Decode(d);
    throw Error(fault.header.serviceResult, "OpenSecureChannel");
  }
  if (type != NodeId::Numeric(0, OpenSecureChannelResponse::kTypeId))
    throw Error(status::BadUnknownResponse, "OpenSecureChannel");
  OpenSecureChannelResponse response;
  response.Decode(d);
  if (response.header.serviceResult.IsBad()) throw Error(response.header.serviceResult, "OpenSecureChannel");
  return response;
}

std::string Seconds(Deadline from, Deadline to) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
  // Rounded to the nearest second: 1500 ms gives "2 s" and 1499 ms gives "1 s".
  return std::to_string((ms + 500) / 1000) + " s";
}

}  // namespace

const char* ChannelStateName(ChannelState state) {
  switch (state) {
    case ChannelState::Closed:
      return "Closed";
    case ChannelState::Connecting:
      return "Connecting";
    case ChannelState::Open:
      return "Open";
    case ChannelState::Closing:
      return "Closing";
    case ChannelState::Faulted:
      return "Faulted";
  }
  // Reached only for a value outside the enumerators.
  return "?";
}

SecureChannel::SecureChannel(std::unique_ptr<SecurityPolicy> policy, ChannelOptions options,
                             StateListener listener)
    : policy_(std::move(policy)), options_(options), listener_(std::move(listener)) {}

// Destruction runs Close, so the reader is joined and pending callbacks fail with
// BadSecureChannelClosed.
SecureChannel::~SecureChannel() {
  Close();
}

ChannelState SecureChannel::state() const {
  std::lock_guard lock(stateMutex_);
  return state_;
}

std::string SecureChannel::faultText() const {
  std::lock_guard lock(stateMutex_);
  return faultText_;
}

void SecureChannel::SetState(ChannelState state, StatusCode reason) {
  {
    std::lock_guard lock(stateMutex_);
    // Setting the current state again does nothing, so listeners see only changes; the listener
    // runs outside the lock.
    if (state_ == state) return;
    state_ = state;
  }
  if (listener_) listener_(state, reason);
}

void SecureChannel::Fault(StatusCode status, const std::string& text) {
  {
    std::lock_guard lock(stateMutex_);
    // Only the first fault is kept; later faults, and any that come after Close, do nothing.
    if (state_ == ChannelState::Faulted || state_ == ChannelState::Closed) return;
    faultStatus_ = status;
    faultText_ = text;
  }
  // Wake the reader (if this came from a sender) so the socket is not used again.
  if (connection_) connection_->Shutdown();
  SetState(ChannelState::Faulted, status);
  // The text is stored before the entries fail, so a Wait woken here can put it into its
  // "Connection lost" error.
  table_.FailAll(status);
}

void SecureChannel::ThrowNotOpen() const {
  std::lock_guard lock(stateMutex_);
  // A faulted channel reports its stored status and text; any other state gives
  // BadSecureChannelClosed.
  if (state_ == ChannelState::Faulted) throw Error::WithText(faultStatus_, "Not connected: " + faultText_);
  throw Error(status::BadSecureChannelClosed, "Not connected");
}

void SecureChannel::Open(const EndpointUrl& url, Deadline deadline) {
  SetState(ChannelState::Connecting, status::Good);
  std::optional<UaTcpConnection> connection;
  try {
    connection.emplace(UaTcpConnection::Connect(url, options_.limits, deadline, options_.connectCancelled));
  } catch (const Error& e) {
    {
      std::lock_guard lock(stateMutex_);
      faultStatus_ = e.status();
      faultText_ = e.what();
    }
    SetState(ChannelState::Faulted, e.status());
    throw;
  }
  Open(std::move(*connection), deadline);
}

void SecureChannel::Open(UaTcpConnection connection, Deadline deadline) {
  SetState(ChannelState::Connecting, status::Good);
  {
    std::lock_guard lock(stateMutex_);
    faultStatus_ = status::Good;
    faultText_.clear();
  }
  // SendMessage splits requests by sendChunkSize_ and refuses any request above the server's
  // limits.
  sendChunkSize_ = connection.sendChunkSize();
  serverMaxMessageSize_ = connection.serverMaxMessageSize();
  serverMaxChunkCount_ = connection.serverMaxChunkCount();
  connection_.emplace(std::move(connection));
  stopping_ = false;
  renewAt_ = 0;
  assembler_.emplace(*policy_, AssemblerLimits{options_.limits.maxMessageSize, options_.limits.maxChunkCount,
                                               options_.maxPartialMessages});
  // The reader must be running before the request goes out, because Wait returns only once the
  // reader completes the table entry.
  reader_ = std::thread([this] { ReaderLoop(); });

  try {
    const std::vector<uint8_t> body = OpenRequestBody(false);
    const OpenSecureChannelResponse response = DecodeOpenResponse(Wait(ChunkKind::Open, body, deadline));
    // Keys are derived before the channel counts as Open, so Send, which requires Open, seals its
    // first Message chunk with them.
    policy_->DeriveKeys(response.serverNonce);
    channelId_ = response.securityToken.channelId;
    tokenId_ = response.securityToken.tokenId;
    previousTokenId_ = 0;
    renewing_ = false;
    ScheduleRenewal(response.securityToken.revisedLifetime);
    SetState(ChannelState::Open, status::Good);
  } catch (const Error& e) {
    // A failure faults the channel, which fails the pending entries, and then stops the reader
    // before the error reaches the caller.
    Fault(e.status(), e.what());
    StopReader();
    throw;
  }
}

std::vector<uint8_t> SecureChannel::OpenRequestBody(bool renew) {
  OpenSecureChannelRequest request;
  request.header.timestamp = DateTime::Now();
  request.header.requestHandle = 1;
  request.header.timeoutHint = 10'000;
  // Request type 1 renews the token; 0 issues a new one.
  request.requestType = renew ? 1 : 0;
  request.securityMode = policy_->Mode();
  request.clientNonce = policy_->NewClientNonce();
  request.requestedLifetime = options_.requestedLifetimeMs;
  std::vector<uint8_t> body;
  BinaryEncoder e(body);
  e.WriteNodeId(NodeId::Numeric(0, OpenSecureChannelRequest::kTypeId));
  request.Encode(e);
  return body;
}

uint32_t SecureChannel::Send(const std::vector<uint8_t>& body, Deadline deadline, Callback callback) {
  if (state() != ChannelState::Open) ThrowNotOpen();
  return SendMessage(ChunkKind::Message, body, deadline, std::move(callback));
}

std::vector<uint8_t> SecureChannel::Call(const std::vector<uint8_t>& body, Deadline deadline) {
  if (state() != ChannelState::Open) ThrowNotOpen();
  return Wait(ChunkKind::Message, body, deadline);
}

std::vector<uint8_t> SecureChannel::Wait(ChunkKind kind, const std::vector<uint8_t>& body,
                                         Deadline deadline) {
  struct Waiter {
    std::mutex mutex;
    std::condition_variable cv;
    bool done = false;
    StatusCode status;
    std::vector<uint8_t> body;
  };
  // The Waiter is shared with the callback, so it stays alive whichever side finishes last.
  auto waiter = std::make_shared<Waiter>();
  const auto start = SteadyClock::now();
  auto answered = [waiter](StatusCode status, std::vector<uint8_t>&& reply) {
    std::lock_guard lock(waiter->mutex);
    waiter->status = status;
    waiter->body = std::move(reply);
    waiter->done = true;
    waiter->cv.notify_all();
  };
  // callerWaits keeps the reader from being woken for this deadline; the caller below times out on
  // its own.
  const uint32_t id = SendMessage(kind, body, deadline, std::move(answered), /*callerWaits=*/true);
  std::unique_lock lock(waiter->mutex);
  if (!waiter->cv.wait_until(lock, deadline, [&] { return waiter->done; })) {
    lock.unlock();
    // If Remove succeeds, no callback will run for this id. If it fails, the reader has already
    // taken the entry and its callback is about to set done, so the wait below is short.
    if (table_.Remove(id)) {
      throw Error(status::BadTimeout, "No response from the server within " + Seconds(start, deadline));
    }
    // The response or failure is being delivered right now.
    lock.lock();
    waiter->cv.wait(lock, [&] { return waiter->done; });
  }
  if (waiter->status.IsBad()) {
    // A BadTimeout from the reader's Expire is reported the same way as the caller's own timeout.
    if (waiter->status == StatusCode(status::BadTimeout))
      throw Error(status::BadTimeout, "No response from the server within " + Seconds(start, deadline));
    const std::string text = faultText();
    // A stored fault text means the channel faulted; otherwise the status came from a server abort
    // or from Close.
    if (!text.empty()) throw Error::WithText(waiter->status, "Connection lost: " + text);
    throw Error(waiter->status, "Request failed");
  }
  return std::move(waiter->body);
}

uint32_t SecureChannel::SendMessage(ChunkKind kind, const std::vector<uint8_t>& body, Deadline deadline,
                                    std::optional<Callback> callback, bool callerWaits) {
  const bool asymmetric = kind == ChunkKind::Open;
  // Headers up to the plaintext, the same for every chunk of this message.
  std::vector<uint8_t> header;
  {
    BinaryEncoder e(header);
    AppendChunkHeader(e, kind, 'F');
    e.WriteUInt32(channelId_);
    if (asymmetric) {
      e.WriteString(policy_->Uri());
      e.WriteByteString(policy_->SenderCertificate());
      e.WriteByteString(policy_->ReceiverCertificateThumbprint());
    } else {
      e.WriteUInt32(tokenId_);
    }
  }
  const size_t maxBody = policy_->MaxBodySize(asymmetric, sendChunkSize_, header.size());
  // There is at least one chunk, so an empty body is still sent; for example, 20000 bytes with
  // maxBody 8000 give 3 chunks.
  const size_t chunkCount = std::max<size_t>(1, (body.size() + maxBody - 1) / maxBody);
  if ((serverMaxMessageSize_ != 0 && body.size() > serverMaxMessageSize_) ||
      (serverMaxChunkCount_ != 0 && chunkCount > serverMaxChunkCount_)) {
    throw Error(status::BadRequestTooLarge, "Request of " + std::to_string(body.size()) +
                                                " bytes exceeds the server's message limit of " +
                                                std::to_string(serverMaxMessageSize_) + " bytes");
  }

  // Id 0 is skipped when the counter wraps. The entry is registered below before any chunk is
  // sent, so a response that arrives at once still finds its callback.
  uint32_t requestId = nextRequestId_.fetch_add(1);
  if (requestId == 0) requestId = nextRequestId_.fetch_add(1);
  // A deadline earlier than every one the reader knows wakes it, so it expires that one in time;
  // a waiting caller keeps its own deadline.
  const bool wakeReader = callback && table_.Add(requestId, deadline, std::move(*callback)) && !callerWaits &&
                          deadline.time_since_epoch().count() < readerWakeAt_.load();

  // The send lock keeps the chunks of one message together and in sequence-number order, and keeps
  // a renewal from changing the token id and keys in the middle of a message.
  std::lock_guard sendLock(sendMutex_);
  if (wakeReader && connection_) connection_->Interrupt();
  if (!asymmetric) {
    // A renewal may have installed a new token since the header was built.
    const uint32_t token = tokenId_;
    // The token id is written little-endian at offset 12: 8 bytes of chunk header, then 4 bytes of
    // channel id.
    for (int i = 0; i < 4; ++i) header[12 + i] = static_cast<uint8_t>(token >> (8 * i));
  }
  std::vector<uint8_t> chunk;
  chunk.reserve(std::min<size_t>(sendChunkSize_, header.size() + 8 + body.size() + 512));
  try {
    for (size_t i = 0; i < chunkCount; ++i) {
      const size_t offset = i * maxBody;
      const size_t length = std::min(maxBody, body.size() - offset);
      chunk.assign(header.begin(), header.end());
      // The flag byte is 'C' for every chunk but the last, and 'F' for the last.
      chunk[3] = static_cast<uint8_t>(i + 1 == chunkCount ? 'F' : 'C');
      const size_t plainStart = chunk.size();
      BinaryEncoder e(chunk);
      // Sequence numbers rise by one per chunk across all messages, under the send lock.
      e.WriteUInt32(++sendSequence_);
      e.WriteUInt32(requestId);
      e.WriteRaw(body.data() + offset, length);
      policy_->Seal(asymmetric, chunk, plainStart);
      // StopReader resets connection_ under the send lock held here, so the connection cannot
      // vanish mid-send; this check catches one that is already gone.
      if (!connection_) throw Error(status::BadSecureChannelClosed, "Not connected");
      connection_->SendChunk(chunk, deadline);
    }
  } catch (const Error& e) {
    // The entry is removed before the fault, so this caller gets the failure only as the exception
    // and not also through its callback.
    table_.Remove(requestId);
    // A message half sent leaves the stream unusable.
    Fault(e.status(), e.what());
    throw;
  }
  return requestId;
}

std::chrono::milliseconds SecureChannel::ReaderWait() {
  // Published before the look at the table: a request added meanwhile sees it and wakes the reader.
  readerWakeAt_ = Deadline::max().time_since_epoch().count();
  Deadline due = table_.Earliest();
  const Deadline::rep renewAt = renewAt_.load();
  // A renewal already in flight is no reason to wake; its request has its own table deadline.
  if (renewAt != 0 && !renewing_) due = std::min(due, Deadline(Deadline::duration(renewAt)));
  readerWakeAt_ = due.time_since_epoch().count();
  // Gives -1 ms when there is neither a pending deadline nor a renewal to wait for.
  if (due == Deadline::max()) return std::chrono::milliseconds(-1);
  // The time is rounded up so the reader wakes at or after the deadline and Expire then finds it
  // due; a deadline already past gives 0.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - SteadyClock::now());
  return std::max(left, std::chrono::milliseconds(0));
}

void SecureChannel::ReaderLoop() {
  pthread_setname_np(pthread_self(), "ua-reader");  // tells the threads apart in ps and /proc
  // The reader sleeps until a chunk arrives or the next deadline of the table or the token
  // renewal is due; it looks at both after every wake-up.
  while (!stopping_) {
    try {
      Chunk chunk;
      if (connection_->ReceiveChunk(chunk, ReaderWait())) HandleChunk(chunk);
      const auto now = SteadyClock::now();
      table_.Expire(now);
      RenewIfDue(now);
    } catch (const Error& e) {
      // With stopping_ set, the error comes from StopReader's own shutdown and is not a fault.
      if (!stopping_) {
        const bool closed = e.status() == StatusCode(status::BadConnectionClosed);
        Fault(e.status(),
              closed ? std::string("The server closed the connection (") + StatusCodeText(e.status()) + ")"
                     : e.what());
      }
      return;
    } catch (const std::exception& e) {
      if (!stopping_) Fault(status::BadInternalError, e.what());
      return;
    }
  }
}

void SecureChannel::HandleChunk(Chunk& chunk) {
  // The expected ids are set for each chunk because a renewal, completed on this thread, changes
  // the token between chunks.
  assembler_->SetExpected(channelId_, tokenId_, previousTokenId_);
  std::optional<AssembledMessage> message = assembler_->Feed(chunk);
  if (!message) return;
  if (message->kind == AssembledMessage::Kind::Abort) {
    table_.Fail(message->requestId, message->abortStatus);
    return;
  }
  // A response with no table entry (timed out, removed or unknown) is counted in dropped_.
  if (!table_.Complete(message->requestId, std::move(message->body))) ++dropped_;
}

void SecureChannel::ScheduleRenewal(uint32_t revisedLifetimeMs) {
  // A revised lifetime of 0 falls back to the requested one. Renewal is due at three quarters of
  // the lifetime: 600000 ms gives 450000 ms. The division comes first, so 10 ms gives 6 ms.
  const uint32_t lifetime = revisedLifetimeMs ? revisedLifetimeMs : options_.requestedLifetimeMs;
  const auto due = SteadyClock::now() + std::chrono::milliseconds(lifetime / 4 * 3);
  renewAt_ = due.time_since_epoch().count();
  // The reader may be asleep without a deadline: it takes the new one now.
  std::lock_guard sendLock(sendMutex_);
  // Interrupt runs under the send lock because StopReader resets connection_ under that lock.
  if (connection_) connection_->Interrupt();
}

void SecureChannel::RenewIfDue(Deadline now) {
  if (renewing_ || now.time_since_epoch().count() < renewAt_ || state() != ChannelState::Open) return;
  // renewing_ allows one renewal at a time; the callback clears it once the renewal succeeds or
  // its request fails.
  renewing_ = true;
  const std::vector<uint8_t> body = OpenRequestBody(true);
  // The response arrives on this reader thread; a failed renewal is tried again one housekeeping
  // interval later.
  SendMessage(ChunkKind::Open, body, now + std::chrono::seconds(10),
              [this](StatusCode status, std::vector<uint8_t>&& reply) {
                if (status.IsBad()) {
                  renewAt_ = (SteadyClock::now() + options_.housekeepingInterval).time_since_epoch().count();
                  renewing_ = false;
                  return;
                }
                const OpenSecureChannelResponse response =
                    DecodeOpenResponse(reply);  // throws: channel faults
                {
                  // Senders pick the token id and the keys together under the send lock.
                  std::lock_guard sendLock(sendMutex_);
                  policy_->DeriveKeys(response.serverNonce);
                  // The old token stays accepted for incoming chunks until the next renewal
                  // replaces it.
                  previousTokenId_ = tokenId_.load();
                  tokenId_ = response.securityToken.tokenId;
                }
                ScheduleRenewal(response.securityToken.revisedLifetime);
                renewing_ = false;
              });
}

void SecureChannel::StopReader() {
  // stopping_ is set before Shutdown so the reader ends without reporting a fault.
  stopping_ = true;
  if (connection_) connection_->Shutdown();
  // There is no join when this is called from the reader thread itself.
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
  // A sender of another thread may still be inside SendChunk (a Disconnect during a call): the
  // connection goes away only once it is out.
  std::lock_guard sendLock(sendMutex_);
  connection_.reset();
}

void SecureChannel::Close() {
  const ChannelState current = state();
  // Nothing to do once the channel is closed and no reader is left.
  if (current == ChannelState::Closed && !reader_.joinable()) return;
  if (current == ChannelState::Open) {
    SetState(ChannelState::Closing, status::Good);
    try {
      std::vector<uint8_t> body;
      BinaryEncoder e(body);
      e.WriteNodeId(NodeId::Numeric(0, CloseSecureChannelRequest::kTypeId));
      CloseSecureChannelRequest request;
      request.header.timestamp = DateTime::Now();
      request.Encode(e);
      // The message has no callback and a 1 s deadline, so no response is awaited.
      SendMessage(ChunkKind::Close, body, SteadyClock::now() + std::chrono::seconds(1), std::nullopt);
    } catch (const Error&) {
      // The channel goes away either way.
    }
  }
  // From any state, the reader stops and the remaining entries fail with BadSecureChannelClosed
  // before the state becomes Closed.
  StopReader();
  table_.FailAll(status::BadSecureChannelClosed);
  SetState(ChannelState::Closed, status::Good);
}

}  // namespace ua
