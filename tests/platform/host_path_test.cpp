// HostPath: drive mapping under VERKBRO_ROOT, both separators, case-insensitive resolution of
// existing components, and the separator helpers every path test of the program relies on.
#include "platform/host_path.h"

#include <sys/stat.h>

#include <filesystem>

#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

using test::TempRoot;
using test::TempRootTest;

// Builds a small tree with mixed-case names under the mapped root, so the case-insensitive lookups
// have real components to match.
class HostPathTest : public TempRootTest {
 protected:
  void SetUp() override {
    // Existing tree: <root>/c/Vude/Temp/0012/Logg.TXT and <root>/c/Vude/INI/
    std::filesystem::create_directories(root.verkbro_root() + "/c/Vude/Temp/0012");
    std::filesystem::create_directories(root.verkbro_root() + "/c/Vude/INI");
    TempRoot::WriteFile(root.verkbro_root() + "/c/Vude/Temp/0012/Logg.TXT", "x");
  }
  std::string R() const { return root.verkbro_root(); }
};

// The drive letter becomes a lower-case folder under VERKBRO_ROOT. Components that exist take
// their on-disk spelling. From the first missing component on, the caller's spelling is kept: in
// "C:\VUDE\TEMP\0013\New.txt", "0013" is missing, so "New.txt" is never looked up.
TEST_F(HostPathTest, MapsDrivesSeparatorsAndCase) {
  const struct {
    std::string in;
    std::string out;  // relative to VERKBRO_ROOT
  } cases[] = {
      {"C:\\Vude\\Temp\\0012\\Logg.TXT", "/c/Vude/Temp/0012/Logg.TXT"},
      {"C:\\VUDE\\TEMP\\0012\\logg.txt", "/c/Vude/Temp/0012/Logg.TXT"},  // upper-cased setting
      {"c:/vude/temp/0012/LOGG.txt", "/c/Vude/Temp/0012/Logg.TXT"},
      {"C:\\vude/Temp\\\\0012//Logg.TXT", "/c/Vude/Temp/0012/Logg.TXT"},  // mixed, doubled
      {"C:\\VUDE\\TEMP\\", "/c/Vude/Temp/"},                              // trailing separator kept
      {"C:\\VUDE\\TEMP\\0013\\New.txt", "/c/Vude/Temp/0013/New.txt"},     // new parts as written
      {"C:\\VUDE\\Nye\\Temp", "/c/Vude/Nye/Temp"},                        // no lookup below a new part
      {"D:\\CNC\\prog.mpf", "/d/CNC/prog.mpf"},                           // drive folder need not exist
      {"C:", "/c"},
      {"C:\\..\\x", "/c/../x"},  // ".." passes through
  };
  // The expected value is R() plus the relative part, so each case holds whatever root the fixture
  // chose.
  for (const auto& c : cases) {
    EXPECT_EQ(HostPath(c.in), R() + c.out) << c.in;
  }
}

// Paths without a drive letter are not moved under the root. Backslashes still become slashes, and
// existing components still resolve by case: "VUDE/ini" becomes "Vude/INI" under the temp root.
TEST_F(HostPathTest, LinuxAbsoluteAndRelativePathsStayLinux) {
  const std::string base = root.path();
  EXPECT_EQ(HostPath(base + "/root/c/VUDE/ini"), base + "/root/c/Vude/INI");
  EXPECT_EQ(HostPath(base + "\\root\\c\\vude\\ini\\"), base + "/root/c/Vude/INI/");
  EXPECT_EQ(HostPath("/no/such/Place"), "/no/such/Place");
  EXPECT_EQ(HostPath("relative\\Name.txt"), "relative/Name.txt");
}

