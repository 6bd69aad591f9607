// The chunked file transfer between two sessions of the real OPC UA server (node-opcua on
// loopback): one sends on a thread of its own, the other receives, through "File" and "Handshake"
// of the device M0001.Torvex.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "opcua/OpcUaModul.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/random_bytes.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace {

using verkbro::test::RandomBytes;
using verkbro::test::SharedOpcUaPeer;
using verkbro::test::WaitUntil;

class FileTransferPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    auto& peer = SharedOpcUaPeer();
    root.WriteFile(
        root.program_folder() + "INI/OpcUa.ini",
        "[OpcUa]\r\nURI=" + peer.Endpoint() + "\r\nUserName=Administrator\r\nPassword=Peer-Secret-1\r\n");
    sender = Connect();
    receiver = Connect();
  }

  std::unique_ptr<TOpcUaDataModul> Connect() {
    auto modul = std::make_unique<TOpcUaDataModul>();
    std::string error;
    EXPECT_TRUE(modul->Init(nullptr, 1, "Torvex", "", "", IngenReservasjon, error)) << error;
    EXPECT_EQ(error, "");
    return modul;
  }

  // The asking side prepares the variables, then both sides run at once.
  template <typename Send, typename Receive>
  void Exchange(Send send, Receive receive, bool& sent, bool& received) {
    receiver->InitFil();
    std::thread t([&] { sent = send(*sender); });
    received = receive(*receiver);
    t.join();
  }

  void ExpectIdle() {
    EXPECT_EQ(receiver->LesString("File"), "");
    EXPECT_EQ(receiver->LesInteger("Handshake"), 0);
  }

  verkbro::test::TempRoot root;
  std::unique_ptr<TOpcUaDataModul> sender;
  std::unique_ptr<TOpcUaDataModul> receiver;
};

TEST_F(FileTransferPeer, RawContentOfOneTwoAndThreeChunks) {
  for (const std::size_t size :
       {std::size_t{0}, std::size_t{786'432}, std::size_t{786'433}, std::size_t{2'000'000}}) {
    SCOPED_TRACE(size);
    const std::string content = RandomBytes(size, static_cast<unsigned>(size) + 1);
    std::string got;
    bool sent = false;
    bool received = false;
    Exchange([&](TOpcUaDataModul& m) { return m.SkrivFilRaw(content); },
             [&](TOpcUaDataModul& m) { return m.LesFilRaw(got); }, sent, received);
    EXPECT_TRUE(sent) << sender->Action;
    EXPECT_TRUE(received) << receiver->Action;
    EXPECT_EQ(sender->Action, "SkrivFilRaw");
    EXPECT_EQ(receiver->Action, "LesFilRaw");
    EXPECT_EQ(got.size(), content.size());
    EXPECT_TRUE(got == content);
    ExpectIdle();
  }
}

TEST_F(FileTransferPeer, TextWithCharactersInsideAndOutsideTheAnsiCodePage) {
  // "€" and "ø" are in Windows-1252, "Ω" is not, the G clef lies outside the Basic Multilingual
  // Plane; one "?" arrives per UTF-16 unit, so the final length still agrees.
  const std::string text =
      "Linje 1: 5 \xE2\x82\xAC\r\nLinje 2: \xC3\xB8l \xCE\xA9 \xF0\x9D\x84\x9E slutt\r\n";
  std::string got;
  bool sent = false;
  bool received = false;
  Exchange([&](TOpcUaDataModul& m) { return m.SkrivFil(text); },
           [&](TOpcUaDataModul& m) { return m.LesFil(got); }, sent, received);
  EXPECT_TRUE(sent);
  EXPECT_TRUE(received) << receiver->Action;
  EXPECT_EQ(got, "Linje 1: 5 \xE2\x82\xAC\r\nLinje 2: \xC3\xB8l ? ?? slutt\r\n");
  ExpectIdle();
}

TEST_F(FileTransferPeer, ReceiverThatFindsAStaleChunkFailsAndLeavesTheVariablesIdle) {
  // A sender that failed left its chunk and Handshake 1 behind; a receiver that starts without
  // InitFil takes it, and the next final value does not match what it then holds.
  sender->SkrivString("File", "T0xE");  // "OLD"
  sender->SkrivInteger("Handshake", 1);
  std::thread t([&] {
    // Once the stale chunk was acknowledged, a sender of "NEW" writes its only chunk.
    WaitUntil([&] { return sender->LesInteger("Handshake") == 2; }, std::chrono::seconds(4),
              "the acknowledgement", std::chrono::milliseconds(20));
    sender->SkrivString("File", "TkVX");
    sender->SkrivInteger("Handshake", 3 + 3);
  });
  std::string got;
  EXPECT_FALSE(receiver->LesFilRaw(got));
  t.join();
  EXPECT_EQ(got, "OLDNEW");
  EXPECT_EQ(receiver->Action, "LesFilRaw, HS=6, Length(Innhold)=6, Cnt=0");
  ExpectIdle();
}

}  // namespace
