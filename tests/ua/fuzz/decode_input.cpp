/*
 * Turns arbitrary fuzz bytes into calls on the client's decoders, choosing the path by the first
 * byte and returning whether any ua::Error escaped. DecodeAnyResponse reads the leading encoding
 * type id from a copy of the body and hands the whole body to the matching typed decoder.
 * ChunkStream and the secured path cut the bytes into chunks, reassemble them, and pass each
 * completed response to DecodeAnyResponse.
 */
#include "tests/ua/fuzz/decode_input.h"

#include <vector>

#include "tests/ua/fuzz/secured_chunk_input.h"
#include "ua/binary_decoder.h"
#include "ua/error.h"
#include "ua/message_assembler.h"
#include "ua/service_call.h"

namespace ua::fuzz {
namespace {

// The decoded value is discarded: only whether decoding throws matters.
template <typename Response>
void Decode(const std::vector<uint8_t>& body) {
  DecodeResponse<Response>(body, "fuzz");
}

void ChunkStream(const uint8_t* data, size_t size) {
  auto policy = MakeSecurityPolicyNone();
  MessageAssembler assembler(*policy, AssemblerLimits{1u << 20, 0, 8});
  ForEachChunk(data, size, [&](Chunk& chunk) {
    auto message = assembler.Feed(chunk);
    // Messages of any kind other than Response are ignored.
    if (message && message->kind == AssembledMessage::Kind::Response) {
      try {
        DecodeAnyResponse(message->body.data(), message->body.size());
      } catch (const Error&) {
        // A bad message ends only that message here; the stream goes on.
      }
    }
  });
}

}  // namespace

void DecodeAnyResponse(const uint8_t* data, size_t size) {
  // The copy is needed because the typed decoders take a vector; `peek` only reads the type id,
  // and the body goes on whole, type id included.
  const std::vector<uint8_t> body(data, data + size);
  BinaryDecoder peek(body);
  const NodeId type = peek.ReadNodeId();
  // Only numeric ids in namespace 0 can name a standard response.
  if (type.namespaceIndex != 0 || type.kind != NodeId::Kind::Numeric)
    throw Error(status::BadUnknownResponse, "fuzz: not a standard response");
  switch (type.numeric) {
    case ServiceFault::kTypeId:
      return Decode<ServiceFault>(body);
    case OpenSecureChannelResponse::kTypeId:
      return Decode<OpenSecureChannelResponse>(body);
    case GetEndpointsResponse::kTypeId:
      return Decode<GetEndpointsResponse>(body);
    case CreateSessionResponse::kTypeId:
      return Decode<CreateSessionResponse>(body);
    case ActivateSessionResponse::kTypeId:
      return Decode<ActivateSessionResponse>(body);
    case CloseSessionResponse::kTypeId:
      return Decode<CloseSessionResponse>(body);
    case ReadResponse::kTypeId:
      return Decode<ReadResponse>(body);
    case WriteResponse::kTypeId:
      return Decode<WriteResponse>(body);
    case CreateSubscriptionResponse::kTypeId:
      return Decode<CreateSubscriptionResponse>(body);
    case CreateMonitoredItemsResponse::kTypeId:
      return Decode<CreateMonitoredItemsResponse>(body);
    case PublishResponse::kTypeId:
      return Decode<PublishResponse>(body);
    case DeleteSubscriptionsResponse::kTypeId:
      return Decode<DeleteSubscriptionsResponse>(body);
    default:
      throw Error(status::BadUnknownResponse, "fuzz: unknown response type");
  }
}

bool DecodeFuzzInput(const uint8_t* data, size_t size) {
  if (size == 0) return false;
  // The first byte picks the mode, e.g. 0x05 % 4 = 1 gives the chunk stream; 2 and 6 both reach
  // the default branch.
  const uint8_t mode = data[0] % 4;
  ++data;
  --size;
  try {
    switch (mode) {
      case 0:
        DecodeAnyResponse(data, size);
        break;
      case 1:
        ChunkStream(data, size);
        break;
      case 3:
        // An error from the assembler itself is not caught here, so it ends the stream and the
        // call returns false.
        SecuredChunkStream(data, size, [](const uint8_t* body, size_t n) {
          try {
            DecodeAnyResponse(body, n);
          } catch (const Error&) {
            // A bad message ends only that message here; the stream goes on.
          }
        });
        break;
      default: {
        // The Variant is read from where the DataValue ended, in the same decoder.
        BinaryDecoder d(data, size);
        d.ReadDataValue();
        d.ReadVariant();
        break;
      }
    }
    // This is true even when messages inside a chunk stream failed, because those errors are
    // swallowed per message.
    return true;
  } catch (const Error&) {
    return false;
  }
}

}  // namespace ua::fuzz
