#include "opcua/FileTransfer.h"

#include <algorithm>

#include "platform/base64.h"
#include "platform/codepage.h"

namespace FileTransfer {
namespace {

constexpr std::int32_t kIdle = 0;
constexpr std::int32_t kMore = 1;
constexpr std::int32_t kTaken = 2;
constexpr std::int32_t kFinalBase = 3;

bool HoldsChunk(std::int32_t hs) {
  return hs == kMore || hs >= kFinalBase;
}

std::string SenderFailure(std::int32_t hs, std::size_t length, std::size_t start) {
  return "SkrivFilRaw, HS=" + std::to_string(hs) + ", Length(Innhold)=" + std::to_string(length) +
         ", Start=" + std::to_string(start);
}

std::string ReceiverFailure(const char* name, std::int32_t hs, std::size_t length, int cnt) {
  return std::string(name) + ", HS=" + std::to_string(hs) + ", Length(Innhold)=" + std::to_string(length) +
         ", Cnt=" + std::to_string(cnt);
}

// Waits for the receiver to take a non-final chunk: up to kMaxPolls times a pause and a read of
// "Handshake". Returns the last value read (kTaken on success).
std::int32_t AwaitAcknowledgement(TransferPort& port) {
  std::int32_t hs = kIdle;
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    port.Sleep(kPollInterval);
    hs = port.ReadHandshake();
    if (hs == kTaken) break;
  }
  return hs;
}

// The receiving loop shared by raw and text: `take(chunk)` appends one chunk to the content and
// returns false when the chunk is not acceptable; `length()` is the content's length in the
// transfer's units.
template <typename Take, typename Length>
bool Receive(TransferPort& port, const char* name, std::string& Action, const Limits& limits, Take take,
             Length length) {
  std::int32_t hs = kIdle;
  int cnt = 0;
  bool refused = false;  // a chunk was not acceptable, or the content grew past what a final value holds
  std::string chunk;     // every chunk is read into this one buffer
  do {
    ++cnt;
    port.Sleep(kPollInterval);
    hs = port.ReadHandshake();
    if (HoldsChunk(hs)) {
      port.ReadFile(chunk);
      if (!take(chunk) || length() > limits.maxContentLength) {
        refused = true;
        break;
      }
      if (hs == kMore) port.WriteHandshake(kTaken);
      cnt = 0;
    }
  } while (hs < kFinalBase && cnt < kMaxPolls);

  const bool success = !refused && hs >= kFinalBase && static_cast<std::size_t>(hs - kFinalBase) == length();
  // Whatever happened, leave the variables idle for the next transfer.
  port.WriteFile("");
  port.WriteHandshake(kIdle);
  if (!success) Action = ReceiverFailure(name, hs, length(), cnt);
  return success;
}

// What the sender's source gave for the next chunk.
enum class Piece { kMore, kLast, kMissing };

// The sending loop shared by raw and text: `next(chunk)` puts the next encoded chunk into `chunk`
// and says whether it was the last, or that it is missing. Returns true when done, else false
// with the last Handshake value read in `hs`.
template <typename Next>
bool Send(TransferPort& port, std::size_t length, Next next, std::int32_t& hs, std::size_t& start,
          std::size_t blockLength) {
  std::string chunk;  // every chunk is encoded into this one buffer
  start = 1;
  for (;;) {
    const Piece piece = next(chunk);
    if (piece == Piece::kMissing) return false;
    start += blockLength;
    port.WriteFile(chunk);
    if (piece == Piece::kLast) {
      port.WriteHandshake(static_cast<std::int32_t>(length + kFinalBase));
      return true;
    }
    port.WriteHandshake(kMore);
    hs = AwaitAcknowledgement(port);
    if (hs != kTaken) return false;
  }
}

}  // namespace

TextChunker::TextChunker(std::string_view text, std::size_t blockLength)
    : text_(text), blockLength_(blockLength == 0 ? 1 : blockLength) {
  units_ = verkbro::Utf16Length(text_);
}

