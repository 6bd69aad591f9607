// A private temp folder per test, and the environment pointed into it, so nothing a test does
// reaches the machine's own settings or files:
//
//   <path>/root        VERKBRO_ROOT (drive "C:\..." maps to <path>/root/c/...)
//   <path>/tmp         TMPDIR (the Windows temp path)
//   <path>/home        HOME
//   <path>/home/.config  XDG_CONFIG_HOME (the current-user registry file lives below it)
//   <path>/bin/        the program folder (ProgramFile() is <path>/bin/Verkbro)
//
// All five folders exist. The destructor restores the four variables and the program-file hook it
// replaced (so TempRoots nest) and removes the folder. Use it as a member of a test fixture, or derive from
// TempRootTest.
//
// Threading: construct and destroy on the test's main thread while no other thread reads the
// environment; setenv is not thread-safe.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace verkbro::test {

class TempRoot {
 public:
  TempRoot();
  ~TempRoot();
  TempRoot(const TempRoot&) = delete;
  TempRoot& operator=(const TempRoot&) = delete;

  // The test's folder (no trailing "/").
  const std::string& path() const { return path_; }
  std::string verkbro_root() const { return path_ + "/root"; }
  std::string tmp() const { return path_ + "/tmp"; }
  std::string home() const { return path_ + "/home"; }
  // The program folder, with a trailing "/".
  std::string program_folder() const { return path_ + "/bin/"; }

  // Writes bytes to a Linux path (parents created). Fails the test on error.
  static void WriteFile(const std::string& file, const std::string& bytes);
  // The bytes of a Linux path; std::nullopt when it cannot be read.
  static std::optional<std::string> ReadFile(const std::string& file);

 private:
  struct Saved {
    std::string name;
    std::optional<std::string> value;
  };
  std::string path_;
  std::vector<Saved> saved_;
  std::function<std::string()> previous_program_;
};

// A GoogleTest fixture that owns a TempRoot as `root`.
class TempRootTest : public ::testing::Test {
 protected:
  TempRoot root;
};

}  // namespace verkbro::test
