// The machine-adapter base: its lifecycle without a connected session, and the empty base
// operations that leave the remote-control module's own reply standing.
#include "control/VerkbroParent.h"

#include <gtest/gtest.h>

#include "tests/support/service_host_fixture.h"

namespace {

// Counts only the log lines written after the host fixture's own setup, so each test sees just
// what the adapter logged.
class VerkbroParentTest : public verkbro::test::ServiceHostTest {
 protected:
  void SetUp() override {
    ServiceHostTest::SetUp();
    // Taken after the base SetUp, so lines logged while the host starts are not counted as the
    // adapter's.
    lines_before_ = host_->Msg->size();
  }

  std::size_t NewLines() const { return host_->Msg->size() - lines_before_; }

  std::size_t lines_before_ = 0;
};

TEST_F(VerkbroParentTest, AvsluttWithoutInitLogsNothing) {
  TVerkbroParentModule adapter;
  adapter.Avslutt();
  // Avslutt before any Init must tolerate the missing session and leave the pointer null.
  EXPECT_EQ(adapter.MaskinDataModul, nullptr);
  EXPECT_EQ(NewLines(), 0u);
}

TEST_F(VerkbroParentTest, InitCreatesAnUnconnectedSessionThatAvsluttReleasesSilently) {
  TVerkbroParentModule adapter;
  adapter.Init(42);
  EXPECT_EQ(adapter.MaskNo, 42);
  ASSERT_NE(adapter.MaskinDataModul, nullptr);
  EXPECT_FALSE(adapter.MaskinDataModul->Connected());
  // A session that was created but never connected reports "Not connected".
  EXPECT_EQ(adapter.MaskinDataModul->VarPrefix(), "Not connected");
  adapter.Avslutt();
  EXPECT_EQ(adapter.MaskinDataModul, nullptr);
  EXPECT_EQ(NewLines(), 0u) << "no \"Machine OpcUaServer disconnected\" for a session that never connected";
}

TEST_F(VerkbroParentTest, BaseOperationsDoNothing) {
  TVerkbroParentModule adapter;
  std::string siste = "OK";
  // The base returns an empty reply and leaves `siste` as it was, so the caller's own reply
  // stands.
  EXPECT_EQ(adapter.BehandleMelding("UkjentKommando", "a;b", siste), "");
  EXPECT_EQ(siste, "OK");
  adapter.Timer();
  adapter.BarCode("1", "2", "3", "4");
  adapter.FileName("1", "2", "3", "4", "5");
  EXPECT_EQ(NewLines(), 0u);
}

}  // namespace
