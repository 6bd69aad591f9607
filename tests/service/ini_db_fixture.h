// Folders for tests of the INI mirror, on a TempRoot: the program folder "<tmp>/bin/" (so
// "INI/Ini.ini" lives in "<tmp>/bin/INI/"), and the active file "C:\Vude\Vude.ini" at
// "<tmp>/root/c/Vude/Vude.ini". The mirror is stopped when the folders go.
#pragma once

#include <filesystem>
#include <string>

#include "service/IniDB.h"
#include "tests/support/temp_root.h"

namespace verkbro::test {

class MirrorFolders {
 public:
  MirrorFolders() {
    std::filesystem::create_directories(root_.program_folder() + "INI");
    std::filesystem::create_directories(root_.verkbro_root() + "/c/Vude");
  }
  ~MirrorFolders() { DoneIniDB(); }
  MirrorFolders(const MirrorFolders&) = delete;
  MirrorFolders& operator=(const MirrorFolders&) = delete;

  const TempRoot& root() const { return root_; }
  std::string ProgramFolder() const { return root_.program_folder(); }
  std::string DBIniPath() const { return root_.program_folder() + "INI/Ini.ini"; }
  // The active INI file as the program names it, and where it lies.
  static std::string ActiveIni() { return "C:\\Vude\\Vude.ini"; }
  std::string ActiveHostPath() const { return root_.verkbro_root() + "/c/Vude/Vude.ini"; }

  // Writes "INI/Ini.ini" with section "ADO" giving a native connection string.
  void WriteConnection(const std::string& odbc) const {
    WriteFile(DBIniPath(), "[ADO]\r\nKilde=CONNECTIONBUILDER\r\nDataBase=" + odbc + "\r\n");
  }

  static void WriteFile(const std::string& path, const std::string& bytes) {
    TempRoot::WriteFile(path, bytes);
  }
  static std::string ReadFile(const std::string& path) {
    return TempRoot::ReadFile(path).value_or("<unreadable>");
  }

 private:
  TempRoot root_;
};

}  // namespace verkbro::test
