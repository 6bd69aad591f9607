#include "machines/FilUtil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace {

namespace fs = std::filesystem;
using verkbro::test::TempRoot;
using verkbro::test::TempRootTest;

// An archive and the CNC folder it is split into, both on the "C:" drive of the test's root.
class SplittFilTest : public TempRootTest {
 protected:
  void SetUp() override { fs::create_directories(Linux("Cnc")); }

  std::string Linux(const std::string& rel) const { return root.verkbro_root() + "/c/" + rel; }
  void Archive(const std::string& bytes) { TempRoot::WriteFile(Linux("arkiv.txt"), bytes); }
  std::string Program(const std::string& name) const {
    return TempRoot::ReadFile(Linux("Cnc/" + name)).value_or("<missing>");
  }
  std::vector<std::string> Files() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(Linux("Cnc"))) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
  }
  std::vector<std::string> Split(bool KunHoved = false) {
    std::vector<std::string> navn;
    SplittFil(KunHoved, "C:\\arkiv.txt", "C:\\Cnc\\", "Def", ".mpf", navn, IOR);
    return navn;
  }
  int IOR = 0;
};

TEST(FilUtilNames, HeadersFiltersAndSafeNames) {
  EXPECT_TRUE(NyttProgram("%_N_ABC_MPF"));
  EXPECT_FALSE(NyttProgram(" %_N_ABC_MPF"));
  EXPECT_FALSE(NyttProgram("%_n_ABC_MPF"));

  const std::pair<const char*, const char*> names[] = {
      {"%_N_ABC_MPF", "ABC.MPF"}, {"%_N_SUB1_SPF", "SUB1.SPF"}, {"%_N_P_XYZ", "P.MPF"}, {"%_N_P_X", ".MPF"},
      {"%_N_", ".MPF"},           {"%_N__SPF", ".SPF"},
  };
  for (const auto& [header, name] : names) EXPECT_EQ(ProgramNavn(header), name) << header;

  int linje = 0;
  EXPECT_FALSE(LinjeOK("%_N_ABC_MPF", linje));
  EXPECT_FALSE(LinjeOK("x;$PATH=/_N_WKS_DIR", linje));
  EXPECT_TRUE(LinjeOK(";$PATH=", linje));
  EXPECT_EQ(linje, 3);
  linje = 0;
  LinjeOK("%_N_A_MPF", linje);
  EXPECT_TRUE(LinjeOK("N10 G0", linje));

  const std::pair<const char*, const char*> leaves[] = {
      {"x.mpf", "x.mpf"},
      {"..\\..\\x.mpf", "x.mpf"},
      {"a/b.MPF", "b.MPF"},
      {".MPF", ".MPF"},
      {"dir\\", ""},
      {"..", ""},
      {".", ""},
      {"C:x.mpf", ""},
      {"a\tb", ""},
      {"", ""},
  };
  for (const auto& [in, out] : leaves) EXPECT_EQ(FilnavnIMappe(in).value_or(""), out) << in;
}

TEST_F(SplittFilTest, TwoProgramsWithPathLines) {
  Archive(
      "vorspann\r\n%_N_ABC_MPF\r\n;$PATH=/_N_MPF_DIR\r\nN10 G0\r\nN20 M30\r\n"
      "%_N_SUB1_SPF\n;$PATH=/_N_SPF_DIR\nN10 X1\nN20 M17");
  TempRoot::WriteFile(Linux("Cnc/ABC.MPF"), std::string(100, 'z'));  // a longer file is replaced
  EXPECT_EQ(Split(), (std::vector<std::string>{"ABC.MPF", "SUB1.SPF"}));
  EXPECT_EQ(IOR, 0);
  EXPECT_EQ(Program("ABC.MPF"), "N10 G0\r\nN20 M30\r\n");
  EXPECT_EQ(Program("SUB1.SPF"), "N10 X1\r\nN20 M17\r\n");
  EXPECT_EQ(Files(), (std::vector<std::string>{"ABC.MPF", "SUB1.SPF"}));
  EXPECT_EQ(Split(true), std::vector<std::string>{"ABC.MPF"});
}

