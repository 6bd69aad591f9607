// Any bytes as an NC program archive: the split writes files only inside its folder, never one
// whose name is not a plain name, and lists only files it wrote.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "machines/FilUtil.h"

namespace fs = std::filesystem;

namespace {
std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = fs::temp_directory_path() / ("nc_split_fuzz." + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "cnc");
  const std::string archive = (base / "archive.txt").string();
  if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  }
  std::vector<std::string> names;
  int ior = 0;
  try {
    SplittFil(false, archive, (base / "cnc").string() + "/", "Def", ".mpf", names, ior);
  } catch (const EInOutError&) {
  }
  std::vector<std::string> written;  // upper-cased: the folder is matched without regard to case
  for (const auto& entry : fs::directory_iterator(base / "cnc"))
    written.push_back(Upper(entry.path().filename()));
  for (const std::string& name : names) {
    if (!FilnavnIMappe(name) || *FilnavnIMappe(name) != name) __builtin_trap();
    if (std::find(written.begin(), written.end(), Upper(name)) == written.end()) __builtin_trap();
  }
  for (const auto& entry : fs::directory_iterator(base)) {
    const std::string leaf = entry.path().filename();
    if (leaf != "cnc" && leaf != "archive.txt") __builtin_trap();  // nothing written beside the folder
  }
  return 0;
}
