/*
 * Builds a fresh folder per test and points VERKBRO_ROOT, TMPDIR, HOME and XDG_CONFIG_HOME into
 * it. It also redirects the program-file hook to a path inside it. Each variable's earlier value,
 * or its absence, is saved first; the destructor restores them and the hook, then deletes the
 * folder, so nested TempRoots undo one another in turn. WriteFile and ReadFile are binary file
 * helpers that need no instance.
 */
#include "tests/support/temp_root.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/host_path.h"

namespace verkbro::test {

namespace {

std::string MakeTempFolder() {
  // Reads TMPDIR before the constructor overrides it, so a nested TempRoot is made inside the
  // outer one's tmp folder. An unset or empty TMPDIR falls back to /tmp.
  const char* base = std::getenv("TMPDIR");
  std::string pattern =
      std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/verkbro-test-XXXXXX";
  // The test is marked failed and an empty path is returned; the destructor skips removal when
  // path_ is empty.
  if (mkdtemp(pattern.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed for " << pattern;
    return std::string();
  }
  return pattern;
}

}  // namespace

TempRoot::TempRoot() : path_(MakeTempFolder()) {
  const std::vector<std::pair<std::string, std::string>> env = {
      {"VERKBRO_ROOT", path_ + "/root"},
      {"TMPDIR", path_ + "/tmp"},
      {"HOME", path_ + "/home"},
      {"XDG_CONFIG_HOME", path_ + "/home/.config"},
  };
  for (const auto& [name, value] : env) {
    const char* old = std::getenv(name.c_str());
    // Saved before setenv, keeping unset apart from empty so the destructor can unset the variable
    // again.
    saved_.push_back({name, old != nullptr ? std::optional<std::string>(old) : std::nullopt});
    std::filesystem::create_directories(value);
    setenv(name.c_str(), value.c_str(), 1);
  }
  std::filesystem::create_directories(path_ + "/bin");
  const std::string program = path_ + "/bin/Verkbro";
  // Keeps the hook it replaces, to hand back in the destructor.
  previous_program_ = SetProgramFileForTest([program] { return program; });
}

TempRoot::~TempRoot() {
  SetProgramFileForTest(std::move(previous_program_));
  for (const Saved& s : saved_) {
    if (s.value) {
      setenv(s.name.c_str(), s.value->c_str(), 1);
    } else {
      unsetenv(s.name.c_str());
    }
  }
  std::error_code ignored;
  if (!path_.empty()) std::filesystem::remove_all(path_, ignored);
}

void TempRoot::WriteFile(const std::string& file, const std::string& bytes) {
  const std::filesystem::path p(file);
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  // trunc drops any earlier content. close flushes, so both write and flush errors show in the
  // check after it.
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << file;
}

std::optional<std::string> TempRoot::ReadFile(const std::string& file) {
  std::ifstream in(file, std::ios::binary);
  // A missing or unreadable file gives nullopt; an empty file gives an empty string.
  if (!in) return std::nullopt;
  std::ostringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

}  // namespace verkbro::test
