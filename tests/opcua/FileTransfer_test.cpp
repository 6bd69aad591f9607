// The chunked file transfer on an in-memory pair of variables. Single-sided tests script the other
// side in the port's sleep, so the 10 s give-ups run instantly; the round trips run the real
// sender and receiver on two threads, each sleep ending as soon as the other side has written.
#include "opcua/FileTransfer.h"

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <climits>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/base64.h"
#include "platform/codepage.h"
#include "tests/support/random_bytes.h"

namespace {

using FileTransfer::Limits;
using FileTransfer::TransferPort;
using verkbro::test::RandomBytes;
using namespace std::chrono_literals;

// "File" and "Handshake" as a server holds them, with a journal of the writes.
struct Variables {
  std::mutex mutex;
  std::condition_variable changed;
  std::string file;
  std::int32_t handshake = 0;
  std::vector<std::string> journal;  // "File <n chars>" / "HS <value>", each prefixed with the writer
  int writes[2] = {0, 0};            // writes per side

  std::vector<std::string> Journal() {
    std::lock_guard<std::mutex> lock(mutex);
    return journal;
  }
  std::vector<std::int32_t> HandshakesBy(const std::string& who) {
    std::lock_guard<std::mutex> lock(mutex);
    std::vector<std::int32_t> values;
    for (const std::string& line : journal) {
      if (line.rfind(who + " HS ", 0) == 0) values.push_back(std::stoi(line.substr(who.size() + 4)));
    }
    return values;
  }
};

// One side's port on the variables. The write of "File" goes through the ANSI code page as the
// access layer's string write does. Sleep either runs `onSleep` (the scripted other side) or, in
// a two-sided test, waits until the other side has written since this side last slept.
class FakePort final : public TransferPort {
 public:
  FakePort(Variables& vars, int side, std::string name) : vars_(vars), side_(side), name_(std::move(name)) {}

  std::function<void(int sleepNo)> onSleep;  // scripted other side
  bool waitForOtherSide = false;
  int sleeps = 0;
  std::function<void()> failOnRead;  // may throw

  void WriteFile(std::string_view text) override {
    std::lock_guard<std::mutex> lock(vars_.mutex);
    vars_.file = verkbro::ThroughAnsi(text);
    Wrote("File " + std::to_string(text.size()));
  }
  void ReadFile(std::string& text) override {
    if (failOnRead) failOnRead();
    std::lock_guard<std::mutex> lock(vars_.mutex);
    text = vars_.file;
  }
  void WriteHandshake(std::int32_t value) override {
    std::lock_guard<std::mutex> lock(vars_.mutex);
    vars_.handshake = value;
    Wrote("HS " + std::to_string(value));
  }
  std::int32_t ReadHandshake() override {
    if (failOnRead) failOnRead();
    std::lock_guard<std::mutex> lock(vars_.mutex);
    return vars_.handshake;
  }
  void Sleep(std::chrono::milliseconds duration) override {
    EXPECT_EQ(duration, 100ms);
    ++sleeps;
    if (onSleep) onSleep(sleeps);
    if (!waitForOtherSide) return;
    // The other side gets its turn; a long silence counts as a poll that found nothing.
    std::unique_lock<std::mutex> lock(vars_.mutex);
    vars_.changed.wait_for(lock, 5s, [&] { return vars_.writes[1 - side_] != seenOtherWrites_; });
    seenOtherWrites_ = vars_.writes[1 - side_];
  }

 private:
  void Wrote(const std::string& what) {  // REQUIRES: vars_.mutex held
    vars_.journal.push_back(name_ + " " + what);
    ++vars_.writes[side_];
    vars_.changed.notify_all();
  }

