// The chunked file transfer: the whole content of one file (bytes) or one text moves between two
// OPC UA clients of one server through two variables of a device, "File" (String, one chunk or
// empty) and "Handshake" (Int32, what "File" holds). TOpcUaDataModul's SkrivFilRaw, LesFilRaw,
// SkrivFil and LesFil run these algorithms over a TransferPort bound to its session.
//
// "Handshake" values: 0 idle; 1 "File" holds a chunk and more follow (sender); 2 the receiver took
// the chunk (receiver); n >= 3 "File" holds the final chunk and n - 3 is the whole length (bytes
// for raw content, UTF-16 code units for text); any other value counts as no chunk. The sender
// always writes "File" before "Handshake". Raw content goes in blocks of 786,432 bytes, each Base64
// with CR LF after every 76 characters (platform/base64.h); text goes in blocks of 1,048,576 UTF-16
// units, a block edge never splitting a surrogate pair. Both sides poll every 100 ms and give up
// after 101 polls without progress.
//
// Limits: a final value must fit an Int32, so content longer than 2,147,483,644 units is refused
// before anything is sent, and a receiver stops once what it received passes that length (a sender
// that sends Handshake 1 forever cannot make it grow without bound).
//
// Raw content may also stream: the sender takes it block by block from a BlockSource and the
// receiver hands each decoded chunk to a BlockSink, so only one block and one chunk are held at a
// time whatever the content's length; the whole-content forms run on top of these.
//
// Failures: False with the failure text in `Action` (none for SkrivFil, where `Action` stays
// "SkrivFil"). An exception of the port passes out unchanged; nothing is reset then.
//
// Threading: runs on the calling thread and blocks it for the whole transfer; one transfer per
// port at a time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace FileTransfer {

// Raw bytes per chunk (768 KiB, a multiple of 3 so only the last chunk can carry padding).
inline constexpr std::size_t kRawBlockLength = 786'432;
// UTF-16 units per text chunk.
inline constexpr std::size_t kTextBlockLength = 1'048'576;
// Pause before every read of "Handshake".
inline constexpr std::chrono::milliseconds kPollInterval{100};
// Polls a side makes without progress before it gives up.
inline constexpr int kMaxPolls = 101;
// The longest content whose final Handshake value (length + 3) still fits an Int32.
inline constexpr std::size_t kMaxContentLength = 2'147'483'647 - 3;

// The two variables of one transfer and the pause between polls. TOpcUaDataModul resolves the
// node ids once per transfer and implements this with its single-node reads and writes, which do
// not touch Action; tests implement it in memory. Every member may throw; the exception ends the
// transfer.
class TransferPort {
 public:
  virtual ~TransferPort() = default;
  // "File" := text (written as an OPC UA String through the ANSI code page).
  virtual void WriteFile(std::string_view text) = 0;
  // text := "File". The transfer passes the same buffer for every chunk; the port may fill it or
  // hand over a buffer of its own.
  virtual void ReadFile(std::string& text) = 0;
  virtual void WriteHandshake(std::int32_t value) = 0;
  virtual std::int32_t ReadHandshake() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// Bounds a transfer keeps to; tests shrink maxContentLength to see the cut-off without gigabytes.
struct Limits {
  std::size_t maxContentLength = kMaxContentLength;
};

// Sends `Innhold` in raw chunks. True when every chunk was written and every non-final chunk
// acknowledged (the final chunk is not waited for). On False `Action` is "SkrivFilRaw, HS=<last
// Handshake read>, Length(Innhold)=<length>, Start=<1-based position of the next block>"; the
// variables keep what was last written.
bool SkrivFilRaw(TransferPort& port, std::string_view Innhold, std::string& Action,
                 const Limits& limits = {});

// Receives raw content into `Innhold` (emptied first). True when a final value arrived that matches
// the received length. Always (without an exception) leaves "File" empty and "Handshake" 0. On
// False `Innhold` holds what arrived and `Action` is "LesFilRaw, HS=<last Handshake read>,
// Length(Innhold)=<bytes received>, Cnt=<polls since the last chunk>"; a chunk that is not valid
// Base64 ends the transfer that way too.
bool LesFilRaw(TransferPort& port, std::string& Innhold, std::string& Action, const Limits& limits = {});

// The next `count` bytes of the content being sent, valid until the next call; std::nullopt when
// they cannot be had, which ends the transfer.
using BlockSource = std::function<std::optional<std::string_view>(std::size_t count)>;
// The bytes of one received chunk, in order; valid during the call only.
using BlockSink = std::function<void(std::string_view bytes)>;

// SkrivFilRaw of `length` bytes taken from `source` one block at a time, each asked for just
// before its chunk is written. A block the source cannot give (or gives with another length) ends
// the transfer with False and the failure text above, Start naming that block; the variables
// keep what was last written.
bool SkrivFilRaw(TransferPort& port, std::size_t length, const BlockSource& source, std::string& Action,
                 const Limits& limits = {});

// LesFilRaw handing each chunk's bytes to `sink` as soon as it is decoded instead of keeping them;
// on False `sink` has had what arrived.
bool LesFilRaw(TransferPort& port, const BlockSink& sink, std::string& Action, const Limits& limits = {});

// Sends the UTF-8 text `Innhold` in text chunks; its length counts UTF-16 units. As SkrivFilRaw,
// but a failure leaves `Action` at "SkrivFil".
bool SkrivFil(TransferPort& port, std::string_view Innhold, std::string& Action, const Limits& limits = {});

// Receives text chunks into `Innhold` (UTF-8, emptied first); the received length counts UTF-16
// units. As LesFilRaw, with "LesFil, ..." as the failure text.
bool LesFil(TransferPort& port, std::string& Innhold, std::string& Action, const Limits& limits = {});

// Cuts a UTF-8 text into the chunks SkrivFil sends: at most `blockLength` UTF-16 units each, an
// edge never inside a surrogate pair, and each character outside the Basic Multilingual Plane
// already through the ANSI filter of the string write (platform/codepage.h ThroughAnsi: "??", one
// "?" per UTF-16 unit), so the receiver's count in UTF-16 units agrees with the sender's final
// value. Malformed UTF-8 counts one unit per byte and is sent as "?". Empty text gives one empty
// chunk.
// `text` must outlive the chunker.
class TextChunker {
 public:
  explicit TextChunker(std::string_view text, std::size_t blockLength = kTextBlockLength);
  // The whole text's length in UTF-16 units.
  std::size_t Utf16Length() const { return units_; }
  // Puts the next chunk into `chunk`; false when every chunk has been taken.
  bool Next(std::string& chunk);
  // True once the last chunk has been taken.
  bool AtEnd() const { return taken_ && pos_ >= text_.size(); }

 private:
  std::string_view text_;
  std::size_t blockLength_;
  std::size_t units_ = 0;
  std::size_t pos_ = 0;  // byte position of the next chunk
  bool taken_ = false;   // at least one chunk taken
};

}  // namespace FileTransfer
