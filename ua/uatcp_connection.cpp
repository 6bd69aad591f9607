/*
 * Runs the UA-TCP transport for one server connection. Connect opens the socket and hands it to
 * Handshake, which sends Hello, waits for Acknowledge, checks the granted buffer sizes and fixes
 * the outgoing chunk size. After that, ReceiveChunk reads one framed chunk at a time through Fill,
 * which keeps unread socket bytes in buffer_ between start_ and end_. An "ERR" chunk from the
 * server is turned into a thrown Error.
 */
#include "ua/uatcp_connection.h"

#include <algorithm>
#include <cstring>

#include "ua/binary_decoder.h"
#include "ua/binary_encoder.h"
#include "ua/error.h"

namespace ua {
namespace {

// Time allowed for the rest of a chunk once its first bytes have arrived, used when the caller
// gives no restDeadline.
constexpr auto kChunkStallLimit = std::chrono::seconds(60);

// Builds the value byte by byte as little-endian, so the result does not depend on the host's byte
// order.
uint32_t ReadLe32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

// An "ERR" message body: status code and reason.
Error ServerError(const uint8_t* body, size_t size) {
  // A body that cannot be decoded becomes BadTcpInternalError. The Error is returned rather than
  // thrown, so the caller throws it.
  try {
    BinaryDecoder d(body, size);
    const StatusCode code = d.ReadStatusCode();
    const std::string reason = d.ReadString();
    std::string text = "The server sent an error";
    if (!reason.empty()) text += " \"" + reason + "\"";
    return Error(code, text);
  } catch (const Error&) {
    return Error(status::BadTcpInternalError, "The server sent an unreadable error message");
  }
}

}  // namespace

UaTcpConnection UaTcpConnection::Connect(const EndpointUrl& url, const TransportLimits& ours,
                                         Deadline deadline, const ConnectCancelled& cancelled) {
  return Handshake(TcpSocket::Connect(url.host, url.port, deadline, cancelled), url.text, ours, deadline,
                   cancelled);
}

UaTcpConnection UaTcpConnection::Handshake(TcpSocket socket, const std::string& url,
                                           const TransportLimits& ours, Deadline deadline,
                                           const ConnectCancelled& cancelled) {
  UaTcpConnection c(std::move(socket), ours);
  std::vector<uint8_t> hello;
  BinaryEncoder e(hello);
  // The three-byte type "HEL" followed by the final-chunk flag 'F'.
  e.WriteRaw("HELF", 4);
  e.WriteUInt32(0);  // size, set below
  e.WriteUInt32(0);  // protocol version
  e.WriteUInt32(ours.receiveBufferSize);
  e.WriteUInt32(ours.sendBufferSize);
  e.WriteUInt32(ours.maxMessageSize);
  e.WriteUInt32(ours.maxChunkCount);
  // The endpoint URL is cut to at most 4096 bytes.
  e.WriteString(url.size() > 4096 ? url.substr(0, 4096) : url);
  const auto size = static_cast<uint32_t>(hello.size());
  // Patches the total message length into bytes 4..7 once the whole Hello has been encoded.
  std::memcpy(hello.data() + 4, &size, 4);
  c.socket_.SendAll(hello.data(), hello.size(), deadline);

  Chunk reply;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) throw Error(status::BadTimeout, "No answer to Hello from " + url);
    if (cancelled && cancelled()) throw Error(status::BadShutdown, "Hello to " + url + " cancelled");
    // Polls in short slices, 250 ms when a cancel callback exists and 500 ms otherwise, so timeout
    // and cancellation are checked between waits. The overall deadline also bounds a partly
    // received Acknowledge.
    if (c.ReceiveChunk(reply, std::min(left, std::chrono::milliseconds(cancelled ? 250 : 500)), deadline))
      break;
  }
  if (reply.kind != ChunkKind::Acknowledge)
    throw Error(status::BadTcpMessageTypeInvalid,
                "The server answered Hello with something other than Acknowledge");
  // The Acknowledge fields start after the 8-byte chunk header.
  BinaryDecoder d(reply.bytes.data() + kChunkHeaderSize, reply.bytes.size() - kChunkHeaderSize);
  d.ReadUInt32();  // protocol version
  c.server_.receiveBufferSize = d.ReadUInt32();
  c.server_.sendBufferSize = d.ReadUInt32();
  c.server_.maxMessageSize = d.ReadUInt32();
  c.server_.maxChunkCount = d.ReadUInt32();
  if (c.server_.receiveBufferSize < kMinBufferSize || c.server_.sendBufferSize < kMinBufferSize)
    throw Error(status::BadTcpInternalError, "The server acknowledged buffers below 8192 bytes");
  // ReceiveChunk rejects chunks larger than our receive buffer, so a larger server send buffer
  // could never be read.
  if (c.server_.sendBufferSize > ours.receiveBufferSize)
    throw Error(status::BadTcpInternalError, "The server wants to send chunks larger than we accept");
  // We send chunks no larger than both the server's receive buffer and our own send buffer. For
  // example, 65536 and 524288 give 65536.
  c.sendChunkSize_ = std::min(c.server_.receiveBufferSize, ours.sendBufferSize);
  return c;
}

