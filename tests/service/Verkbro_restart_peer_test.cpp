// The real program's remote restart whose start fails, steered by the remote client against the
// node-opcua peer: the service must not stay up without modules; it runs its stop steps and ends
// with exit code 1, so systemd restarts it.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/control/remote_fixture.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/remote_service.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {
namespace {

using std::chrono::seconds;

TEST(RemoteRestartPeerTest, RestartWhoseStartFailsEndsTheProcessWithExitCode1) {
  VERKBRO_REQUIRE_PROGRAM();
  TempRoot root;
  RemoteService service(root, SharedOpcUaPeer(), "0");
  ASSERT_TRUE(service.Start());
  // From now on the SAP link of a start cannot be created (the relay kind), so the restart's
  // start fails.
  TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/Vude.ini", "[Program]\r\nWsdlKatalog=SERVICE-PRD\r\n");
  service.Ask("Restart", {"--timeout", "3"});  // the failed start writes no "Response"
  EXPECT_EQ(service.WaitForExit(seconds(120)), 1);
  const std::string log = service.Log();
  const auto result = log.find("Restart resultat: Feilet\r\n");
  ASSERT_NE(result, std::string::npos) << log;
  const auto stopping = log.find(" Service stoppes\r\n", result);
  ASSERT_NE(stopping, std::string::npos) << "the stop steps run after the restart's steps\n" << log;
  EXPECT_NE(log.find(" Service stoppet\r\n", stopping), std::string::npos) << log;
  EXPECT_NE(TempRoot::ReadFile(root.path() + "/verkbro.err")
                .value_or("")
                .find("Remote restart failed: the service did not start and stops with exit code 1"),
            std::string::npos);
}

}  // namespace
}  // namespace verkbro::test
