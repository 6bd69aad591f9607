/*
 * Feed turns each received chunk into nothing, a complete response or an abort. It checks the
 * message type and header, matches channel and token against what SetExpected set, lets the policy
 * verify and decrypt the chunk in place, checks the sequence number, and then appends the body to
 * the partial response of its request id until the final chunk. The last sequence number and the
 * partial responses are kept across calls, so chunks must be fed in arrival order.
 */
#include "ua/message_assembler.h"

#include <algorithm>

#include "ua/binary_decoder.h"
#include "ua/error.h"

namespace ua {

std::optional<AssembledMessage> MessageAssembler::Feed(Chunk& chunk) {
  if (chunk.kind != ChunkKind::Message && chunk.kind != ChunkKind::Open && chunk.kind != ChunkKind::Close)
    throw Error(status::BadTcpMessageTypeInvalid, "Unexpected message type from the server");
  if (chunk.bytes.size() < kChunkHeaderSize)
    throw Error(status::BadDecodingError, "Chunk shorter than its header");
  // Open chunks carry the asymmetric header (policy URI and two certificates); all other chunks
  // carry a token id.
  const bool asymmetric = chunk.kind == ChunkKind::Open;
  BinaryDecoder header(chunk.bytes.data() + kChunkHeaderSize, chunk.bytes.size() - kChunkHeaderSize);
  const uint32_t channelId = header.ReadUInt32();
  if (channelId_ != 0 && channelId != channelId_)
    throw Error(status::BadTcpSecureChannelUnknown, "Chunk for another secure channel");
  if (asymmetric) {
    const std::string uri = header.ReadString();
    header.ReadByteString();  // sender certificate: a secured policy checks it in Open()
    header.ReadByteString();  // receiver certificate thumbprint
    if (uri != policy_.Uri())
      throw Error(status::BadSecurityPolicyRejected, "The server answered with security policy " + uri);
  } else {
    const uint32_t tokenId = header.ReadUInt32();
    // Only Message chunks are held to the token. An expected token of 0 accepts any token, and the
    // previous token stays valid while a renewal takes over.
    if (chunk.kind == ChunkKind::Message && tokenId_ != 0 && tokenId != tokenId_ &&
        (previousTokenId_ == 0 || tokenId != previousTokenId_))
      throw Error(status::BadSecureChannelTokenUnknown, "Chunk with an unknown security token");
  }
  const size_t plainStart = kChunkHeaderSize + header.position();
  // Open returns where the plaintext ends; the first 8 plaintext bytes must hold the sequence
  // number and the request id.
  const size_t plainEnd = policy_.Open(asymmetric, chunk.bytes, plainStart);
  if (plainEnd < plainStart + 8 || plainEnd > chunk.bytes.size())
    throw Error(status::BadDecodingError, "Chunk too short for its sequence header");
  BinaryDecoder sequence(chunk.bytes.data() + plainStart, 8);
  const uint32_t sequenceNumber = sequence.ReadUInt32();
  const uint32_t requestId = sequence.ReadUInt32();
  if (lastSequence_) {
    // After 4294966271 the sequence number may wrap around to a number below 1024.
    const bool wrapped = *lastSequence_ > 4294966271u && sequenceNumber < 1024;
    // For example, a last number of 4294967000 followed by 5 is accepted, but 4294967000 followed
    // by 4294967002 is not.
    if (sequenceNumber != *lastSequence_ + 1 && !wrapped)
      throw Error(status::BadSequenceNumberInvalid, "Chunk out of sequence from the server");
  }
  lastSequence_ = sequenceNumber;

  // A Close chunk ends the channel only after its sequence number has been checked and recorded.
  if (chunk.kind == ChunkKind::Close)
    throw Error(status::BadSecureChannelClosed, "The server closed the secure channel");

  const uint8_t* body = chunk.bytes.data() + plainStart + 8;
  const size_t bodySize = plainEnd - plainStart - 8;
  if (chunk.flag == 'A') {
    partials_.erase(requestId);
    BinaryDecoder d(body, bodySize);
    const StatusCode code = d.ReadStatusCode();
    AssembledMessage abort;
    abort.kind = AssembledMessage::Kind::Abort;
    abort.requestId = requestId;
    // An abort whose status is not Bad is reported as BadCommunicationError, so the waiting caller
    // still sees a failure.
    abort.abortStatus = code.IsBad() ? code : StatusCode(status::BadCommunicationError);
    return abort;
  }
  auto it = partials_.find(requestId);
  if (it == partials_.end()) {
    // The count limit is checked only when a new request id starts; chunks of responses already in
    // progress are not held to it.
    if (partials_.size() >= limits_.maxPartialMessages)
      throw Error(status::BadTcpNotEnoughResources, "Too many responses in progress");
    it = partials_.emplace(requestId, Partial{}).first;
  }
  Partial& partial = it->second;
  if ((limits_.maxMessageSize != 0 && partial.body.size() + bodySize > limits_.maxMessageSize) ||
      (limits_.maxChunkCount != 0 && partial.chunks + 1 > limits_.maxChunkCount)) {
    throw Error(status::BadResponseTooLarge,
                "Response larger than " + std::to_string(limits_.maxMessageSize) + " bytes");
  }
  if (partial.chunks == 0 && chunk.flag == 'C' && partials_.size() == 1) {
    partial.body.reserve(std::max(bodySize, lastMultiChunkSize_));
  }
  partial.body.insert(partial.body.end(), body, body + bodySize);
  ++partial.chunks;
  if (chunk.flag != 'F') return std::nullopt;
  // A single-chunk response leaves the remembered size as it was.
  if (partial.chunks > 1) lastMultiChunkSize_ = partial.body.size();
  AssembledMessage message;
  message.requestId = requestId;
  message.body = std::move(partial.body);
  partials_.erase(it);
  return message;
}

}  // namespace ua
