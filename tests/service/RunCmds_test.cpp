// The launches of "RunStart" and "RunClose": the list rules, arguments split the Windows way and
// passed without a shell, and the error texts of failed launches.
#include "service/RunCmds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "service/Util.h"
#include "tests/support/temp_root.h"
#include "tests/support/wait_until.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::TempRoot;

// Fixture giving each test a fresh TempRoot, a script that records the arguments it receives, and
// helpers to write the RunStart list and to wait for a launched program's output.
class RunCmdsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The script writes to "$out.tmp" and only then renames it to "$out", so once Output sees the
    // file it already holds every argument line.
    script_ = root_.path() + "/argv.sh";
    // Writes one line per argument to the file named by the first one.
    TempRoot::WriteFile(script_,
                        "#!/bin/sh\nout=\"$1\"; shift\n"
                        "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> \"$out.tmp\"; done\n"
                        "touch \"$out.tmp\"; mv \"$out.tmp\" \"$out\"\n");
    // Launches run the script directly, without a shell, so it needs the execute bit.
    chmod(script_.c_str(), 0755);
  }
  // InitUtil runs after each write, so a test can replace the list partway through, as
  // ListEndsAtTheFirstEmptyProgram does.
  void Ini(const std::string& section_body) {
    TempRoot::WriteFile(root_.verkbro_root() + "/c/Vude/Vude.ini", "[RunStart]\r\n" + section_body);
    InitUtil(std::vector<std::string>{"Verkbro"});
  }
  // Launches do not wait for the program, so this polls for up to 10 seconds; a file that never
  // appears reads as "<not launched>" and fails the comparison.
  std::string Output(const std::string& file) {
    EXPECT_TRUE(verkbro::test::WaitUntil([&] { return fs::exists(file); }, std::chrono::seconds(10),
                                         "the output " + file));
    return TempRoot::ReadFile(file).value_or("<not launched>");
  }

  TempRoot root_;
  std::string script_;
};

TEST_F(RunCmdsTest, ParametersArriveSplitTheWindowsWay) {
  const std::string out = root_.path() + "/out1";
  // The script takes out as its output file, so only the other four arguments are printed: the
  // quoted path keeps its blank, a;b and $HOME reach it unchanged with no shell, and ""hi"" inside
  // quotes becomes "hi".
  Ini("1=" + script_ + " " + out + " \"C:\\Program Files\\x\" a;b $HOME \"say \"\"hi\"\"\"\r\n");
  EXPECT_EQ(RunCmds("RunStart"), "");
  EXPECT_EQ(Output(out), "[C:\\Program Files\\x]\n[a;b]\n[$HOME]\n[say \"hi\"]\n");
}

TEST_F(RunCmdsTest, ListEndsAtTheFirstEmptyProgram) {
  const std::string out1 = root_.path() + "/o1";
  const std::string out3 = root_.path() + "/o3";
  // With no arguments after out, the script only creates an empty file.
  Ini("1=" + script_ + " " + out1 + "\r\n3=" + script_ + " " + out3 + "\r\n");
  EXPECT_EQ(RunCmds("RunStart"), "");
  EXPECT_EQ(Output(out1), "");
  EXPECT_FALSE(fs::exists(out3)) << "key 2 is missing, so key 3 is never read";
  EXPECT_EQ(RunCmds("NoSuchSection"), "");
  Ini("1= " + script_ + " " + out3 + "\r\n");
  EXPECT_EQ(RunCmds("RunStart"), "") << "a value beginning with a blank ends the list";
}

TEST_F(RunCmdsTest, FailuresReportTheLastOneAndTheRestStillRun) {
  const std::string out = root_.path() + "/after";
  const std::string missing1 = root_.path() + "/missing1";
  Ini("1=" + missing1 + " a b\r\n2=verkbro-no-such-program\r\n3=" + script_ + " " + out + "\r\n");
  // Only the last failure is returned. With no parameters the text is the program, a blank, then
  // ": File not found"; with parameters "a b" it becomes "missing1 a b: File not found".
  EXPECT_EQ(RunCmds("RunStart"), "verkbro-no-such-program : File not found");
  EXPECT_EQ(Output(out), "");
  Ini("1=" + missing1 + " a b\r\n");
  EXPECT_EQ(RunCmds("RunStart"), missing1 + " a b: File not found");
  const std::string no_folder = root_.path() + "/no-such-folder/prog";
  Ini("1=" + no_folder + " x\r\n");
  EXPECT_EQ(RunCmds("RunStart"), no_folder + " x: Path not found");
  const std::string plain = root_.path() + "/plain.txt";
  TempRoot::WriteFile(plain, "text");
  Ini("1=" + plain + "\r\n");
  // The file exists but cannot be executed, so the launch fails as Access denied.
  EXPECT_EQ(RunCmds("RunStart"), plain + " : Access denied");
}

TEST_F(RunCmdsTest, TextsLongerThan255CharactersAreAFailedLaunch) {
  const std::string out = root_.path() + "/never";
  const std::string long_param(256, 'x');
  Ini("1=" + script_ + " " + out + " " + long_param + "\r\n");
  EXPECT_EQ(RunCmds("RunStart"), script_ + " " + out + " " + long_param +
                                     ": Program, parameters or folder longer than 255 characters");
  // The short wait gives a launch time to show up; the file must still be missing because the
  // launch is refused before it starts.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(fs::exists(out));
}

TEST_F(RunCmdsTest, ErrorTextTable) {
  const std::pair<int, const char*> cases[] = {
      {0, "Out of memory or resources"},
      {2, "File not found"},
      {3, "Path not found"},
      {5, "Access denied"},
      {8, "Not enough memory"},
      {11, "Bad format"},
      {26, "Sharing violation"},
      {27, "Filename association incomplete or invalid"},
      {28, "DDE request timed out"},
      {29, "DDE transaction failed"},
      {30, "DDE busy"},
      {31, "No application associated with the given filename extension"},
      {32, "Dynamic-link library not found"},
      {7, "ShellExecute error 7"}};
  // Codes not in the table, such as 7, fall back to "ShellExecute error" followed by the number.
  for (const auto& [code, text] : cases) EXPECT_EQ(ExecuteFileError(code), text);
}

}  // namespace
