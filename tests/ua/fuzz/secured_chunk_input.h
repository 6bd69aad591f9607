// The fuzz entry for the secured receive path: hostile bytes through a client-side
// Basic256Sha256 policy and the secure channel's message assembler. Header-only, so the fuzz
// target and the corpus replay pick it up with decode_input.cpp alone.
//
// The first byte chooses: bit 0 the mode (0 Sign, 1 SignAndEncrypt); bit 1 the path:
//   raw (0):    the rest is a stream of UA-TCP chunks as a server would send them; nothing may get
//               past the security checks, and nothing may crash;
//   sealed (1): the rest is a list of pieces (2-byte little-endian length, then the piece: flag
//               byte, request-id byte, body) that a mirrored "server" policy seals correctly, so
//               padding removal, reassembly and the decoders see hostile content behind valid
//               signatures.
// Every message the assembler completes goes to `decode`. Only ua::Error may leave.
// Threading: one caller at a time (the key pairs are made once and shared).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "tests/ua/security_test_certificates.h"
#include "ua/binary_encoder.h"
#include "ua/message_assembler.h"
#include "ua/security_policy_basic256sha256.h"

namespace ua::fuzz {

// Cuts `data` into UA-TCP chunks by the length in each chunk header and hands each to
// `feed(Chunk&)`; stops at a length shorter than a header or running past the end.
template <typename Feed>
void ForEachChunk(const uint8_t* data, size_t size, Feed&& feed) {
  size_t offset = 0;
  while (size - offset >= kChunkHeaderSize) {
    const uint8_t* header = data + offset;
    const uint32_t length =
        header[4] | (header[5] << 8) | (header[6] << 16) | (static_cast<uint32_t>(header[7]) << 24);
    if (length < kChunkHeaderSize || length > size - offset) return;
    Chunk chunk;
    chunk.kind = static_cast<ChunkKind>(header[0] | (header[1] << 8) | (header[2] << 16));
    chunk.flag = static_cast<char>(header[3]);
    chunk.bytes.assign(header, header + length);
    offset += length;
    feed(chunk);
  }
}

inline void SecuredChunkStream(const uint8_t* data, size_t size,
                               const std::function<void(const uint8_t*, size_t)>& decode) {
  static const test::TestCertificate client = test::MakeTestCertificate(2048, "fuzz client");
  static const test::TestCertificate server = test::MakeTestCertificate(2048, "fuzz server");
  if (size == 0) return;
  const uint8_t choice = data[0];
  ++data;
  --size;
  const auto mode = (choice & 1) ? MessageSecurityMode::SignAndEncrypt : MessageSecurityMode::Sign;
  Basic256Sha256Policy ours({mode, client.der, client.key, server.der});
  Basic256Sha256Policy theirs({mode, server.der, server.key, client.der});
  const ByteString ourNonce = ours.NewClientNonce();
  ours.DeriveKeys(theirs.NewClientNonce());
  theirs.DeriveKeys(ourNonce);
  constexpr uint32_t kChannel = 7;
  constexpr uint32_t kToken = 1;
  MessageAssembler assembler(ours, AssemblerLimits{1u << 20, 64, 8});
  assembler.SetExpected(kChannel, kToken);

  auto feed = [&](Chunk& chunk) {
    auto message = assembler.Feed(chunk);  // ua::Error ends the stream, as it ends the channel
    if (message && message->kind == AssembledMessage::Kind::Response)
      decode(message->body.data(), message->body.size());
  };

  if ((choice & 2) == 0) {
    ForEachChunk(data, size, feed);
    return;
  }
  size_t offset = 0;
  uint32_t sequence = 0;
  while (size - offset >= 2) {
    size_t length = data[offset] | (data[offset + 1] << 8);
    offset += 2;
    length = std::min(length, size - offset);
    const uint8_t* piece = data + offset;
    offset += length;
    static const char flags[3] = {'F', 'C', 'A'};
    Chunk chunk;
    chunk.kind = ChunkKind::Message;
    chunk.flag = flags[length > 0 ? piece[0] % 3 : 0];
    BinaryEncoder e(chunk.bytes);
    e.WriteByte('M');
    e.WriteByte('S');
    e.WriteByte('G');
    e.WriteByte(static_cast<uint8_t>(chunk.flag));
    e.WriteUInt32(0);
    e.WriteUInt32(kChannel);
    e.WriteUInt32(kToken);
    const size_t plainStart = chunk.bytes.size();
    e.WriteUInt32(++sequence);
    e.WriteUInt32(length > 1 ? 1 + piece[1] % 4 : 1);
    if (length > 2) e.WriteRaw(piece + 2, length - 2);
    theirs.Seal(false, chunk.bytes, plainStart);
    feed(chunk);
  }
}

}  // namespace ua::fuzz
