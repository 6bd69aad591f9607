// The remote-control channel end to end across the service's lifecycle: the real "Verkbro" program
// against the node-opcua peer, steered by the remote client: the remote restart, pause / continue /
// stop through signals, a smoke run with message security (Security "1"), and a restart of the OPC UA
// server under the running service, and a server that starts listening only after the service.
// An upgrade that renames a new program file over the running one changes no name the service uses.
// Each case runs its own service.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "tests/control/remote_fixture.h"
#include "tests/support/opcua_peer.h"
#include "tests/support/remote_service.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace verkbro::test {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

class RemoteLifecycle : public ::testing::Test {
 protected:
  void SetUp() override { VERKBRO_REQUIRE_PROGRAM(); }
  TempRoot root_;
};

TEST_F(RemoteLifecycle, RestartAnswersEmptyThenOkFromTheNewChannel) {
  RemoteService service(root_, SharedOpcUaPeer(), "0");
  ASSERT_TRUE(service.Start());
  const ClientResult r = service.Ask("Restart");
  EXPECT_EQ(r.reply, "OK") << r.err;  // the channel's own reply is empty; "OK" comes from the host
  const std::string log = service.Log();
  const auto asked = log.find("Fjernstyring kommando: Restart");
  ASSERT_NE(asked, std::string::npos) << log;
  EXPECT_NE(log.find("Fjernstyring resultat: \r\n", asked), std::string::npos) << log;
  EXPECT_NE(log.find("Fjernstyring restart"), std::string::npos) << log;
  EXPECT_TRUE(service.WaitForLog("Restart resultat: OK")) << service.Log();
  EXPECT_EQ(service.Ask("Kontakt").reply, "OK");
  EXPECT_TRUE(service.Stop());
}

TEST_F(RemoteLifecycle, PauseStopsAnsweringContinueAnswersAgainStopSaysServiceStoppet) {
  RemoteService service(root_, SharedOpcUaPeer(), "0");
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(service.Ask("Kontakt").reply, "OK");

  service.Signal(SIGUSR1);
  ASSERT_TRUE(service.WaitForLog("Service pauset")) << service.Log();
  EXPECT_EQ(ReadTorvex(SharedOpcUaPeer(), "Alive"), "Service stoppet");
  const ClientResult paused = service.Ask("Kontakt", {"--timeout", "5"});
  EXPECT_EQ(paused.exit, 4) << paused.reply << paused.err;

  service.Signal(SIGUSR2);
  ASSERT_TRUE(service.WaitForLog("Service fortsetter (pause opphevet)")) << service.Log();
  EXPECT_EQ(service.Ask("Versjon").reply, "2025-05-06");

  EXPECT_TRUE(service.Stop());
  EXPECT_EQ(ReadTorvex(SharedOpcUaPeer(), "Alive"), "Service stoppet");
  EXPECT_NE(service.Log().find("Control OpcUaServer disconnected"), std::string::npos);
}