// When two entries differ only by case, the exact spelling wins. Otherwise the first in byte order
// is taken, and "ABC" sorts before "abc" because capital letters have smaller codes.
TEST_F(HostPathTest, ExactMatchWinsOverCaseInsensitiveOne) {
  std::filesystem::create_directories(R() + "/c/Vude/Temp/ABC");
  std::filesystem::create_directories(R() + "/c/Vude/Temp/abc");
  EXPECT_EQ(HostPath("C:\\Vude\\Temp\\abc"), R() + "/c/Vude/Temp/abc");
  EXPECT_EQ(HostPath("C:\\Vude\\Temp\\ABC"), R() + "/c/Vude/Temp/ABC");
  // Neither spelling exactly: the first in sorted order, every time.
  EXPECT_EQ(HostPath("C:\\Vude\\Temp\\Abc"), R() + "/c/Vude/Temp/ABC");
}

// Two leading separators of either kind, and the empty string, map to "". FileExists and
// ForceDirectories then fail on such paths instead of touching the local disk.
TEST_F(HostPathTest, UncPathsHaveNoHostPath) {
  EXPECT_EQ(HostPath("\\\\server\\share\\file.txt"), "");
  EXPECT_EQ(HostPath("//server/share"), "");
  EXPECT_EQ(HostPath("\\/server\\share"), "");
  EXPECT_EQ(HostPath(""), "");
  EXPECT_FALSE(FileExists("\\\\server\\share\\file.txt"));
  EXPECT_FALSE(ForceDirectories("\\\\server\\share\\dir"));
}

// FileExists holds only for files and DirectoryExists only for folders, both after mapping.
// ForceDirectories creates only the missing tail under the existing "Vude" and "Temp", so no
// "VUDE" folder appears beside them.
TEST_F(HostPathTest, ExistenceAndFolderCreationGoThroughTheMapping) {
  EXPECT_TRUE(FileExists("C:\\VUDE\\TEMP\\0012\\LOGG.TXT"));
  EXPECT_FALSE(FileExists("C:\\VUDE\\TEMP\\0012"));  // a folder is no file
  EXPECT_TRUE(DirectoryExists("C:\\VUDE\\TEMP\\0012"));
  EXPECT_TRUE(DirectoryExists("c:/vude/temp/0012/"));
  EXPECT_FALSE(DirectoryExists("C:\\VUDE\\TEMP\\0012\\LOGG.TXT"));

  ASSERT_TRUE(ForceDirectories("C:\\VUDE\\TEMP\\0042\\Sub\\"));
  EXPECT_TRUE(std::filesystem::is_directory(R() + "/c/Vude/Temp/0042/Sub"));
  EXPECT_FALSE(std::filesystem::exists(R() + "/c/VUDE"));  // existing folder reused, not doubled
  EXPECT_TRUE(ForceDirectories("C:\\VUDE\\TEMP\\0042"));   // already there
}

// TempRoot points VERKBRO_ROOT and TMPDIR at its own folders. Once they are unset the defaults
// apply. The root loses its trailing slash, and HostPath reads it on each call, so "X:\a" lands
// under the new root.
TEST(HostPathEnvironment, RootAndTempPathFromTheEnvironment) {
  TempRoot root;
  EXPECT_EQ(VerkbroRoot(), root.verkbro_root());
  EXPECT_EQ(WindowsTempPath(), root.tmp() + "/");
  unsetenv("VERKBRO_ROOT");
  unsetenv("TMPDIR");
  EXPECT_EQ(VerkbroRoot(), "/var/lib/verkbro");
  EXPECT_EQ(WindowsTempPath(), "/tmp/");
  setenv("VERKBRO_ROOT", "/srv/vb/", 1);
  EXPECT_EQ(VerkbroRoot(), "/srv/vb");
  EXPECT_EQ(HostPath("X:\\a"), "/srv/vb/x/a");
  // TempRoot restores the variables it changed when it ends.
}

