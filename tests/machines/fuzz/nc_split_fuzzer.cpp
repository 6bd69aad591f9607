// Any bytes as an NC program archive: the split writes files only inside its folder, never one
// whose name is not a plain name, writes and lists all programs or none, and writes each program
// as the rules in machines/FilUtil.h give it, worked out here line by line from the archive in
// memory.
//
// An input that begins with 0xFF is placed after a first program that fills all but the next byte
// (0 to 255) of the reader's 256 KiB block, so lines, CR LF pairs and headers fall across the end
// of a block.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "machines/FilUtil.h"
#include "platform/codepage.h"

namespace fs = std::filesystem;

namespace {

struct Program {
  std::string name;
  std::string content;
};

// The files the split writes, in order. Stops at a program whose name is refused (bad_name).
std::vector<Program> Expected(std::string_view archive, bool& bad_name) {
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < archive.size();) {
    const std::size_t lf = archive.find('\n', at);
    std::string_view line = archive.substr(at, lf == std::string_view::npos ? lf : lf - at);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    at = lf == std::string_view::npos ? archive.size() : lf + 1;
  }
  std::size_t first = 0;
  while (first < lines.size() && !NyttProgram(lines[first])) ++first;
  if (first + 1 >= lines.size()) {  // no header, or only on the last line: the whole archive
    Program whole{"Def.mpf", ""};
    for (const std::string& line : lines) whole.content += line + "\r\n";
    return {whole};
  }
  std::vector<Program> programs;
  for (std::size_t header = first; header < lines.size();) {
    const std::optional<std::string> name = FilnavnIMappe(ProgramNavn(lines[header]));
    if (!name) {
      bad_name = true;
      break;
    }
    Program p{*name, ""};
    std::size_t end = header + 1;
    while (end < lines.size() && !NyttProgram(lines[end])) ++end;
    for (std::size_t k = header; k < end; ++k) {
      const bool last = k + 1 == lines.size();  // the archive's last line is written unfiltered
      const bool path = k == header + 1 && lines[k].find(";$PATH=") != std::string::npos;
      if (last || (k != header && !path)) p.content += lines[k] + "\r\n";
    }
    programs.push_back(std::move(p));
    header = end;
  }
  return programs;
}

std::string Contents(const fs::path& file) {
  std::string s;
  if (std::FILE* f = std::fopen(file.c_str(), "rb")) {
    char buf[65536];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) s.append(buf, n);
    std::fclose(f);
  }
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const fs::path base = fs::temp_directory_path() / ("nc_split_fuzz." + std::to_string(::getpid()));
  fs::remove_all(base);
  fs::create_directories(base / "cnc");
  std::string bytes(reinterpret_cast<const char*>(data), size);
  if (size >= 2 && data[0] == 0xFF) {
    std::string fill = "%_N_FILL_MPF\n";
    fill.append(256 * 1024 - data[1] - fill.size() - 1, 'x').append("\n");
    bytes = fill + bytes.substr(2);
  }
  const std::string archive = (base / "archive.txt").string();
  if (std::FILE* f = std::fopen(archive.c_str(), "wb")) {
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  std::vector<std::string> names;
  int ior = 0;
  SplittFil(false, archive, (base / "cnc").string() + "/", "Def", ".mpf", names, ior);

  bool bad_name = false;
  const std::vector<Program> expected = Expected(bytes, bad_name);
  const bool too_long =
      std::any_of(expected.begin(), expected.end(), [](const Program& p) { return p.name.size() > 255; });
  // All programs or none: a name refused (EINVAL) or too long for the file system (ENAMETOOLONG)
  // lists nothing and writes nothing, no temp file either.
  if (ior == 0 && (bad_name || too_long || names.size() != expected.size())) __builtin_trap();
  if (ior == EINVAL && (!bad_name || too_long)) __builtin_trap();
  if (ior == ENAMETOOLONG && !too_long) __builtin_trap();
  if (ior != 0 && ior != EINVAL && ior != ENAMETOOLONG) __builtin_trap();
  if (ior != 0 && (!names.empty() || !fs::is_empty(base / "cnc"))) __builtin_trap();
  // Names equal without regard to case are one file: the last program written under it counts.
  std::map<std::string, std::string> files;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] != expected[i].name) __builtin_trap();
    files[verkbro::UpperCase(names[i])] = expected[i].content;
  }
  std::size_t found = 0;
  for (const auto& entry : fs::directory_iterator(base / "cnc")) {
    const auto file = files.find(verkbro::UpperCase(entry.path().filename().string()));
    if (file == files.end() || Contents(entry.path()) != file->second) __builtin_trap();
    ++found;
  }
  if (found != files.size()) __builtin_trap();
  for (const auto& entry : fs::directory_iterator(base)) {
    const std::string leaf = entry.path().filename();
    if (leaf != "cnc" && leaf != "archive.txt") __builtin_trap();  // nothing written beside the folder
  }
  return 0;
}
