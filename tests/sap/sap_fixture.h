// Fixture of the SAP link's unit tests: a private temp root with an active INI file (settings are
// written with Setting before the link's Init), the local time zone of the service, and a manual
// clock.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "service/Util.h"
#include "tests/support/temp_root.h"
#include "tests/support/time_zone.h"

namespace verkbro::test {

class SapTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The active INI file is the default "C:\Vude\Vude.ini".
    TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/Vude.ini", "[Program]\r\n");
    InitUtil({root.program_folder() + "Verkbro"});
    TestModus = false;
  }
  void TearDown() override {
    TestModus = false;
    DoneUtil();
  }

  // One setting of the active INI file.
  static void Setting(const std::string& section, const std::string& key, const std::string& value) {
    ASSERT_TRUE(SetProfileSt(section, key, value)) << section << " " << key;
  }

  ScopedTimeZone zone{kNorwayZoneRule};
  TempRoot root;
  // 2026-03-10 09:30:00 local time (UTC+1).
  ManualClock clock{std::chrono::system_clock::from_time_t(1773131400)};
};

}  // namespace verkbro::test