// ProgramFile is the test binary itself unless a TempRoot replaces it for its lifetime.
// SetTempPathForTest returns the previous provider so it can be put back, and WindowsTempPath adds
// the trailing slash.
TEST(HostPathEnvironment, ProgramFolderIsTheExecutablesFolderUnlessReplaced) {
  const std::string real = ProgramFile();
  EXPECT_NE(real.find("host_path_test"), std::string::npos) << real;
  EXPECT_EQ(ProgramFolder(), real.substr(0, real.find_last_of('/') + 1));
  {
    TempRoot root;
    EXPECT_EQ(ProgramFile(), root.program_folder() + "Verkbro");
    EXPECT_EQ(ProgramFolder(), root.program_folder());
    const PathProvider previous = SetTempPathForTest([] { return "/x/y"; });
    EXPECT_EQ(WindowsTempPath(), "/x/y/");
    SetTempPathForTest(previous);
  }
  EXPECT_EQ(ProgramFile(), real);
}

// Both '/' and '\' count as delimiters. IncludeTrailingPathDelimiter adds '\' but leaves "" empty.
// "C:x.txt" has no delimiter, yet ExtractFilePath still splits after the drive colon, giving "C:".
TEST(PathDelimiters, BothSeparatorsCount) {
  const struct {
    std::string text;
    bool has;
    bool ends;
    std::string with_trailing;
    std::string file_name;
    std::string file_path;
  } cases[] = {
      {"C:\\Vude\\Vude.ini", true, false, "C:\\Vude\\Vude.ini\\", "Vude.ini", "C:\\Vude\\"},
      {"/etc/vude/vude.ini", true, false, "/etc/vude/vude.ini/", "vude.ini", "/etc/vude/"},
      {"Vude.ini", false, false, "Vude.ini\\", "Vude.ini", ""},
      {"C:\\Temp\\", true, true, "C:\\Temp\\", "", "C:\\Temp\\"},
      {"/tmp/", true, true, "/tmp/", "", "/tmp/"},
      {"/mixed\\path", true, false, "/mixed\\path\\", "path", "/mixed\\"},
      {"C:x.txt", false, false, "C:x.txt\\", "x.txt", "C:"},
      {"", false, false, "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(HasPathDelimiter(c.text), c.has) << c.text;
    EXPECT_EQ(EndsWithPathDelimiter(c.text), c.ends) << c.text;
    EXPECT_EQ(IncludeTrailingPathDelimiter(c.text), c.with_trailing) << c.text;
    EXPECT_EQ(ExtractFileName(c.text), c.file_name) << c.text;
    EXPECT_EQ(ExtractFilePath(c.text), c.file_path) << c.text;
  }
  // JoinPath writes the whole result in the base's separator style, converting the separators of
  // the appended part to match.
  EXPECT_EQ(JoinPath("/opt/vb/", "INI\\M0042.ini"), "/opt/vb/INI/M0042.ini");
  EXPECT_EQ(JoinPath("C:\\Vude\\", "INI/Ini.ini"), "C:\\Vude\\INI\\Ini.ini");
  EXPECT_TRUE(IsUncPath("\\\\h\\s"));
  EXPECT_FALSE(IsUncPath("\\h\\s"));
}

// StaysInFolder accepts a name only if it cannot leave its folder or mislead a path. Empty, ".",
// "..", any separator, a drive colon and control bytes (tab, newline, NUL, DEL) are rejected.
// Non-ASCII UTF-8 and inner dots as in "a..b" are allowed.
TEST(NamesFromOutside, OnlyAPlainNameStaysInItsFolder) {
  using namespace std::string_literals;
  const struct {
    std::string name;
    bool stays;
  } cases[] = {
      {"x.mpf", true},
      {".MPF", true},
      {"Ordre 1_0010_Tegning rev. B.pdf", true},
      {"\xC3\x86rfugl.mpf", true},
      {"", false},
      {".", false},
      {"..", false},
      {"a..b", true},
      {"..\\x.mpf", false},
      {"a/b", false},
      {"a\\b", false},
      {"C:x.mpf", false},
      {"D:", false},
      {"a\tb", false},
      {"a\nb", false},
      {"b2-nul\0.mpf"s, false},
      {"x\x7F", false},
  };
  for (const auto& c : cases) EXPECT_EQ(StaysInFolder(c.name), c.stays) << c.name;
}

}  // namespace
}  // namespace verkbro