TEST_F(SplittFilTest, EdgeCasesOfTheLineRules) {
  struct Case {
    const char* archive;
    std::vector<std::pair<std::string, std::string>> files;  // name, content
  };
  const Case cases[] = {
      // A path text on the third line stays; on the second it is dropped wherever it stands.
      {"%_N_A_MPF\nN1\nX;$PATH=y\nN3\n", {{"A.MPF", "N1\r\nX;$PATH=y\r\nN3\r\n"}}},
      // A header right after a header gives an empty program.
      {"%_N_A_MPF\n%_N_B_MPF\nN1\n", {{"A.MPF", ""}, {"B.MPF", "N1\r\n"}}},
      // The last line is written unfiltered, and a header there makes a file of just that line.
      {"%_N_A_MPF\n;$PATH=x", {{"A.MPF", ";$PATH=x\r\n"}}},
      {"%_N_A_MPF\nN1\n%_N_B_MPF\n", {{"A.MPF", "N1\r\n"}, {"B.MPF", "%_N_B_MPF\r\n"}}},
      // Bytes pass unchanged; a CR inside a line stays.
      {"%_N_A_MPF\n\xe6\xf8\x01\rz\r\n", {{"A.MPF", "\xe6\xf8\x01\rz\r\n"}}},
      // No header, or a lone header on the last line: the whole archive under the default name.
      {"N1\nN2", {{"Def.mpf", "N1\r\nN2\r\n"}}},
      {"N1\r\n%_N_A_MPF\r\n", {{"Def.mpf", "N1\r\n%_N_A_MPF\r\n"}}},
      {"", {{"Def.mpf", ""}}},
      // A header naming another folder lands in the CNC folder under its last part.
      {"%_N_..\\..\\x_MPF\nN1\n", {{"x.MPF", "N1\r\n"}}},
  };
  for (const auto& c : cases) {
    fs::remove_all(Linux("Cnc"));
    fs::create_directories(Linux("Cnc"));
    Archive(c.archive);
    std::vector<std::string> expected;
    for (const auto& f : c.files) expected.push_back(f.first);
    EXPECT_EQ(Split(), expected) << c.archive;
    EXPECT_EQ(IOR, 0) << c.archive;
    for (const auto& [name, content] : c.files) EXPECT_EQ(Program(name), content) << c.archive;
    EXPECT_EQ(Files().size(), c.files.size()) << c.archive;
  }
}

TEST_F(SplittFilTest, LinesAcrossTheReadersBlocks) {
  // The first program's long second line ends `back` bytes before the end of the reader's first
  // 256 KiB block, so the rest of the archive starts right there.
  struct Case {
    std::size_t back;
    std::string rest;
    std::string more_of_a;                                  // lines after the long one
    std::vector<std::pair<std::string, std::string>> more;  // further programs: name, content
  };
  const Case cases[] = {
      {2, "%_N_B_MPF\r\nN1\r\n", "", {{"B.MPF", "N1\r\n"}}},  // "%_" | "N_B_MPF"
      {3, "%_N_B_MPF\nN1", "", {{"B.MPF", "N1\r\n"}}},        // "%_N" | "_B_MPF"
      {3, "%_NX\nN1\n", "%_NX\r\nN1\r\n", {}},                // no header after all
      {5, "N123\r\nN2\n", "N123\r\nN2\r\n", {}},              // CR | LF
      {5, "N1234\nN2", "N1234\r\nN2\r\n", {}},                // a bare LF first in a block
      {5, "N123\r", "N123\r\n", {}},  // the last line ends in CR, at the end of a block
      {1,
       "\n%_N_C_MPF\n;$PATH=/a\n" + std::string(300000, 'y') + "\n%_N_D_MPF\nN1",
       "\r\n",
       {{"C.MPF", std::string(300000, 'y') + "\r\n"}, {"D.MPF", "N1\r\n"}}},  // a line longer than a block
  };
  for (const auto& c : cases) {
    fs::remove_all(Linux("Cnc"));
    fs::create_directories(Linux("Cnc"));
    const std::string head = "%_N_A_MPF\n";
    const std::string x(256 * 1024 - c.back - head.size() - 1, 'x');
    Archive(head + x + "\n" + c.rest);
    std::vector<std::string> names{"A.MPF"};
    for (const auto& m : c.more) names.push_back(m.first);
    EXPECT_EQ(Split(), names) << c.rest.substr(0, 20);
    EXPECT_EQ(IOR, 0);
    EXPECT_TRUE(Program("A.MPF") == x + "\r\n" + c.more_of_a) << c.rest.substr(0, 20);
    for (const auto& [name, content] : c.more) EXPECT_TRUE(Program(name) == content) << name;
  }
}