TEST_F(RemoteLifecycle, SignedAndEncryptedSmoke) {
  RemoteService service(root_, SharedOpcUaPeer(), "1");
  ASSERT_TRUE(service.Start());
  EXPECT_EQ(service.Ask("Kontakt").reply, "OK");
  UploadAndDownload(service, root_, "sikker.bin", RandomBytes(786'433, 3));
  EXPECT_EQ(service.Ask("Restart").reply, "OK");
  EXPECT_TRUE(service.WaitForLog("Restart resultat: OK")) << service.Log();
  EXPECT_TRUE(service.Stop());
}

TEST_F(RemoteLifecycle, CommandsAreServedAgainAfterTheServerRestarts) {
  OpcUaPeer peer;
  RemoteService service(root_, peer, "0");
  ASSERT_TRUE(service.Start());
  ASSERT_EQ(service.Ask("Kontakt").reply, "OK");
  peer.Restart();
  ClientResult r;
  EXPECT_TRUE(WaitUntil(
      [&] {
        r = service.Ask("Kontakt", {"--timeout", "15"});
        return r.reply == "OK";
      },
      seconds(180), "\"OK\" to Kontakt"))
      << r.reply << "\n"
      << r.err << "\n"
      << service.Log();
  EXPECT_TRUE(service.Running()) << "no service restart";
  EXPECT_TRUE(service.Stop());
}

// A package upgrade writes the new program beside the old one and renames it over it; the kernel then
// names the running file "<path> (deleted)". The service keeps the file, folder and name it was
// started from through a pause, a continue and a remote restart (each reads the OPC UA settings and
// connects again): no INI section, certificate or log line takes the kernel's new name.
TEST_F(RemoteLifecycle, AProgramFileReplacedUnderTheServiceChangesNoNameItUses) {
  RemoteService service(root_, SharedOpcUaPeer(), "0");
  ASSERT_TRUE(service.Start());
  const std::string program = root_.program_folder() + "Verkbro";
  fs::copy_file(program, program + ".new");
  fs::rename(program + ".new", program);

  service.Signal(SIGUSR1);
  ASSERT_TRUE(service.WaitForLog("Service pauset")) << service.Log();
  service.Signal(SIGUSR2);
  ASSERT_TRUE(service.WaitForLog("Service fortsetter (pause opphevet)")) << service.Log();
  EXPECT_EQ(service.Ask("Kontakt").reply, "OK");
  EXPECT_EQ(service.Ask("Restart").reply, "OK");
  EXPECT_TRUE(service.WaitForLog("Restart resultat: OK")) << service.Log();
  EXPECT_EQ(service.Ask("Kontakt").reply, "OK");
  EXPECT_TRUE(service.Stop());

  const std::string settings = TempRoot::ReadFile(root_.program_folder() + "INI/OpcUa.ini").value_or("");
  EXPECT_NE(settings.find("[VerkbroM0001]"), std::string::npos) << settings;
  EXPECT_EQ(settings.find("deleted"), std::string::npos) << settings;
  const std::string log = service.Log();
  EXPECT_EQ(log.find("deleted"), std::string::npos) << log;
  std::vector<std::string> certificates;
  for (const auto& entry : fs::recursive_directory_iterator(root_.path())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find("deleted"), std::string::npos) << entry.path();
    if (name.starts_with("urn_localhost_UA_")) certificates.push_back(name);
  }
  EXPECT_FALSE(certificates.empty()) << "the service's certificate";
  for (const std::string& name : certificates) {
    EXPECT_TRUE(name.starts_with("urn_localhost_UA_VerkbroM0001")) << name;
  }
}

// Started 10 s before its server listens (a boot race), the service connects by its 30 s retry and
// answers within 45 s of the server's start. The server's port is reserved by starting the peer
// once and stopping it; it comes back on the same port.
TEST_F(RemoteLifecycle, AServiceStartedBeforeItsServerAnswersOnceTheServerIsUp) {
  OpcUaPeer peer;
  peer.Kill();
  RemoteService service(root_, peer, "0");
  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(service.Start(false));
  EXPECT_TRUE(service.WaitForLog("Control OpcUaServer connect error: ")) << service.Log();

  // The delay between the two starts is the case itself, not a wait for something to happen.
  std::this_thread::sleep_until(started + seconds(10));
  peer.Restart();
  const auto serverUp = std::chrono::steady_clock::now();
  const ClientResult r = service.Ask("Kontakt", {"--timeout", "45"});
  const auto answered = std::chrono::steady_clock::now();
  EXPECT_EQ(r.reply, "OK") << r.err << service.Log();
  EXPECT_LE(answered - serverUp, seconds(45)) << service.Log();
  EXPECT_NE(service.Log().find("Control OpcUaServer connected: "), std::string::npos);
  EXPECT_TRUE(service.Stop());
}

}  // namespace
}  // namespace verkbro::test
