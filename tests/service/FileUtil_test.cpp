// Whole-file reads and writes and byte conversions.
#include "service/FileUtil.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace {

using verkbro::FileStep;
using verkbro::test::FailStep;
using verkbro::test::FifoWatchdog;
using verkbro::test::FolderNames;
using verkbro::test::ScopedFileStepHook;
using verkbro::test::TempRoot;

// Paths under the test's private temp root. Bytes returns "<missing>" for an unreadable file, so a
// missing file never compares equal to an empty one.
class FileUtilTest : public verkbro::test::TempRootTest {
 protected:
  std::string F(const std::string& name) const { return root.path() + "/" + name; }
  static std::string Bytes(const std::string& file) { return TempRoot::ReadFile(file).value_or("<missing>"); }
};

TEST_F(FileUtilTest, LagreFilWritesWindows1252Unchanged) {
  // The text given is UTF-8 and the file gets the Windows-1252 bytes. A character outside that
  // code page is written as "?".
  ASSERT_TRUE(LagreFil(F("a.xml"), "<x>blåbær € Ω</x>\n"));
  EXPECT_EQ(Bytes(F("a.xml")),
            "<x>bl\xE5"
            "b\xE6r \x80 ?</x>\n");  // no CR added, "?" for Ω
  ASSERT_TRUE(LagreFil(F("a.xml"), "kort"));
  EXPECT_EQ(Bytes(F("a.xml")), "kort");  // an existing file is emptied first
  ASSERT_TRUE(LagreFil(F("empty.txt"), ""));
  EXPECT_EQ(Bytes(F("empty.txt")), "");
}

TEST_F(FileUtilTest, LagreFilRawWritesAnyBytes) {
  // The length constructor keeps the embedded NULs, which a plain literal would cut off.
  const std::string bytes("\0\x01\xFF\r\n\0", 6);
  ASSERT_TRUE(LagreFilRaw(F("raw.bin"), bytes));
  EXPECT_EQ(Bytes(F("raw.bin")), bytes);
  // Program paths are mapped: drive form, any case.
  std::filesystem::create_directories(root.verkbro_root() + "/c/Vude/Temp");
  // The folder was made in lower and mixed case, yet the upper-case drive path resolves to it.
  ASSERT_TRUE(LagreFilRaw("C:\\VUDE\\TEMP\\Ut.bin", "x"));
  EXPECT_EQ(Bytes(root.verkbro_root() + "/c/Vude/Temp/Ut.bin"), "x");
}

TEST_F(FileUtilTest, WritesIntoMissingFolderFailAndCreateNothing) {
  EXPECT_FALSE(LagreFil(F("no/such/a.txt"), "x"));
  EXPECT_FALSE(LagreFilRaw(F("no/such/a.bin"), "x"));
  // An empty path and a UNC path are refused too.
  EXPECT_FALSE(LagreFilRaw("", "x"));
  EXPECT_FALSE(LagreFilRaw("\\\\server\\share\\a.bin", "x"));
  // No part of the missing folders may be created by the failed writes.
  EXPECT_FALSE(std::filesystem::exists(F("no")));
}