void UaTcpConnection::SendChunk(const std::vector<uint8_t>& chunk, Deadline deadline) {
  socket_.SendAll(chunk.data(), chunk.size(), deadline);
}

bool UaTcpConnection::Fill(size_t n, std::chrono::milliseconds wait, std::optional<Deadline> restDeadline) {
  if (end_ - start_ >= n) return true;
  // Moves the unread bytes to the front when the space after start_ cannot hold n, or when nothing
  // is unread. For example, with a 65536-byte buffer, start_=60000, end_=62000 and n=8192, only
  // 5536 bytes remain, so 2000 bytes move to offset 0.
  if (start_ > 0 && (buffer_.size() - start_ < n || start_ == end_)) {
    std::memmove(buffer_.data(), buffer_.data() + start_, end_ - start_);
    end_ -= start_;
    start_ = 0;
  }
  // The buffer grows to at least 64 KiB, so several chunks can arrive in one Receive.
  if (buffer_.size() < n) buffer_.resize(std::max<size_t>(n, 64 * 1024));
  while (end_ - start_ < n) {
    // With no bytes pending, only `wait` applies, and a Receive returning 0 reports that no chunk
    // has begun.
    if (end_ == start_) {
      const size_t got = socket_.Receive(buffer_.data() + end_, buffer_.size() - end_, wait);
      if (got == 0) return false;
      end_ += got;
      continue;
    }
    // A chunk has begun: its rest must follow before the deadline.
    if (!restDeadline) restDeadline = SteadyClock::now() + kChunkStallLimit;
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(*restDeadline - SteadyClock::now());
    if (left.count() <= 0) throw Error(status::BadTimeout, "The server stopped in the middle of a message");
    // Receives in slices of at most one second and loops until n bytes are present or the rest
    // deadline passes.
    end_ += socket_.Receive(buffer_.data() + end_, buffer_.size() - end_,
                            std::min(left, std::chrono::milliseconds(1000)));
  }
  return true;
}

bool UaTcpConnection::ReceiveChunk(Chunk& out, std::chrono::milliseconds wait,
                                   std::optional<Deadline> restDeadline) {
  if (!Fill(kChunkHeaderSize, wait, restDeadline)) return false;
  const uint8_t* header = buffer_.data() + start_;
  // The type is the first three header bytes as a little-endian number, matching the ChunkKind
  // values.
  const uint32_t kind = header[0] | (header[1] << 8) | (header[2] << 16);
  const char flag = static_cast<char>(header[3]);
  const uint32_t size = ReadLe32(header + 4);
  switch (static_cast<ChunkKind>(kind)) {
    case ChunkKind::Acknowledge:
    case ChunkKind::Error:
    case ChunkKind::Message:
    case ChunkKind::Open:
    case ChunkKind::Close:
      break;
    default:
      throw Error(status::BadTcpMessageTypeInvalid, "Unknown message type from the server");
  }
  if (flag != 'F' && flag != 'C' && flag != 'A')
    throw Error(status::BadTcpMessageTypeInvalid, "Unknown chunk type from the server");
  // A chunk must hold at least four bytes after its 8-byte header and must fit our negotiated
  // receive buffer.
  if (size < kChunkHeaderSize + 4 || size > ours_.receiveBufferSize)
    throw Error(status::BadTcpMessageTooLarge, "Chunk of " + std::to_string(size) +
                                                   " bytes from the server (limit " +
                                                   std::to_string(ours_.receiveBufferSize) + ")");
  Fill(size, wait, restDeadline);
  out.kind = static_cast<ChunkKind>(kind);
  out.flag = flag;
  out.bytes.assign(buffer_.data() + start_, buffer_.data() + start_ + size);
  start_ += size;
  // Resetting both indices when everything is consumed lets the next Fill start at the front
  // without a memmove.
  if (start_ == end_) start_ = end_ = 0;
  // The ERR chunk has already been removed from the buffer before its status is thrown.
  if (out.kind == ChunkKind::Error) {
    throw ServerError(out.bytes.data() + kChunkHeaderSize, out.bytes.size() - kChunkHeaderSize);
  }
  return true;
}

}  // namespace ua