TEST_F(SplittFilTest, FailuresSetIorAndPlaceNothing) {
  // No archive: the open's errno, nothing listed.
  std::vector<std::string> navn{"before"};
  SplittFil(false, "C:\\missing.txt", "C:\\Cnc\\", "Def", ".mpf", navn, IOR);
  EXPECT_EQ(IOR, ENOENT);
  EXPECT_EQ(navn, std::vector<std::string>{"before"});

  // Where a program's file should go stands a folder or a FIFO (which is never opened, also with a
  // reader on it), or a header names no file inside the folder or holds a control character: the
  // split fails as a whole, also for the programs before it.
  fs::create_directories(Linux("Cnc/B.MPF"));
  ASSERT_EQ(::mkfifo(Linux("Cnc/F.MPF").c_str(), 0600), 0);
  const int reader = ::open(Linux("Cnc/F.MPF").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  const std::pair<const char*, int> cases[] = {
      {"%_N_A_MPF\nN1\n%_N_B_MPF\nN2\n%_N_C_MPF\nN3\n", EISDIR},
      {"%_N_A_MPF\nN1\n%_N_F_MPF\nN2\n", EINVAL},
      {"%_N_A_MPF\nN1\n%_N_C:x_MPF\nN2\n", EINVAL},
      {"%_N_A_MPF\nN1\n%_N_x\x07_MPF\nN2\n", EINVAL},
  };
  for (const auto& [archive, error] : cases) {
    Archive(archive);
    EXPECT_EQ(Split(), std::vector<std::string>{}) << archive;
    EXPECT_EQ(IOR, error) << archive;
    EXPECT_EQ(Files(), (std::vector<std::string>{"B.MPF", "F.MPF"})) << archive;
  }
  char byte;
  EXPECT_LE(::read(reader, &byte, 1), 0);
  ::close(reader);

  ASSERT_EQ(::mkfifo(Linux("fifo").c_str(), 0600), 0);
  SplittFil(false, "C:\\fifo", "C:\\Cnc\\", "Def", ".mpf", navn, IOR);
  EXPECT_EQ(IOR, EINVAL);
}

// Old programs A, B and C in the CNC folder and an archive that replaces all three, each program
// large enough to take several writes.
class SplittFilFaultTest : public SplittFilTest {
 protected:
  void SetUp() override {
    SplittFilTest::SetUp();
    std::string archive;
    for (const char* p : {"A", "B", "C"}) {
      TempRoot::WriteFile(Linux("Cnc/") + p + ".MPF", std::string("old ") + p);
      archive += std::string("%_N_") + p + "_MPF\n" + std::string(600000, *p) + "\n";
    }
    Archive(archive);
  }
  // The old programs under their names; with `alone`, nothing else in the folder.
  void ExpectOldPrograms(bool alone = true) const {
    if (alone) {
      EXPECT_EQ(Files(), (std::vector<std::string>{"A.MPF", "B.MPF", "C.MPF"}));
    }
    for (const char* p : {"A", "B", "C"})
      EXPECT_EQ(Program(std::string(p) + ".MPF"), std::string("old ") + p);
  }
};

TEST_F(SplittFilFaultTest, AFailedStepLeavesEveryOldProgramAndNoTemp) {
  // A fault at one step of one program's temp file (a path holding `at`), or of the batch.
  const struct {
    verkbro::FileStep step;
    const char* at;
    int error;
  } cases[] = {
      {verkbro::FileStep::kCreateTemp, ".B.MPF.", ENOSPC},
      {verkbro::FileStep::kWrite, ".B.MPF.", ENOSPC},  // the disk runs full midway
      {verkbro::FileStep::kWrite, ".C.MPF.", EIO},
      {verkbro::FileStep::kSync, "Cnc", EIO},
      {verkbro::FileStep::kRename, "A.MPF", EACCES},  // the first rename: nothing replaced yet
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.at) + " " + std::to_string(c.error));
    {
      verkbro::test::ScopedFileStepHook fault([&](verkbro::FileStep step, const std::string& path) {
        return step == c.step && path.find(c.at) != std::string::npos ? c.error : 0;
      });
      EXPECT_EQ(Split(), std::vector<std::string>{});
    }
    EXPECT_EQ(IOR, c.error);
    ExpectOldPrograms();
  }

  // The whole-archive copy of an archive without a header goes the same way.
  TempRoot::WriteFile(Linux("Cnc/Def.mpf"), "old Def");
  Archive("N1\n" + std::string(600000, 'n') + "\n");
  {
    verkbro::test::ScopedFileStepHook fault(verkbro::test::FailStep(verkbro::FileStep::kWrite, ENOSPC));
    EXPECT_EQ(Split(), std::vector<std::string>{});
  }
  EXPECT_EQ(IOR, ENOSPC);
  EXPECT_EQ(Program("Def.mpf"), "old Def");
  EXPECT_EQ(Files(), (std::vector<std::string>{"A.MPF", "B.MPF", "C.MPF", "Def.mpf"}));
}

