// A program folder and a drive root in a temp folder for tests of the INI mirror: the program file
// is "<tmp>/prog/Verkbro" (so "INI/Ini.ini" lives in "<tmp>/prog/INI/"), and VERKBRO_ROOT is
// "<tmp>/root", so the active file "C:\Vude\Vude.ini" is "<tmp>/root/c/Vude/Vude.ini".
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "platform/host_path.h"
#include "service/IniDB.h"

namespace verkbro::test {

class MirrorFolders {
 public:
  MirrorFolders() {
    char pattern[] = "/tmp/verkbro-inidb-XXXXXX";
    if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    base_ = pattern;
    std::filesystem::create_directories(base_ + "/prog/INI");
    std::filesystem::create_directories(base_ + "/root/c/Vude");
    if (const char* old = getenv("VERKBRO_ROOT")) oldRoot_ = old;
    setenv("VERKBRO_ROOT", (base_ + "/root").c_str(), 1);
    const std::string program = base_ + "/prog/Verkbro";
    oldProgram_ = SetProgramFileForTest([program] { return program; });
  }
  ~MirrorFolders() {
    DoneIniDB();
    SetProgramFileForTest(oldProgram_);
    if (oldRoot_) {
      setenv("VERKBRO_ROOT", oldRoot_->c_str(), 1);
    } else {
      unsetenv("VERKBRO_ROOT");
    }
    std::error_code ec;
    std::filesystem::remove_all(base_, ec);
  }
  MirrorFolders(const MirrorFolders&) = delete;
  MirrorFolders& operator=(const MirrorFolders&) = delete;

  std::string ProgramFolder() const { return base_ + "/prog/"; }
  std::string DBIniPath() const { return base_ + "/prog/INI/Ini.ini"; }
  // The active INI file as the program names it, and where it lies.
  static std::string ActiveIni() { return "C:\\Vude\\Vude.ini"; }
  std::string ActiveHostPath() const { return base_ + "/root/c/Vude/Vude.ini"; }

  // Writes "INI/Ini.ini" with section "ADO" giving a native connection string.
  void WriteConnection(const std::string& odbc) const {
    WriteFile(DBIniPath(), "[ADO]\r\nKilde=CONNECTIONBUILDER\r\nDataBase=" + odbc + "\r\n");
  }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

 private:
  std::string base_;
  std::optional<std::string> oldRoot_;
  PathProvider oldProgram_;
};

}  // namespace verkbro::test
