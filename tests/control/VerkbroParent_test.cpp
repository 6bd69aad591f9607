// The machine-adapter base: its lifecycle without a connected session, and the empty base
// operations that leave the remote-control module's own reply standing.
#include "control/VerkbroParent.h"

#include <gtest/gtest.h>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/support/temp_root.h"

namespace {

class VerkbroParentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUtil(std::vector<std::string>{"Verkbro", "/name", "M0001"});
    TServiceEnvironment env;
    env.Loop = &loop_;
    env.Clock = &clock_;
    host_ = std::make_unique<TMachineVerkbro>(std::move(env));
    MachineVerkbro = host_.get();
    lines_before_ = host_->Msg->size();
  }
  void TearDown() override { MachineVerkbro = nullptr; }

  std::size_t NewLines() const { return host_->Msg->size() - lines_before_; }

  verkbro::test::TempRoot root_;
  verkbro::ManualClock clock_;
  verkbro::MessageLoop loop_{clock_};
  std::unique_ptr<TMachineVerkbro> host_;
  std::size_t lines_before_ = 0;
};

TEST_F(VerkbroParentTest, AvsluttWithoutInitLogsNothing) {
  TVerkbroParentModule adapter;
  adapter.Avslutt();
  EXPECT_EQ(adapter.OpcUaDataModul, nullptr);
  EXPECT_EQ(NewLines(), 0u);
}

TEST_F(VerkbroParentTest, InitCreatesAnUnconnectedSessionThatAvsluttReleasesSilently) {
  TVerkbroParentModule adapter;
  adapter.Init(42);
  EXPECT_EQ(adapter.MaskNo, 42);
  ASSERT_NE(adapter.OpcUaDataModul, nullptr);
  EXPECT_FALSE(adapter.OpcUaDataModul->Connected());
  EXPECT_EQ(adapter.OpcUaDataModul->VarPrefix, "Not connected");
  adapter.Avslutt();
  EXPECT_EQ(adapter.OpcUaDataModul, nullptr);
  EXPECT_EQ(NewLines(), 0u) << "no \"Machine OpcUaServer disconnected\" for a session that never connected";
}

TEST_F(VerkbroParentTest, BaseOperationsDoNothing) {
  TVerkbroParentModule adapter;
  std::string siste = "OK";
  EXPECT_EQ(adapter.BehandleMelding("UkjentKommando", "a;b", siste), "");
  EXPECT_EQ(siste, "OK");
  adapter.Timer();
  adapter.BarCode("1", "2", "3", "4");
  adapter.FileName("1", "2", "3", "4", "5");
  EXPECT_EQ(NewLines(), 0u);
}

}  // namespace