  Variables& vars_;
  const int side_;
  const std::string name_;
  int seenOtherWrites_ = 0;
};

struct RoundTrip {
  bool sent = false;
  bool received = false;
  std::string sendAction;
  std::string receiveAction;
  std::string content;
};

// Runs the real sender and receiver against each other.
template <typename SendFn, typename ReceiveFn>
RoundTrip Exchange(Variables& vars, SendFn send, ReceiveFn receive) {
  FakePort sender(vars, 0, "S");
  FakePort receiver(vars, 1, "R");
  sender.waitForOtherSide = receiver.waitForOtherSide = true;
  RoundTrip r;
  std::thread t([&] { r.sent = send(sender, r.sendAction); });
  r.received = receive(receiver, r.content, r.receiveAction);
  t.join();
  return r;
}

TEST(FileTransferRaw, RoundTripsBlockByBlockWithTheHandshakeValues) {
  struct Case {
    std::size_t size;
    std::vector<std::int32_t> senderHandshakes;
    int acknowledgements;
  };
  const Case cases[] = {
      {0, {3}, 0},
      {1, {4}, 0},
      {786'432, {786'435}, 0},  // one chunk: no acknowledgement wait
      {786'433, {1, 786'436}, 1},
      {2 * 786'432 + 5, {1, 1, 2 * 786'432 + 8}, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    Variables vars;
    std::string content = RandomBytes(c.size, static_cast<unsigned>(c.size));
    for (std::size_t i = 0; i < content.size() && i < 256; ++i) content[i] = static_cast<char>(i);
    const RoundTrip r = Exchange(
        vars, [&](TransferPort& p, std::string& a) { return FileTransfer::SkrivFilRaw(p, content, a); },
        [&](TransferPort& p, std::string& out, std::string& a) {
          return FileTransfer::LesFilRaw(p, out, a);
        });
    EXPECT_TRUE(r.sent);
    EXPECT_TRUE(r.received);
    EXPECT_EQ(r.sendAction, "SkrivFilRaw");
    EXPECT_EQ(r.receiveAction, "LesFilRaw");
    EXPECT_TRUE(r.content == content);
    EXPECT_EQ(vars.HandshakesBy("S"), c.senderHandshakes);
    // The receiver acknowledges every non-final chunk and ends the transfer with 0.
    std::vector<std::int32_t> receiverHandshakes(c.acknowledgements, 2);
    receiverHandshakes.push_back(0);
    EXPECT_EQ(vars.HandshakesBy("R"), receiverHandshakes);
    EXPECT_EQ(vars.file, "");
    EXPECT_EQ(vars.handshake, 0);
  }
}

