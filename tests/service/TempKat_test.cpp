// Choosing the work folder from the settings at program start.
#include "service/TempKat.h"

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "platform/event_log.h"
#include "platform/host_path.h"
#include "service/Util.h"
#include "tests/support/temp_root.h"

namespace {

using verkbro::test::TempRoot;

// %T is the test's Windows temp path, %R its root folder.
TEST(TempKat, ChoiceAtProgramStart) {
  // Each case writes the active INI file, makes the listed folders below the test root, starts the
  // program and compares TempKatalog with the expected text after %R and %T are replaced. For
  // example, MachineID=M0012 beats MaskNo=17, giving C:\VUDE\TEMP\0012\.
  const struct {
    const char* what;
    std::string settings;              // the active INI file C:\Vude\Vude.ini
    std::vector<std::string> folders;  // below the root, made before the start
    std::string expected;
    std::string created;  // a drive path that must exist afterwards ("" = none)
  } cases[] = {
      {"machine id from Torvex",
       "[Torvex]\r\nMachineID=M0012\r\n[Program]\r\nMaskNo=17\r\n",
       {},
       "C:\\VUDE\\TEMP\\0012\\",
       "C:\\Vude\\Temp\\0012"},
      {"machine number from Program",
       "[Program]\r\nMaskNo=17\r\n",
       {},
       "C:\\VUDE\\TEMP\\17\\",
       "C:\\Vude\\Temp\\17"},
      {"lower-case id is read upper-cased",
       "[Torvex]\r\nMachineID=m0012\r\n",
       {},
       "C:\\VUDE\\TEMP\\0012\\",
       ""},
      {"id without M", "[Torvex]\r\nMachineID=0033\r\n", {}, "C:\\VUDE\\TEMP\\0033\\", ""},
      {"id of just M: nothing appended",
       "[Torvex]\r\nMachineID=M\r\n",
       {"root/c/Vude/Temp"},
       "C:\\VUDE\\TEMP\\",
       ""},
      {"no machine number, default folder exists",
       "[Program]\r\n",
       {"root/c/Vude/Temp"},
       "C:\\VUDE\\TEMP\\",
       ""},
      {"no machine number, default folder missing", "[Program]\r\n", {}, "%T", ""},
      {"configured without backslash gets no number",
       "[Program]\r\nTemp=C:\\Vude\\Temp\r\n[Torvex]\r\nMachineID=M0012\r\n",
       {"root/c/Vude/Temp"},
       "C:\\VUDE\\TEMP\\",
       ""},
      {"configured folder that does not exist", "[Program]\r\nTemp=C:\\Other\\Work\\\r\n", {}, "%T", ""},
      {"configured Linux folder, upper-cased, still found",
       "[Program]\r\nTemp=%R/work\r\n",
       {"work"},
       "%R/WORK/",
       ""},
      {"empty setting", "[Program]\r\nTemp=\r\n", {"root/c/Vude/Temp"}, "%T", ""},
  };
  // A fresh TempRoot per case keeps folders made by one case out of the next.
  for (const auto& c : cases) {
    TempRoot root;
    // The expected folder is upper-cased, root included, so %R in expected is replaced with the
    // upper-cased root while the settings get the root as is: Temp=<root>/work is expected as
    // <ROOT>/WORK/.
    std::string upper_root = root.path();
    for (char& ch : upper_root) ch = static_cast<char>(toupper(static_cast<unsigned char>(ch)));
    const auto expand = [&](std::string text, const std::string& r) {
      for (std::size_t p; (p = text.find("%R")) != std::string::npos;) text.replace(p, 2, r);
      // %T becomes the temp path with one slash added, because every expected folder ends in a
      // separator.
      for (std::size_t p; (p = text.find("%T")) != std::string::npos;) text.replace(p, 2, root.tmp() + "/");
      return text;
    };
    TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/Vude.ini", expand(c.settings, root.path()));
    for (const std::string& f : c.folders) std::filesystem::create_directories(root.path() + "/" + f);
    // Start order followed here: InitUtil with the program path as the first parameter, then
    // InitTempKat.
    InitUtil({root.program_folder() + "Verkbro"});
    InitTempKat();
    EXPECT_EQ(TempKatalog, expand(c.expected, upper_root)) << c.what;
    // Only the numbered default folders have a created path. C:\Vude\Temp\17 must exist afterwards
    // though the case made no folders.
    if (!c.created.empty()) {
      EXPECT_TRUE(verkbro::DirectoryExists(c.created)) << c.what;
    }
    // A configured folder is never created.
    EXPECT_FALSE(std::filesystem::exists(root.verkbro_root() + "/c/Other")) << c.what;
    // DoneTempKat must leave TempKatalog empty, and DoneUtil ends the start, so the next case
    // begins from nothing.
    DoneTempKat();
    EXPECT_EQ(TempKatalog, "");
    DoneUtil();
  }
}

// DirExists takes a drive path in any case, with or without a trailing backslash. A link to a
// folder counts; a plain file, a missing path and an empty string do not.
TEST(TempKat, DirExists) {
  TempRoot root;
  std::filesystem::create_directories(root.verkbro_root() + "/c/Vude/Temp");
  std::filesystem::create_directory_symlink(root.verkbro_root() + "/c/Vude/Temp",
                                            root.verkbro_root() + "/c/Link");
  TempRoot::WriteFile(root.verkbro_root() + "/c/File.txt", "x");
  EXPECT_TRUE(DirExists("C:\\VUDE\\TEMP\\"));
  EXPECT_TRUE(DirExists("C:\\Vude\\Temp"));
  EXPECT_TRUE(DirExists("C:\\Link\\"));  // a link to a folder counts
  EXPECT_FALSE(DirExists("C:\\File.txt"));
  EXPECT_FALSE(DirExists("C:\\Missing\\"));
  EXPECT_FALSE(DirExists(""));
}

TEST(TempKat, NoMachineNumberAndNoDefaultFolderFallsBackToTmpdirWithoutSeparatorProblems) {
  TempRoot root;
  // SetTempPathForTest returns the provider it replaces, so it can be put back below and later
  // tests see the real temp path.
  const verkbro::PathProvider previous = verkbro::SetTempPathForTest([] { return std::string("/tmp"); });
  InitUtil({root.program_folder() + "Verkbro"});
  InitTempKat();
  // The provider gives /tmp without a slash; exactly one is appended.
  EXPECT_EQ(TempKatalog, "/tmp/");
  verkbro::SetTempPathForTest(previous);
  DoneTempKat();
  DoneUtil();
}

// A killed run's temp file in the work folder is removed with one event-log line; a running
// process's temp file and the folder's own files stay.
TEST(TempKat, TempFilesOfAnEndedRunAreRemovedAndLogged) {
  TempRoot root;
  // A child that exits at once and is reaped gives a pid that no longer runs, standing for a
  // killed run.
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  const std::string folder = verkbro::HostPath("C:\\Vude\\Temp\\0001");
  // The names follow the pattern .<target>.verkbro-<pid>-<n>.tmp; only the pid tells the ended run
  // from the live one.
  const std::string dead = ".target.bin.verkbro-" + std::to_string(child) + "-0.tmp";
  const std::string live = ".target.bin.verkbro-" + std::to_string(getpid()) + "-0.tmp";
  for (const std::string& name : {dead, live, std::string("target.bin")})
    TempRoot::WriteFile(folder + "/" + name, "x");

  verkbro::ScopedEventLogCapture log;
  // The folder is passed as a drive path with a trailing backslash and is matched to the same host
  // folder HostPath gave above.
  RyddTempfilerFraAvsluttedeKjoringer("C:\\Vude\\Temp\\0001\\");
  EXPECT_EQ(log.Lines(),
            std::vector<std::string>{"Removed the temp file of an ended run: " + folder + "/" + dead});
  EXPECT_FALSE(std::filesystem::exists(folder + "/" + dead));
  EXPECT_TRUE(std::filesystem::exists(folder + "/" + live));
  EXPECT_TRUE(std::filesystem::exists(folder + "/target.bin"));
}

}  // namespace
