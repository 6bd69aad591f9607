#include "opcua/FileTransfer.h"

#include "platform/base64.h"
#include "platform/codepage.h"

namespace FileTransfer {
namespace {

constexpr std::int32_t kIdle = 0;
constexpr std::int32_t kMore = 1;
constexpr std::int32_t kTaken = 2;
constexpr std::int32_t kFinalBase = 3;

bool HoldsChunk(std::int32_t hs) { return hs == kMore || hs >= kFinalBase; }

// One code point of UTF-8 at text[i]; advances i. A malformed sequence gives U+FFFD and advances
// one byte (the rule of platform/codepage, so both count a text alike).
char32_t NextCodePoint(std::string_view text, std::size_t& i) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  const unsigned char b0 = byte(i);
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int length = 0;
  char32_t c = 0;
  char32_t minimum = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    length = 2, c = b0 & 0x1F, minimum = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    length = 3, c = b0 & 0x0F, minimum = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    length = 4, c = b0 & 0x07, minimum = 0x10000;
  } else {
    ++i;
    return 0xFFFD;
  }
  if (i + length > text.size()) {
    ++i;
    return 0xFFFD;
  }
  for (int k = 1; k < length; ++k) {
    const unsigned char b = byte(i + k);
    if ((b & 0xC0) != 0x80) {
      ++i;
      return 0xFFFD;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++i;
    return 0xFFFD;
  }
  i += length;
  return c;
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
  do {
    ++cnt;
    port.Sleep(kPollInterval);
    hs = port.ReadHandshake();
    if (HoldsChunk(hs)) {
      if (!take(port.ReadFile()) || length() > limits.maxContentLength) {
        refused = true;
        break;
      }
      if (hs == kMore) port.WriteHandshake(kTaken);
      cnt = 0;
    }
  } while (hs < kFinalBase && cnt < kMaxPolls);

  const bool success =
      !refused && hs >= kFinalBase && static_cast<std::size_t>(hs - kFinalBase) == length();
  // Whatever happened, leave the variables idle for the next transfer.
  port.WriteFile("");
  port.WriteHandshake(kIdle);
  if (!success) Action = ReceiverFailure(name, hs, length(), cnt);
  return success;
}

// The sending loop shared by raw and text: `next(chunk)` gives the next encoded chunk and returns
// whether it was the last. Returns true when done, else the last Handshake value read through `hs`.
template <typename Next>
bool Send(TransferPort& port, std::size_t length, Next next, std::int32_t& hs, std::size_t& start,
          std::size_t blockLength) {
  std::string chunk;
  start = 1;
  for (;;) {
    const bool last = next(chunk);
    start += blockLength;
    port.WriteFile(chunk);
    if (last) {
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
  std::size_t i = 0;
  while (i < text_.size()) units_ += NextCodePoint(text_, i) > 0xFFFF ? 2 : 1;
}

bool TextChunker::Next(std::string& chunk) {
  chunk.clear();
  if (AtEnd()) return false;
  taken_ = true;
  std::size_t units = 0;
  while (pos_ < text_.size()) {
    std::size_t i = pos_;
    const char32_t c = NextCodePoint(text_, i);
    const std::size_t width = c > 0xFFFF ? 2 : 1;
    // A pair that does not fit whole goes into the next chunk (unless a chunk could never hold it).
    if (units + width > blockLength_ && units > 0) break;
    if (c > 0xFFFF) {
      chunk += "??";
    } else if (c == 0xFFFD && i == pos_ + 1 && static_cast<unsigned char>(text_[pos_]) >= 0x80) {
      chunk += '?';  // a malformed byte
    } else {
      chunk.append(text_.substr(pos_, i - pos_));
    }
    units += width;
    pos_ = i;
    if (units >= blockLength_) break;
  }
  return true;
}

bool SkrivFilRaw(TransferPort& port, std::string_view Innhold, std::string& Action, const Limits& limits) {
  Action = "SkrivFilRaw";
  std::int32_t hs = kIdle;
  std::size_t start = 1;
  if (Innhold.size() > limits.maxContentLength) {
    // Its final Handshake value would not fit an Int32: refuse before writing anything.
    Action = SenderFailure(hs, Innhold.size(), start);
    return false;
  }
  std::size_t pos = 0;
  const auto next = [&](std::string& chunk) {
    const std::string_view block = Innhold.substr(pos, kRawBlockLength);
    pos += block.size();
    chunk = verkbro::Base64EncodeLines(block);
    return pos >= Innhold.size();
  };
  if (Send(port, Innhold.size(), next, hs, start, kRawBlockLength)) return true;
  Action = SenderFailure(hs, Innhold.size(), start);
  return false;
}

bool SkrivFil(TransferPort& port, std::string_view Innhold, std::string& Action, const Limits& limits) {
  Action = "SkrivFil";
  TextChunker chunker(Innhold);
  if (chunker.Utf16Length() > limits.maxContentLength) return false;
  const auto next = [&](std::string& chunk) {
    chunker.Next(chunk);
    return chunker.AtEnd();
  };
  std::int32_t hs = kIdle;
  std::size_t start = 1;
  return Send(port, chunker.Utf16Length(), next, hs, start, kTextBlockLength);
}

bool LesFilRaw(TransferPort& port, std::string& Innhold, std::string& Action, const Limits& limits) {
  Action = "LesFilRaw";
  Innhold.clear();
  const auto take = [&](const std::string& chunk) { return verkbro::Base64DecodeAppend(chunk, Innhold).empty(); };
  const auto length = [&] { return Innhold.size(); };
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
