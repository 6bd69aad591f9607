// Two sessions of the real OPC UA server (node-opcua on loopback) claiming one device through
// "ReservedBy". The second session runs as machine 2 with its device prefix pointed at M0001's
// Torvex device, so both share the variables but have different session names.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "opcua/OpcUaModul.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/temp_root.h"

namespace {

using verkbro::test::SharedOpcUaPeer;

class ReservationPeer : public ::testing::Test {
 protected:
  void SetUp() override {
    VERKBRO_REQUIRE_OPCUA_PEER();
    auto& peer = SharedOpcUaPeer();
    root.WriteFile(
        root.program_folder() + "INI/OpcUa.ini",
        "[OpcUa]\r\nURI=" + peer.Endpoint() +
            "\r\nUserName=Administrator\r\nPassword=Peer-Secret-1\r\nPrefixM0002Torvex=M0001.Torvex.\r\n");
    first = Connect(1);
    second = Connect(2);
    first->SkrivString("ReservedBy", "");
  }

  std::unique_ptr<TOpcUaDataModul> Connect(int maskNo) {
    auto modul = std::make_unique<TOpcUaDataModul>();
    std::string error;
    EXPECT_TRUE(modul->Init(nullptr, maskNo, "Torvex", "", "", BrukReservasjon, error)) << error;
    EXPECT_EQ(modul->ReservedBySt(), modul->SessionName());
    return modul;
  }

  verkbro::test::TempRoot root;
  std::unique_ptr<TOpcUaDataModul> first;
  std::unique_ptr<TOpcUaDataModul> second;
};

TEST_F(ReservationPeer, OneClientAtATimeAndReleaseAtAvslutt) {
  ASSERT_TRUE(first->Reserver(30, 20));
  EXPECT_TRUE(first->IsReserved());
  const std::string claim = first->LesString("ReservedBy");
  EXPECT_EQ(claim.substr(0, claim.find(';')), first->SessionName());
  EXPECT_EQ(claim.size(), first->SessionName().size() + 1 + 17);

  EXPECT_FALSE(second->Reserver(30, 1));
  EXPECT_FALSE(second->IsReserved());
  EXPECT_EQ(second->SendRequestOgLesResponse("Kontakt", 1), "Reservert");
  EXPECT_EQ(second->LesString("ReservedBy"), claim);

  // Releasing a claim we do not hold leaves the other client's claim in place.
  second->Frigi();
  EXPECT_EQ(second->LesString("ReservedBy"), claim);

  first->Avslutt();
  EXPECT_EQ(second->LesString("ReservedBy"), "");
  EXPECT_TRUE(second->Reserver(30, 1));
}

TEST_F(ReservationPeer, AnExpiredForeignClaimIsTakenOverAndNotClearedByItsFormerOwner) {
  ASSERT_TRUE(first->Reserver(30, 20));
  // The first client's claim has run out (written with an expiry in the past).
  first->SkrivString("ReservedBy", first->SessionName() + ";" + Tid(-1));
  ASSERT_TRUE(second->Reserver(30, 1));
  const std::string secondClaim = second->LesString("ReservedBy");
  first->Frigi();
  EXPECT_FALSE(first->IsReserved());
  EXPECT_EQ(first->LesString("ReservedBy"), secondClaim);
  second->Frigi();
  EXPECT_EQ(first->LesString("ReservedBy"), "");
}

}  // namespace
