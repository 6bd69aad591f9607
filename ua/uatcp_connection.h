// UA-TCP, the framing under the secure channel: the Hello/Acknowledge handshake that negotiates
// buffer and message sizes, Error messages from the server, and whole chunks ("MSG", "OPN",
// "CLO") read from and written to the socket. A chunk here is raw bytes with its 8-byte header;
// what is inside belongs to the secure channel.
// Threading: one reader thread calls ReceiveChunk while other threads call SendChunk (the caller
// serialises senders); Shutdown() from any thread wakes the reader.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ua/endpoint_url.h"
#include "ua/tcp_socket.h"

namespace ua {

// Sizes one side offers in Hello or the server grants in Acknowledge. 0 means "no limit" for
// maxMessageSize and maxChunkCount.
struct TransportLimits {
  uint32_t receiveBufferSize = 512 * 1024;
  uint32_t sendBufferSize = 512 * 1024;
  uint32_t maxMessageSize = 16 * 1024 * 1024;
  uint32_t maxChunkCount = 0;
};

// Message types as the first three header bytes spell them, read as a little-endian number.
enum class ChunkKind : uint32_t {
  Hello = 'H' | ('E' << 8) | ('L' << 16),
  Acknowledge = 'A' | ('C' << 8) | ('K' << 16),
  Error = 'E' | ('R' << 8) | ('R' << 16),
  Message = 'M' | ('S' << 8) | ('G' << 16),
  Open = 'O' | ('P' << 8) | ('N' << 16),
  Close = 'C' | ('L' << 8) | ('O' << 16),
};

struct Chunk {
  ChunkKind kind = ChunkKind::Message;
  char flag = 'F';             // 'F' final, 'C' intermediate, 'A' abort
  std::vector<uint8_t> bytes;  // the whole chunk, header included
};

inline constexpr size_t kChunkHeaderSize = 8;
// The smallest chunk buffer either side may negotiate.
inline constexpr uint32_t kMinBufferSize = 8192;

class UaTcpConnection {
 public:
  // Connects the socket and runs Hello/Acknowledge before `deadline`. Throws ua::Error: the
  // socket's errors, the server's Error message (its code and reason), BadTimeout, or
  // BadTcpMessageTypeInvalid / BadDecodingError for a reply that is not a valid Acknowledge;
  // BadShutdown once `cancelled` says so.
  static UaTcpConnection Connect(const EndpointUrl& url, const TransportLimits& ours, Deadline deadline,
                                 const ConnectCancelled& cancelled = {});
  // Runs Hello/Acknowledge over an already connected socket (tests).
  static UaTcpConnection Handshake(TcpSocket socket, const std::string& url, const TransportLimits& ours,
                                   Deadline deadline, const ConnectCancelled& cancelled = {});

  UaTcpConnection(UaTcpConnection&&) = default;
  UaTcpConnection& operator=(UaTcpConnection&&) = default;

  // What both sides agreed: chunk sizes we may send (server's receive buffer) and may receive
  // (our receive buffer, at least the server's send buffer), and the message limits of each side.
  uint32_t sendChunkSize() const { return sendChunkSize_; }
  uint32_t receiveChunkSize() const { return ours_.receiveBufferSize; }
  uint32_t serverMaxMessageSize() const { return server_.maxMessageSize; }
  uint32_t serverMaxChunkCount() const { return server_.maxChunkCount; }
  const TransportLimits& ourLimits() const { return ours_; }

  // Writes one complete chunk. REQUIRES: chunk.size() <= sendChunkSize(); callers serialise.
  void SendChunk(const std::vector<uint8_t>& chunk, Deadline deadline);
  // Reads the next chunk. Returns false when `wait` passed with no chunk begun. Once a chunk has
  // begun, its rest must arrive before `restDeadline` (default: 60 s from its first byte). Throws
  // BadConnectionClosed when the connection ends, the server's status for an "ERR" message,
  // BadTcpMessageTypeInvalid / BadTcpMessageTooLarge for a malformed header, BadTimeout when the
  // server stops in the middle of a chunk.
  bool ReceiveChunk(Chunk& out, std::chrono::milliseconds wait, std::optional<Deadline> restDeadline = {});

  void Shutdown() { socket_.Shutdown(); }
  // Makes a waiting ReceiveChunk return false at once (the reader then looks at its deadlines).
  void Interrupt() { socket_.Interrupt(); }

 private:
  UaTcpConnection(TcpSocket socket, const TransportLimits& ours) : socket_(std::move(socket)), ours_(ours) {}
  // Fills buffer_ until it holds `n` bytes past start_; false when `wait` passed before any byte.
  // Once bytes of a chunk are there, waits for the rest until `restDeadline`.
  bool Fill(size_t n, std::chrono::milliseconds wait, std::optional<Deadline> restDeadline);

  TcpSocket socket_;
  TransportLimits ours_;
  TransportLimits server_;
  uint32_t sendChunkSize_ = kMinBufferSize;
  std::vector<uint8_t> buffer_;  // received bytes not yet handed out: [start_, end_)
  size_t start_ = 0;
  size_t end_ = 0;
};

}  // namespace ua
