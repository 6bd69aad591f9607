// Test base for the modules above the service host: a service host for machine "M0001" in a temp root on a
// manual clock (2025-05-06 14:22:33 UTC), registered as MachineVerkbro while the test runs, so
// module code that logs through the host can be driven on its own.
//
// Threading: the test's thread only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {

class ServiceHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    InitUtil(std::vector<std::string>{"Verkbro", "/name", "M0001"});
    TServiceEnvironment env;
    env.Loop = &loop_;
    env.Clock = &clock_;
    host_ = std::make_unique<TMachineVerkbro>(std::move(env));
    MachineVerkbro = host_.get();
  }
  void TearDown() override {
    MachineVerkbro = nullptr;
    host_.reset();
  }

  TempRoot root_;
  ManualClock clock_{std::chrono::system_clock::from_time_t(1746541353)};
  MessageLoop loop_{clock_};
  std::unique_ptr<TMachineVerkbro> host_;
};

}  // namespace verkbro::test