TEST(FileTransferRaw, EachChunkIsBase64OfOneBlockWithItsLineBreaks) {
  Variables vars;
  FakePort sender(vars, 0, "S");
  std::vector<std::string> chunks;
  // A scripted receiver: keeps each chunk and acknowledges it.
  sender.onSleep = [&](int) {
    std::lock_guard<std::mutex> lock(vars.mutex);
    if (vars.handshake == 1) {
      chunks.push_back(vars.file);
      vars.handshake = 2;
    }
  };
  const std::string content = RandomBytes(786'433, 5);
  std::string action;
  ASSERT_TRUE(FileTransfer::SkrivFilRaw(sender, content, action));
  chunks.push_back(vars.file);
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size(), 1'076'170u);
  EXPECT_EQ(chunks[0], verkbro::Base64EncodeLines(std::string_view(content).substr(0, 786'432)));
  EXPECT_EQ(chunks[1], verkbro::Base64EncodeLines(content.substr(786'432)));
  EXPECT_EQ(vars.handshake, 786'436);
  EXPECT_EQ(sender.sleeps, 1);
}

TEST(FileTransferRaw, SenderGivesUpWhenTheReceiverNeverAcknowledges) {
  Variables vars;
  FakePort sender(vars, 0, "S");
  std::string action;
  const std::string content = RandomBytes(1'000'000, 9);
  EXPECT_FALSE(FileTransfer::SkrivFilRaw(sender, content, action));
  EXPECT_EQ(action, "SkrivFilRaw, HS=1, Length(Innhold)=1000000, Start=786433");
  EXPECT_EQ(sender.sleeps, 101);
  // Nothing is reset: the first chunk stays in "File" and Handshake at 1.
  EXPECT_EQ(vars.handshake, 1);
  EXPECT_EQ(vars.file.size(), 1'076'170u);
}

TEST(FileTransferRaw, SenderStopsAtTheSecondUnacknowledgedChunkWithItsStart) {
  Variables vars;
  FakePort sender(vars, 0, "S");
  int acknowledged = 0;
  sender.onSleep = [&](int) {
    std::lock_guard<std::mutex> lock(vars.mutex);
    if (vars.handshake == 1 && acknowledged == 0) {
      vars.handshake = 2;
      ++acknowledged;
    }
  };
  std::string action;
  EXPECT_FALSE(FileTransfer::SkrivFilRaw(sender, RandomBytes(2'000'000, 3), action));
  EXPECT_EQ(action, "SkrivFilRaw, HS=1, Length(Innhold)=2000000, Start=1572865");
  EXPECT_EQ(sender.sleeps, 1 + 101);
}

// Streamed content is asked for one block at a time, each just before its chunk; a block the source
// cannot give ends the transfer there, with the failure text of that block.
TEST(FileTransferRaw, AStreamedSenderAsksForEachBlockAndStopsWhereTheSourceFails) {
  Variables vars;
  FakePort sender(vars, 0, "S");
  sender.onSleep = [&](int) {
    std::lock_guard<std::mutex> lock(vars.mutex);
    if (vars.handshake == 1) vars.handshake = 2;
  };
  const std::string content = RandomBytes(2 * 786'432 + 5, 8);
  std::vector<std::size_t> asked;
  std::string block;
  const FileTransfer::BlockSource source = [&](std::size_t count) -> std::optional<std::string_view> {
    asked.push_back(count);
    if (asked.size() == 3) return std::nullopt;  // the file shrank meanwhile
    block = content.substr((asked.size() - 1) * 786'432, count);
    return block;
  };
  std::string action;
  EXPECT_FALSE(FileTransfer::SkrivFilRaw(sender, content.size(), source, action));
  EXPECT_EQ(action, "SkrivFilRaw, HS=2, Length(Innhold)=1572869, Start=1572865");
  EXPECT_EQ(asked, (std::vector<std::size_t>{786'432, 786'432, 5}));
  EXPECT_EQ(vars.HandshakesBy("S"), (std::vector<std::int32_t>{1, 1}));
  EXPECT_EQ(vars.file, verkbro::Base64EncodeLines(std::string_view(content).substr(786'432, 786'432)));
}

TEST(FileTransferRaw, ReceiverGivesUpAfter101PollsWithoutAChunk) {
  // 0 idle, 2 a chunk already taken, a negative value: none of them is a chunk.
  for (const std::int32_t stale : {0, 2, -5}) {
    SCOPED_TRACE(stale);
    Variables vars;
    vars.handshake = stale;
    vars.file = "Zm9v";
    FakePort receiver(vars, 1, "R");
    std::string content = "old";
    std::string action;
    EXPECT_FALSE(FileTransfer::LesFilRaw(receiver, content, action));
    EXPECT_EQ(action, "LesFilRaw, HS=" + std::to_string(stale) + ", Length(Innhold)=0, Cnt=101");
    EXPECT_EQ(content, "");
    EXPECT_EQ(receiver.sleeps, 101);
    EXPECT_EQ(vars.file, "");
    EXPECT_EQ(vars.handshake, 0);
    EXPECT_EQ(vars.Journal(), (std::vector<std::string>{"R File 0", "R HS 0"}));
  }
}

TEST(FileTransferRaw, ReceiverWaitCountsFromTheLastChunk) {
  Variables vars;
  FakePort receiver(vars, 1, "R");
  // The first chunk arrives at the 50th poll, then nothing more.
  receiver.onSleep = [&](int n) {
    if (n != 50) return;
    std::lock_guard<std::mutex> lock(vars.mutex);
    vars.file = verkbro::Base64EncodeLines("abc");
    vars.handshake = 1;
  };
  std::string content;
  std::string action;
  EXPECT_FALSE(FileTransfer::LesFilRaw(receiver, content, action));
  EXPECT_EQ(action, "LesFilRaw, HS=2, Length(Innhold)=3, Cnt=101");
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(receiver.sleeps, 50 + 101);
}

TEST(FileTransferRaw, WrongFinalLengthFailsAndKeepsWhatArrived) {
  Variables vars;
  vars.file = verkbro::Base64EncodeLines("12345678");
  vars.handshake = 10;
  FakePort receiver(vars, 1, "R");
  std::string content;
  std::string action;
  EXPECT_FALSE(FileTransfer::LesFilRaw(receiver, content, action));
  EXPECT_EQ(action, "LesFilRaw, HS=10, Length(Innhold)=8, Cnt=0");
  EXPECT_EQ(content, "12345678");
  EXPECT_EQ(vars.file, "");
  EXPECT_EQ(vars.handshake, 0);
}

TEST(FileTransferRaw, StaleHandshakeOneIsTakenAsAChunkAndCaughtByTheFinalLength) {
  // A failed sender left its chunk and Handshake 1; nobody cleared them before this receiver.
  Variables vars;
  vars.file = verkbro::Base64EncodeLines("OLD");
  vars.handshake = 1;
  FakePort receiver(vars, 1, "R");
  // The next sender's only chunk follows once the stale one was acknowledged.
  receiver.onSleep = [&](int) {
    std::lock_guard<std::mutex> lock(vars.mutex);
    if (vars.handshake == 2) {
      vars.file = verkbro::Base64EncodeLines("NEW");
      vars.handshake = 3 + 3;
    }
  };
  std::string content;
  std::string action;
  EXPECT_FALSE(FileTransfer::LesFilRaw(receiver, content, action));
  EXPECT_EQ(content, "OLDNEW");
  EXPECT_EQ(action, "LesFilRaw, HS=6, Length(Innhold)=6, Cnt=0");
  EXPECT_EQ(vars.HandshakesBy("R"), (std::vector<std::int32_t>{2, 0}));
  EXPECT_EQ(vars.file, "");
  EXPECT_EQ(vars.handshake, 0);
}

TEST(FileTransferRaw, InvalidBase64EndsTheReceiveWithoutAcknowledging) {
  struct Case {
    std::int32_t handshake;
    std::string file;
  };
  const Case cases[] = {
      {1, "Zm9v!!!!"},            // a middle chunk
      {7, "Zm9v\r\nYmFy\r\nZg"},  // the final chunk, cut short
      {4, "not base64"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    Variables vars;
    vars.file = c.file;
    vars.handshake = c.handshake;
    FakePort receiver(vars, 1, "R");
    std::string content;
    std::string action;
    EXPECT_FALSE(FileTransfer::LesFilRaw(receiver, content, action));
    EXPECT_EQ(action, "LesFilRaw, HS=" + std::to_string(c.handshake) + ", Length(Innhold)=0, Cnt=1");
    EXPECT_EQ(content, "");
    EXPECT_EQ(vars.HandshakesBy("R"), std::vector<std::int32_t>{0});
    EXPECT_EQ(vars.file, "");
  }
}

TEST(FileTransferRaw, ReceiverCutsOffASenderThatNeverSendsAFinalValue) {
  Variables vars;
  FakePort receiver(vars, 1, "R");
  int chunksOffered = 0;
  // A sender that answers every acknowledgement with another chunk and Handshake 1.
  receiver.onSleep = [&](int) {
    std::lock_guard<std::mutex> lock(vars.mutex);
    if (vars.handshake == 0 || vars.handshake == 2) {
      vars.file = verkbro::Base64EncodeLines(std::string(300, 'x'));
      vars.handshake = 1;
      ++chunksOffered;
    }
  };
  Limits limits;
  limits.maxContentLength = 1000;
  std::string content;
  std::string action;
  EXPECT_FALSE(FileTransfer::LesFilRaw(receiver, content, action, limits));
  EXPECT_EQ(chunksOffered, 4);  // the fourth passes 1000 bytes and is not acknowledged
  EXPECT_EQ(content.size(), 1200u);
  EXPECT_EQ(action, "LesFilRaw, HS=1, Length(Innhold)=1200, Cnt=1");
  EXPECT_EQ(vars.HandshakesBy("R"), (std::vector<std::int32_t>{2, 2, 2, 0}));
}

TEST(FileTransferRaw, ContentWhoseFinalValueWouldOverflowInt32IsRefusedBeforeSending) {
  static_assert(FileTransfer::kMaxContentLength + 3 == INT32_MAX);
  // 2 GiB of untouched address space: refused before a byte of it is read.
  const std::size_t size = FileTransfer::kMaxContentLength + 1;
  void* region = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  ASSERT_NE(region, MAP_FAILED);
  Variables vars;
  FakePort sender(vars, 0, "S");
  std::string action;
  EXPECT_FALSE(
      FileTransfer::SkrivFilRaw(sender, std::string_view(static_cast<const char*>(region), size), action));
  munmap(region, size);
  EXPECT_EQ(action, "SkrivFilRaw, HS=0, Length(Innhold)=2147483645, Start=1");
  EXPECT_TRUE(vars.Journal().empty());

  // The same bound for text, counted in UTF-16 units; SkrivFil leaves no failure text.
  Limits limits;
  limits.maxContentLength = 4;
  EXPECT_TRUE(FileTransfer::SkrivFil(sender, "ab\xF0\x9D\x84\x9E", action, limits));  // 2 + 2 units: fits
  EXPECT_EQ(vars.handshake, 4 + 3);
  Variables other;
  FakePort sender2(other, 0, "S");
  EXPECT_FALSE(FileTransfer::SkrivFil(sender2, "abc\xF0\x9D\x84\x9E", action, limits));  // 5 units
  EXPECT_EQ(action, "SkrivFil");
  EXPECT_TRUE(other.Journal().empty());
}

TEST(FileTransferRaw, AnExceptionOfThePortEndsTheTransferWithoutReset) {
  Variables vars;
  vars.handshake = 1;
  vars.file = "Zm9v";
  FakePort receiver(vars, 1, "R");
  receiver.failOnRead = [] { throw std::runtime_error("Read failed: BadNotConnected"); };
  std::string content;
  std::string action;
  EXPECT_THROW(FileTransfer::LesFilRaw(receiver, content, action), std::runtime_error);
  EXPECT_EQ(action, "LesFilRaw");
  EXPECT_TRUE(vars.Journal().empty());
}

// "€" and "ø" are in Windows-1252; "Ω" is not; the G clef lies outside the Basic Multilingual
// Plane (two UTF-16 units).
const std::string kText = "Linje 1: 5 \xE2\x82\xAC\r\nLinje 2: \xC3\xB8l \xCE\xA9 \xF0\x9D\x84\x9E slutt\r\n";
const std::string kTextAsReceived = "Linje 1: 5 \xE2\x82\xAC\r\nLinje 2: \xC3\xB8l ? ?? slutt\r\n";

TEST(FileTransferText, RoundTripCountsUtf16UnitsThroughTheAnsiCodePage) {
  Variables vars;
  const RoundTrip r = Exchange(
      vars, [&](TransferPort& p, std::string& a) { return FileTransfer::SkrivFil(p, kText, a); },
      [&](TransferPort& p, std::string& out, std::string& a) { return FileTransfer::LesFil(p, out, a); });
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.received) << r.receiveAction;
  EXPECT_EQ(r.sendAction, "SkrivFil");
  EXPECT_EQ(r.receiveAction, "LesFil");
  EXPECT_EQ(r.content, kTextAsReceived);
  // 37 characters, the G clef counting two.
  EXPECT_EQ(verkbro::Utf16Length(kText), 38u);
  EXPECT_EQ(vars.HandshakesBy("S"), std::vector<std::int32_t>{38 + 3});
  EXPECT_EQ(vars.file, "");
  EXPECT_EQ(vars.handshake, 0);
}

TEST(FileTransferText, LargeTextRoundTripsInBlocksOfUtf16Units) {
  // Three blocks; the second edge falls on a surrogate pair, so that block is one unit shorter.
  std::string text(1'048'576, 'a');
  for (int i = 0; i < 1'048'575; ++i) text += "\xC3\xB8";
  text += "\xF0\x9D\x84\x9E";
  text += "tail\r\n";
  Variables vars;
  const RoundTrip r = Exchange(
      vars, [&](TransferPort& p, std::string& a) { return FileTransfer::SkrivFil(p, text, a); },
      [&](TransferPort& p, std::string& out, std::string& a) { return FileTransfer::LesFil(p, out, a); });
  EXPECT_TRUE(r.sent);
  EXPECT_TRUE(r.received) << r.receiveAction;
  const std::size_t units = 1'048'576 + 1'048'575 + 2 + 6;
  EXPECT_EQ(vars.HandshakesBy("S"), (std::vector<std::int32_t>{1, 1, static_cast<std::int32_t>(units + 3)}));
  EXPECT_EQ(r.content.size(), text.size() - 4 + 2);
  EXPECT_EQ(r.content.substr(r.content.size() - 8), "??tail\r\n");
}

TEST(FileTransferText, ChunkEdgesNeverSplitASurrogatePair) {
  const std::string clef = "\xF0\x9D\x84\x9E";
  struct Case {
    std::string text;
    std::size_t block;
    std::vector<std::string> chunks;
  };
  const Case cases[] = {
      {"", 4, {""}},
      {"abcd", 4, {"abcd"}},
      {"abcde", 4, {"abcd", "e"}},
      {"abc" + clef + "d", 4, {"abc", "??d"}},  // the pair would straddle the edge
      {"ab" + clef + "cd", 4, {"ab??", "cd"}},  // the pair ends the block exactly
      {"\xC3\xB8\xE2\x82\xAC\xCE\xA9"
       "d",
       2,
       {"\xC3\xB8\xE2\x82\xAC",
        "\xCE\xA9"
        "d"}},
      {"a\xFF"
       "b",
       2,
       {"a?", "b"}},  // a malformed byte is one unit
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    FileTransfer::TextChunker chunker(c.text, c.block);
    std::vector<std::string> chunks;
    std::string chunk;
    std::size_t units = 0;
    while (chunker.Next(chunk)) {
      chunks.push_back(chunk);
      units += verkbro::Utf16Length(chunk);
      EXPECT_LE(verkbro::Utf16Length(chunk), c.block);
    }
    EXPECT_EQ(chunks, c.chunks);
    EXPECT_EQ(units, chunker.Utf16Length());
    EXPECT_TRUE(chunker.AtEnd());
  }
  // At the real block length a pair at the edge moves whole into the next chunk.
  const std::string text = std::string(1'048'575, 'x') + clef;
  FileTransfer::TextChunker chunker(text);
  std::string first;
  std::string second;
  ASSERT_TRUE(chunker.Next(first));
  ASSERT_TRUE(chunker.Next(second));
  EXPECT_EQ(first.size(), 1'048'575u);
  EXPECT_EQ(second, "??");
  EXPECT_FALSE(chunker.Next(second));
}

TEST(FileTransferText, ReceiverCountsUnitsInItsFailureText) {
  Variables vars;
  vars.file = "\xE2\x82\xAC\xC3\xB8";  // two units, five bytes
  vars.handshake = 3 + 5;
  FakePort receiver(vars, 1, "R");
  std::string content;
  std::string action;
  EXPECT_FALSE(FileTransfer::LesFil(receiver, content, action));
  EXPECT_EQ(action, "LesFil, HS=8, Length(Innhold)=2, Cnt=0");
  EXPECT_EQ(content, "\xE2\x82\xAC\xC3\xB8");
  EXPECT_EQ(vars.handshake, 0);
}

}  // namespace
