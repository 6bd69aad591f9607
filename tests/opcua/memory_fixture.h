// Fixture of the access layer's unit tests: a TOpcUaDataModul on an in-memory server, with a
// manual clock (waits take no time), its own message loop and a private temp root whose program
// folder holds "INI\OpcUa.ini".
//
// The server's namespace table is {"http://opcfoundation.org/UA/", "urn:test:other",
// "urn:test:verkbro"}, so the default namespace is 2; it holds the String variables
// "M0001.Torvex.Request|Response|Alive|ReservedBy" and "Request", "Response", "Alive" at the root.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "opcua/OpcUaModul.h"
#include "opcua/OpcUaSettings.h"
#include "platform/clock.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "service/Util.h"
#include "tests/support/hooked_clock.h"
#include "tests/support/memory_session.h"
#include "tests/support/temp_root.h"
#include "tests/support/time_zone.h"

namespace verkbro::test {

// The start of the fixture's manual clock: 2025-05-06 12:15:30 UTC.
inline const Clock::WallTime kMemoryClockStart = std::chrono::system_clock::from_time_t(1746533730);

struct Notification {
  std::string name;
  std::string value;
  bool operator==(const Notification&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Notification& n) {
  return os << n.name << ":=" << n.value;
}

class MemoryModulTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(ForceDirectories(root.program_folder() + "INI"));
    server->SetNamespaces({"http://opcfoundation.org/UA/", "urn:test:other", "urn:test:verkbro"});
    for (const char* name : {"Request", "Response", "Alive", "ReservedBy"}) {
      server->Set(std::string("ns=2;s=M0001.Torvex.") + name, std::string());
      server->Set(std::string("ns=2;s=") + name, std::string());
    }
    modul = NewModul();
  }

  std::unique_ptr<TOpcUaDataModul> NewModul() {
    return std::make_unique<TOpcUaDataModul>(TOpcUaEnvironment{&loop, &clock, server->Factory()});
  }

  // One setting of section "OpcUa".
  static void Setting(const std::string& key, const std::string& value) {
    ASSERT_TRUE(SetProfileStINI(OpcUaIniFile(), "OpcUa", key, value));
  }
  static std::string IniValue(const std::string& section, const std::string& key) {
    return GetProfileStINI(OpcUaIniFile(), section, key, "<missing>");
  }

  // The callback the owner would give: records what arrives.
  TDataChange Recorder() {
    return [this](const std::string& name, const std::string& value) { received.push_back({name, value}); };
  }

  // Init as the remote-control channel does it.
  bool InitTorvex(std::string& error, int maskNo = 1, ReserveringsType reservering = IngenReservasjon) {
    return modul->Init(Recorder(), maskNo, "Torvex", "Request", "Response,Alive", reservering, error);
  }

  std::string SessionName() const { return modul->SessionName(); }

  ScopedTimeZone zone{"Europe/Oslo"};
  TempRoot root;
  HookedClock clock{kMemoryClockStart};
  MessageLoop loop{clock};
  std::shared_ptr<MemoryServer> server = std::make_shared<MemoryServer>();
  std::unique_ptr<TOpcUaDataModul> modul;
  std::vector<Notification> received;
};

}  // namespace verkbro::test
