// The real module wiring: each handle the factory makes sets its module's global references and
// clears them when released.
#include "host/RealModules.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "control/VerkbroCmd.h"
#include "control/VerkbroParent.h"
#include "machines/VerkbroAlf.h"
#include "machines/VerkbroMachine.h"
#include "machines/VerkbroSiemens.h"
#include "opcua/OpcUaModul.h"
#include "platform/clock.h"
#include "platform/message_loop.h"
#include "sap/SapModul.h"
#include "service/ModuleRefs.h"
#include "service/Util.h"
#include "service/VerkbroU.h"
#include "tests/support/service_host_fixture.h"

namespace {

// The real module wiring on a service object with a manual clock.
class RealModulesTest : public verkbro::test::ServiceHostTest {
 protected:
  // Each test gets its own factory from RealModules(); the handles it returns are what set and
  // clear the global module references checked below.
  std::unique_ptr<TModuleFactory> modules_ = RealModules();
};

TEST_F(RealModulesTest, AccessObjectSapLinkAndRemoteControlSetAndClearTheirReferences) {
  // While the access handle lives, the global OpcUaDataModul points at it. Resetting the handle
  // must null the global again, so the next step and the next test see no dangling pointer.
  auto access = modules_->NewOpcUaDataModul(loop_, clock_);
  ASSERT_NE(OpcUaDataModul, nullptr);
  EXPECT_EQ(OpcUaDataModul->Action, "Created");
  access.reset();
  EXPECT_EQ(OpcUaDataModul, nullptr);

  // The SAP link is not a handle: creation returns its log text and FrigiSapModul releases it. A
  // second release with nothing stored must simply return.
  EXPECT_EQ(modules_->OpprettRettSapModul(1, true), "SapModul opprettet");
  EXPECT_NE(SAPDataModul, nullptr);
  modules_->FrigiSapModul();
  EXPECT_EQ(SAPDataModul, nullptr);
  modules_->FrigiSapModul();  // nothing to release

  auto cmd = modules_->NewVerkbroCmdModule();
  EXPECT_NE(VerkbroCmdModule, nullptr);
  cmd.reset();
  EXPECT_EQ(VerkbroCmdModule, nullptr);
}

TEST_F(RealModulesTest, EachAdapterKindSetsTheParentAndItsOwnReference) {
  // The kind's index in {machine, process cell, Siemens}.
  const std::pair<TAdapterKind, int> cases[] = {
      {TAdapterKind::Machine, 0}, {TAdapterKind::Alf, 1}, {TAdapterKind::Siemens, 2}};
  // For each kind, the new adapter must be the global parent and also the one reference at its
  // index, with the other two null. Resetting it must null all four, so each iteration starts
  // clean.
  for (const auto& [kind, index] : cases) {
    auto adapter = modules_->NewAdapter(kind);
    // Read after NewAdapter, because creating the adapter is what sets these references.
    TVerkbroParentModule* const by_kind[] = {VerkbroMachineModule, VerkbroAlfModule, VerkbroSiemensModule};
    ASSERT_NE(VerkbroParentModule, nullptr) << AdapterName(kind);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(by_kind[i], i == index ? VerkbroParentModule : nullptr) << AdapterName(kind) << " " << i;
    }
    adapter.reset();
    EXPECT_EQ(VerkbroParentModule, nullptr);
    EXPECT_EQ(VerkbroMachineModule, nullptr);
    EXPECT_EQ(VerkbroAlfModule, nullptr);
    EXPECT_EQ(VerkbroSiemensModule, nullptr);
  }
}

}  // namespace
