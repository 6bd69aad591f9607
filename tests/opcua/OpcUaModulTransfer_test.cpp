// The reservation and transfer operations of TOpcUaDataModul on the in-memory server with a
// manual clock: what they read and write by name, the Action they leave and the waits they make.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "platform/base64.h"
#include "tests/opcua/memory_fixture.h"

namespace verkbro::test {
namespace {

// Each test starts with stale text in File and handshake 5, so any clearing or overwriting done by
// InitFil or a transfer shows in the server's values.
class OpcUaModulTransferTest : public MemoryModulTest {
 protected:
  void SetUp() override {
    MemoryModulTest::SetUp();
    server->Set(kFile, std::string("left over"));
    server->Set(kHandshake, std::int32_t{5});
  }

  static constexpr const char* kFile = "ns=2;s=M0001.Torvex.File";
  static constexpr const char* kHandshake = "ns=2;s=M0001.Torvex.Handshake";
  static constexpr const char* kReservedBy = "ns=2;s=M0001.Torvex.ReservedBy";
};

// InitFil turns AutoUpdate back on and sends what was queued while it was off; afterwards File is
// empty and Handshake is 0.
TEST_F(OpcUaModulTransferTest, InitFilSendsTheQueueAndClearsBothVariables) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  modul->AutoUpdate = false;
  modul->SkrivString("Alive", "queued");
  // With AutoUpdate off the write only waits in the queue, so the server still holds the empty
  // Alive.
  EXPECT_EQ(server->Get("ns=2;s=M0001.Torvex.Alive"), ua::Variant(std::string()));
  modul->InitFil();
  EXPECT_TRUE(modul->AutoUpdate);
  EXPECT_EQ(server->Get("ns=2;s=M0001.Torvex.Alive"), ua::Variant(std::string("queued")));
  EXPECT_EQ(server->Get(kFile), ua::Variant(std::string()));
  EXPECT_EQ(server->Get(kHandshake), ua::Variant(std::int32_t{0}));
}

// With Handshake held at 0 the receiver never gets data: LesFilRaw polls 101 times with a 100 ms
// wait each on the manual clock (101 × 100 = 10100 ms), then returns false and records HS, content
// length and count in Action.
TEST_F(OpcUaModulTransferTest, ReceiverTimeOutRunsOnTheInjectedClock) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  server->Set(kHandshake, std::int32_t{0});
  std::string content;
  EXPECT_FALSE(modul->LesFilRaw(content));
  EXPECT_EQ(modul->Action, "LesFilRaw, HS=0, Length(Innhold)=0, Cnt=101");
  EXPECT_EQ(clock.clock.SleptTotal(), std::chrono::milliseconds(101 * 100));
  EXPECT_EQ(server->Get(kFile), ua::Variant(std::string()));
  EXPECT_EQ(server->Get(kHandshake), ua::Variant(std::int32_t{0}));
}

// On success Action is just the operation's name, unlike the detailed text a time-out leaves.
TEST_F(OpcUaModulTransferTest, TransfersFollowTheCurrentPrefixAndLeaveActionOnSuccess) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  server->Set("ns=2;s=M0001.Torvex.Sub.File", std::string());
  server->Set("ns=2;s=M0001.Torvex.Sub.Handshake", std::int32_t{0});
  // After SetPrefix("Sub") both transfers use Sub.File and Sub.Handshake; the sender leaves
  // handshake 6 and the encoded form of "abc", which LesFilRaw decodes back.
  modul->SetPrefix("Sub");
  ASSERT_TRUE(modul->SkrivFilRaw("abc"));
  EXPECT_EQ(modul->Action, "SkrivFilRaw");
  EXPECT_EQ(server->Get("ns=2;s=M0001.Torvex.Sub.File"), ua::Variant(std::string("YWJj")));
  EXPECT_EQ(server->Get("ns=2;s=M0001.Torvex.Sub.Handshake"), ua::Variant(std::int32_t{6}));
  // The device's own variables were not touched.
  EXPECT_EQ(server->Get(kFile), ua::Variant(std::string("left over")));
  std::string content;
  ASSERT_TRUE(modul->LesFilRaw(content));
  EXPECT_EQ(content, "abc");
  EXPECT_EQ(modul->Action, "LesFilRaw");
}

TEST_F(OpcUaModulTransferTest, ReservationClaimsAndAvsluttReleases) {
  std::string error;
  // BrukReservasjon turns reservations on. The expected stamp is built from the clock 100 ms
  // before now, so Reserver is expected to advance the manual clock by 100 ms before it writes
  // ReservedBy.
  ASSERT_TRUE(InitTorvex(error, 1, BrukReservasjon));
  ASSERT_TRUE(modul->Reserver(30, 20));
  EXPECT_TRUE(modul->IsReserved());
  EXPECT_EQ(server->Get(kReservedBy),
            ua::Variant(modul->SessionName() + ";" + Tid(clock.Now() - std::chrono::milliseconds(100), 30)));
  // Avslutt releases the claim by clearing ReservedBy.
  modul->Avslutt();
  EXPECT_FALSE(modul->IsReserved());
  EXPECT_EQ(server->Get(kReservedBy), ua::Variant(std::string()));
}

TEST_F(OpcUaModulTransferTest, WithoutReservationsReserverTouchesNothing) {
  std::string error;
  ASSERT_TRUE(InitTorvex(error));
  // ReservedBy is preset to another holder. With reservations off, Reserver still succeeds, and
  // the cleared journal shows the variable is neither read nor written.
  server->Set(kReservedBy, std::string("Other;99999999999999999"));
  server->ClearJournal();
  EXPECT_TRUE(modul->Reserver(30, 20));
  EXPECT_EQ(modul->SendRequestOgLesResponse("", 0), "");
  EXPECT_EQ(server->Count("Read " + std::string(kReservedBy)), 0);
  EXPECT_EQ(server->Count("Write " + std::string(kReservedBy)), 0);
}

}  // namespace
}  // namespace verkbro::test
