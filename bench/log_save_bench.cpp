// Saving a service log of 64 MiB after one new line, next to a whole rewrite of the same list (what
// every save cost when the file was rewritten each time), on the same file system in one run.
// Prints both times and their ratio; the best of 20 saves of each counts.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "service/LogFileSaver.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / ("log_save_bench." + std::to_string(::getpid()));
  fs::create_directories(dir);
  const std::string current = (dir / "VerkbroM0001-2025-05-06-14-05.txt").string();
  const std::string whole = (dir / "whole.txt").string();
  const std::string backup = (dir / "backup.txt").string();

  std::vector<std::string> lines;
  const std::string text = "14:05:07 Fjernstyring kommando: BarCode;" + std::string(1000, 'x');
  for (std::size_t bytes = 0; bytes < (64u << 20); bytes += text.size() + 2) lines.push_back(text);

  LogFileSaver saver;
  saver.Save(current, backup, lines);
  double append = 1e9, rewrite = 1e9;
  for (int run = 0; run < 20; ++run) {
    lines.push_back("14:05:08 Fjernstyring kommando: LagreFil;a.txt");
    auto t0 = Clock::now();
    saver.Save(current, backup, lines);
    append = std::min(append, Seconds(t0));
    t0 = Clock::now();
    SkrivFilAtomisk(whole, LoggFilInnhold(lines));
    rewrite = std::min(rewrite, Seconds(t0));
  }
  const bool same = fs::file_size(current) == fs::file_size(whole) && !fs::exists(backup);
  std::printf("log %.1f MiB, %zu lines%s\n", static_cast<double>(fs::file_size(current)) / (1 << 20),
              lines.size(), same ? "" : " (FILES DIFFER)");
  std::printf("whole rewrite     %10.3f ms\n", rewrite * 1e3);
  std::printf("save, one line    %10.3f ms\n", append * 1e3);
  std::printf("ratio rewrite/save %.0f (target >= 100)\n", rewrite / append);
  fs::remove_all(dir);
  return same ? 0 : 1;
}
