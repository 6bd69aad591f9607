// Helpers of the tests that drive the service host's log on a manual clock: a local wall time to
// start the clock at, and the log files the host has moved to its log folder.
//
// Threading: the test's thread only.
#pragma once

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "service/VerkbroU.h"

namespace verkbro::test {

// A local wall time (the zone of the test run, daylight saving as it falls).
inline Clock::WallTime LocalTime(int y, int mo, int d, int h, int mi, int s = 0) {
  return FromLocalTime(CivilTime{y, mo, d, h, mi, s, 0});
}

// The names of the files in the host's log folder, sorted; none when the folder does not exist.
inline std::vector<std::string> ArchivedLogs(const TMachineVerkbro& host) {
  std::vector<std::string> names;
  const std::string dir = HostPath(host.LoggKatalog());
  if (!std::filesystem::exists(dir)) return names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace verkbro::test
