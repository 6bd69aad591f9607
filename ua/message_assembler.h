// The receiving half of the secure channel, without threads or sockets: takes each chunk read
// from the connection, checks its channel id, token and sequence number, lets the security policy
// verify and decrypt it, and joins the chunks of one response until its final chunk. Limits on
// message size, chunk count and responses in progress keep a hostile server from growing memory.
// Threading: used by one thread (the channel's reader).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <vector>

#include "ua/security_policy.h"
#include "ua/uatcp_connection.h"

namespace ua {

struct AssemblerLimits {
  uint32_t maxMessageSize = 16u << 20;  // 0: no limit
  uint32_t maxChunkCount = 0;           // 0: no limit
  size_t maxPartialMessages = 64;
};

struct AssembledMessage {
  enum class Kind { Response, Abort };
  Kind kind = Kind::Response;
  uint32_t requestId = 0;
  std::vector<uint8_t> body;  // Response: type id + encoded message
  StatusCode abortStatus;     // Abort: the server's status for the abandoned response
};

class MessageAssembler {
 public:
  MessageAssembler(SecurityPolicy& policy, AssemblerLimits limits) : policy_(policy), limits_(limits) {}

  // The channel and token the chunks must carry; 0 accepts any channel (before the channel is
  // open). `previousTokenId` is also accepted while a renewed token takes over.
  void SetExpected(uint32_t channelId, uint32_t tokenId, uint32_t previousTokenId = 0) {
    channelId_ = channelId;
    tokenId_ = tokenId;
    previousTokenId_ = previousTokenId;
  }

  // Consumes one chunk (its bytes may be changed in place by decryption). Returns a message when
  // the chunk ends one (final or abort chunk). Throws ua::Error for anything that must end the
  // channel: wrong channel or token, sequence gap, bad security, oversize, a CloseSecureChannel
  // from the server (BadSecureChannelClosed), malformed headers.
  std::optional<AssembledMessage> Feed(Chunk& chunk);

 private:
  struct Partial {
    std::vector<uint8_t> body;
    size_t chunks = 0;
  };
  SecurityPolicy& policy_;
  const AssemblerLimits limits_;
  uint32_t channelId_ = 0;
  uint32_t tokenId_ = 0;
  uint32_t previousTokenId_ = 0;
  std::optional<uint32_t> lastSequence_;
  std::map<uint32_t, Partial> partials_;
  // The body size of the last response that came in several chunks: a new one, begun while no
  // other is in progress, reserves that much at once instead of growing step by step (responses of
  // a kind, such as the reads of a chunked file transfer, tend to be alike).
  size_t lastMultiChunkSize_ = 0;
};

}  // namespace ua