TEST_F(FileUtilTest, LagreFilOntoWhatIsNoRegularFileFailsAtOnceAndLeavesItAlone) {
  std::filesystem::create_directories(F("folder"));
  TempRoot::WriteFile(F("target"), "linked");
  // A link is refused even though its target is a regular file.
  ASSERT_EQ(symlink("target", F("link").c_str()), 0);
  FifoWatchdog fifo(F("fifo"));
  std::vector<std::string> names = {F("folder"), F("link"), F("fifo")};
  // The device /dev/zero is, made here so that a fault can never touch the machine's own.
  if (mknod(F("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) names.push_back(F("zero"));
  for (const std::string& name : names) {
    struct stat before;
    ASSERT_EQ(lstat(name.c_str(), &before), 0);
    EXPECT_FALSE(LagreFil(name, "x")) << name;
    EXPECT_FALSE(LagreFilRaw(name, "x")) << name;
    struct stat after;
    ASSERT_EQ(lstat(name.c_str(), &after), 0);
    // The same inode proves the entry was not replaced, for example by renaming a new file over
    // it.
    EXPECT_EQ(after.st_ino, before.st_ino) << name;
  }
  EXPECT_FALSE(fifo.Blocked());
  // The link's target keeps its bytes, so the link was not followed.
  EXPECT_EQ(Bytes(F("target")), "linked");
}

TEST_F(FileUtilTest, AFailedOverwriteKeepsTheOldFileWhole) {
  ASSERT_TRUE(LagreFil(F("prog.nc"), "old program"));
  {
    // The hook makes every write step fail with ENOSPC while it is in scope.
    ScopedFileStepHook fault(FailStep(FileStep::kWrite, ENOSPC));
    EXPECT_FALSE(LagreFil(F("prog.nc"), "new program"));
    EXPECT_FALSE(LagreFilRaw(F("prog.nc"), "new program"));
  }
  EXPECT_EQ(Bytes(F("prog.nc")), "old program");
  // Only the root's own entries and prog.nc remain, so a failed write leaves no temporary file
  // behind.
  EXPECT_EQ(FolderNames(root.path()), (std::set<std::string>{"bin", "home", "prog.nc", "root", "tmp"}));
}

TEST_F(FileUtilTest, LesFilRawOnMissingEmptyShortAndOddFiles) {
  TempRoot::WriteFile(F("empty"), "");
  TempRoot::WriteFile(F("short"), std::string("ab\0c", 4));
  std::filesystem::create_directories(F("folder"));
  ASSERT_EQ(symlink("short", F("link").c_str()), 0);
  FifoWatchdog fifo(F("fifo"));
  const struct {
    std::string name;
    bool ok;
    std::string content;
  } cases[] = {
      {F("missing"), false, ""}, {F("empty"), true, ""}, {F("short"), true, std::string("ab\0c", 4)},
      {F("folder"), false, ""},  {"", false, ""},        {F("fifo"), false, ""},
      {"/dev/zero", false, ""},  {F("link"), false, ""},
  };
  for (const auto& c : cases) {
    // Starting from "stale" shows the output is replaced on success and emptied on failure.
    std::string content = "stale";
    EXPECT_EQ(LesFilRaw(c.name, content), c.ok) << c.name;
    EXPECT_EQ(content, c.content) << c.name;
  }
  EXPECT_FALSE(fifo.Blocked());
  EXPECT_THROW(FileToByteArray(F("fifo")), std::runtime_error);
  EXPECT_FALSE(fifo.Blocked());
}

// What HentFil does: a check finds a regular file, then the helper reads it. A FIFO swapped in
// between is refused by the read itself instead of blocking it.
TEST_F(FileUtilTest, AFifoSwappedInAfterTheCheckIsRefused) {
  const std::string name = F("hent.txt");
  TempRoot::WriteFile(name, "x");
  struct stat st;
  ASSERT_EQ(stat(name.c_str(), &st), 0);
  ASSERT_TRUE(S_ISREG(st.st_mode));
  std::unique_ptr<FifoWatchdog> fifo;
  // The hook runs at the open-for-read step and swaps the checked file for a FIFO. The !fifo guard
  // makes it happen once, and returning 0 lets the step itself go on.
  ScopedFileStepHook swap([&](FileStep step, const std::string& path) {
    if (step == FileStep::kOpenForRead && path == name && !fifo) {
      unlink(name.c_str());
      fifo = std::make_unique<FifoWatchdog>(name);
    }
    return 0;
  });
  std::string content;
  EXPECT_FALSE(LesFilRaw(name, content));
  ASSERT_TRUE(fifo);
  EXPECT_FALSE(fifo->Blocked());
}

TEST_F(FileUtilTest, FileToByteArrayOfBlockSizes) {
  // Sizes sit around 1024 to cover an empty file, one byte, one under, exact, one over, two blocks
  // and a partial last block.
  for (std::size_t size : {0, 1, 1023, 1024, 1025, 2048, 5000}) {
    std::string bytes(size, '\0');
    // A varying byte pattern that wraps, so a shifted or repeated block would not compare equal.
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>(i * 7 + 3);
    const std::string file = F("blk" + std::to_string(size));
    TempRoot::WriteFile(file, bytes);
    const TBytes array = FileToByteArray(file);
    EXPECT_EQ(array.size(), size);
    EXPECT_EQ(ByteArrayToString(array), bytes) << size;
  }
  try {
    FileToByteArray(F("missing.pdf"));
    ADD_FAILURE() << "no exception";
  } catch (const std::runtime_error& e) {
    // The message quotes the path, then appends the system's reason after ". ".
    EXPECT_EQ(std::string(e.what()),
              "Cannot open file \"" + F("missing.pdf") + "\". No such file or directory");
  }
}

// A file that another program keeps writing: each read gives the bytes up to the size the file had
// when it was opened, never more and never garbage.
TEST_F(FileUtilTest, ReadsOfAGrowingFileGiveAWholePrefix) {
  const std::string file = F("growing.log");
  std::string expected;
  for (int i = 0; i < 4000; ++i) expected += "line " + std::to_string(i) + "\r\n";
  // The first 3000 bytes exist before the writer starts, so every read must return at least that
  // many.
  TempRoot::WriteFile(file, expected.substr(0, 3000));
  std::atomic<bool> done{false};
  std::thread writer([&] {
    std::ofstream out(file, std::ios::binary | std::ios::app);
    // Appends in 97-byte pieces, flushed each time, so the size grows in steps that do not align
    // with lines.
    for (std::size_t pos = 3000; pos < expected.size(); pos += 97) {
      out << expected.substr(pos, 97);
      out.flush();
    }
    done = true;
  });
  int reads = 0;
  // Reads continue until the writer is done and at least five reads were made.
  while (!done || reads < 5) {
    std::string content;
    ASSERT_TRUE(LesFilRaw(file, content));
    ASSERT_GE(content.size(), 3000u);
    // Each result must equal the prefix of its own length, which rules out gaps and stray bytes.
    ASSERT_EQ(content, expected.substr(0, content.size()));
    const TBytes array = FileToByteArray(file);
    ASSERT_GE(array.size(), 3000u);
    ASSERT_EQ(ByteArrayToString(array), expected.substr(0, array.size()));
    ++reads;
  }
  writer.join();
  std::string all;
  ASSERT_TRUE(LesFilRaw(file, all));
  // Once the writer has joined, a read returns everything.
  EXPECT_EQ(all, expected);
}

TEST(FileUtilBytes, ConversionsCopyEveryByte) {
  const std::string bytes("\0a\xFF\0", 4);
  EXPECT_EQ(TBytesToString(StringToTBytes(bytes)), bytes);
  EXPECT_EQ(ByteArrayToString(StringToByteArray(bytes)), bytes);
  // The elements compare as the values 0, 'a', 0xFF, 0, so neither the NULs nor the high byte are
  // changed.
  EXPECT_EQ(StringToByteArray(bytes), (TBytes{0, 'a', 0xFF, 0}));
  EXPECT_TRUE(StringToTBytes("").empty());
  EXPECT_EQ(TBytesToString(TBytes{}), "");
}

}  // namespace