TEST_F(SplittFilFaultTest, NoProgramIsCutShortUnderItsNameWhileSplitting) {
  int checks = 0;
  {
    // Before every create, write and flush of the split the programs are the old ones.
    verkbro::test::ScopedFileStepHook watch([&](verkbro::FileStep step, const std::string&) {
      if (step != verkbro::FileStep::kRename) {
        ExpectOldPrograms(false);
        ++checks;
      }
      return 0;
    });
    EXPECT_EQ(Split(), (std::vector<std::string>{"A.MPF", "B.MPF", "C.MPF"}));
  }
  EXPECT_EQ(IOR, 0);
  EXPECT_GT(checks, 9);
  for (const char* p : {"A", "B", "C"}) {
    EXPECT_TRUE(Program(std::string(p) + ".MPF") == std::string(600000, *p) + "\r\n") << p;
  }
  EXPECT_EQ(Files(), (std::vector<std::string>{"A.MPF", "B.MPF", "C.MPF"}));
}

TEST_F(SplittFilTest, KopierFilCopiesLinesAndReportsErrors) {
  TempRoot::WriteFile(Linux("a.txt"), "x\ny\r\nz");
  int IOR = 99;
  EXPECT_TRUE(KopierFil("C:\\a.txt", "C:\\Cnc\\b.txt", IOR));
  EXPECT_EQ(IOR, 0);
  EXPECT_EQ(Program("b.txt"), "x\r\ny\r\nz\r\n");

  EXPECT_FALSE(KopierFil("C:\\none.txt", "C:\\Cnc\\c.txt", IOR));
  EXPECT_EQ(IOR, ENOENT);
  EXPECT_FALSE(KopierFil("C:\\a.txt", "C:\\nofolder\\c.txt", IOR));
  EXPECT_EQ(IOR, ENOENT);

  // A copy that fails leaves the old file and no temp file.
  verkbro::test::ScopedFileStepHook fault(verkbro::test::FailStep(verkbro::FileStep::kSync, EIO));
  TempRoot::WriteFile(Linux("a.txt"), "new");
  EXPECT_FALSE(KopierFil("C:\\a.txt", "C:\\Cnc\\b.txt", IOR));
  EXPECT_EQ(IOR, EIO);
  EXPECT_EQ(Program("b.txt"), "x\r\ny\r\nz\r\n");
  EXPECT_EQ(Files(), std::vector<std::string>{"b.txt"});
}

}  // namespace