bool TextChunker::Next(std::string& chunk) {
  chunk.clear();
  if (AtEnd()) return false;
  taken_ = true;
  std::size_t units = 0;
  while (pos_ < text_.size()) {
    // A run of ASCII goes in whole: a unit per byte, unchanged by the ANSI filter.
    const std::size_t room = std::min(blockLength_ - units, text_.size() - pos_);
    std::size_t run = 0;
    while (run < room && static_cast<unsigned char>(text_[pos_ + run]) < 0x80) ++run;
    chunk.append(text_.substr(pos_, run));
    units += run;
    pos_ += run;
    if (units >= blockLength_ || pos_ >= text_.size()) break;

    std::size_t i = pos_;
    const std::optional<char32_t> c = verkbro::NextCodePoint(text_, i);
    const std::size_t width = verkbro::Utf16Units(c);
    // A pair that does not fit whole goes into the next chunk (unless a chunk could never hold it).
    if (units + width > blockLength_ && units > 0) break;
    const std::string_view character = text_.substr(pos_, i - pos_);
    if (width == 2 || !c) {
      chunk += verkbro::ThroughAnsi(character);  // "??" for a pair, "?" for a malformed byte
    } else {
      chunk.append(character);
    }
    units += width;
    pos_ = i;
    if (units >= blockLength_) break;
  }
  return true;
}

bool SkrivFilRaw(TransferPort& port, std::string_view Innhold, std::string& Action, const Limits& limits) {
  std::size_t pos = 0;
  const BlockSource source = [&](std::size_t count) -> std::optional<std::string_view> {
    const std::string_view block = Innhold.substr(pos, count);
    pos += block.size();
    return block;
  };
  return SkrivFilRaw(port, Innhold.size(), source, Action, limits);
}

bool SkrivFilRaw(TransferPort& port, std::size_t length, const BlockSource& source, std::string& Action,
                 const Limits& limits) {
  Action = "SkrivFilRaw";
  std::int32_t hs = kIdle;
  std::size_t start = 1;
  if (length > limits.maxContentLength) {
    // Its final Handshake value would not fit an Int32: refuse before writing anything.
    Action = SenderFailure(hs, length, start);
    return false;
  }
  std::size_t pos = 0;
  const auto next = [&](std::string& chunk) {
    const std::size_t count = std::min(kRawBlockLength, length - pos);
    const std::optional<std::string_view> block = source(count);
    if (!block || block->size() != count) return Piece::kMissing;
    pos += count;
    verkbro::Base64EncodeLines(*block, chunk);
    return pos >= length ? Piece::kLast : Piece::kMore;
  };
  if (Send(port, length, next, hs, start, kRawBlockLength)) return true;
  Action = SenderFailure(hs, length, start);
  return false;
}

bool SkrivFil(TransferPort& port, std::string_view Innhold, std::string& Action, const Limits& limits) {
  Action = "SkrivFil";
  TextChunker chunker(Innhold);
  if (chunker.Utf16Length() > limits.maxContentLength) return false;
  const auto next = [&](std::string& chunk) {
    chunker.Next(chunk);
    return chunker.AtEnd() ? Piece::kLast : Piece::kMore;
  };
  std::int32_t hs = kIdle;
  std::size_t start = 1;
  return Send(port, chunker.Utf16Length(), next, hs, start, kTextBlockLength);
}

bool LesFilRaw(TransferPort& port, std::string& Innhold, std::string& Action, const Limits& limits) {
  Innhold.clear();
  return LesFilRaw(
      port, [&](std::string_view bytes) { Innhold.append(bytes); }, Action, limits);
}

bool LesFilRaw(TransferPort& port, const BlockSink& sink, std::string& Action, const Limits& limits) {
  Action = "LesFilRaw";
  std::string block;  // each chunk is decoded into this one buffer
  std::size_t received = 0;
  const auto take = [&](const std::string& chunk) {
    block.clear();
    if (!verkbro::Base64DecodeAppend(chunk, block).empty()) return false;
    received += block.size();
    sink(block);
    return true;
  };
  const auto length = [&] { return received; };
  return Receive(port, "LesFilRaw", Action, limits, take, length);
}

bool LesFil(TransferPort& port, std::string& Innhold, std::string& Action, const Limits& limits) {
  Action = "LesFil";
  Innhold.clear();
  std::size_t units = 0;
  const auto take = [&](const std::string& chunk) {
    Innhold += chunk;
    units += verkbro::Utf16Length(chunk);
    return true;
  };
  const auto length = [&] { return units; };
  return Receive(port, "LesFil", Action, limits, take, length);
}

}  // namespace FileTransfer
