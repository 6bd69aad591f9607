// The file reader and writer: reads that never block and take regular files only, bounded reads,
// and replacements that leave the old file whole whatever step fails.
#include "platform/file_io.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <optional>

#include "tests/support/file_faults.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

using test::FailStep;
using test::FifoWatchdog;
using test::FolderNames;
using test::ScopedFileStepHook;
using test::TempRoot;

class FileIoTest : public test::TempRootTest {
 protected:
  std::string F(const std::string& name) const { return root.path() + "/" + name; }
  static std::string Bytes(const std::string& file) { return TempRoot::ReadFile(file).value_or("<missing>"); }
};

TEST_F(FileIoTest, ReadsTakeRegularFilesOnlyAndNeverBlock) {
  TempRoot::WriteFile(F("plain"), "content");
  ASSERT_EQ(symlink("plain", F("link").c_str()), 0);
  std::filesystem::create_directories(F("folder"));
  FifoWatchdog fifo(F("fifo"));
  const struct {
    std::string path;
    Links links;
    bool not_regular;
    std::string content;
  } cases[] = {
      {F("plain"), Links::kRefuse, false, "content"}, {F("link"), Links::kFollow, false, "content"},
      {F("link"), Links::kRefuse, true, ""},          {F("fifo"), Links::kFollow, true, ""},
      {F("folder"), Links::kFollow, true, ""},        {"/dev/zero", Links::kFollow, true, ""},
  };
  for (const auto& c : cases) {
    std::string out = "stale";
    const PlatformError error = ReadWholeFile(c.path, 1 << 20, out, c.links);
    EXPECT_EQ(error.IsNotRegularFile(), c.not_regular) << c.path << ": " << error.ToString();
    EXPECT_EQ(error.ok(), !c.not_regular) << c.path;
    EXPECT_EQ(out, c.content) << c.path;
  }
  EXPECT_FALSE(fifo.Blocked());

  std::string out;
  const PlatformError missing = ReadWholeFile(F("missing"), 100, out);
  EXPECT_TRUE(missing.IsNotFound());
  EXPECT_EQ(missing.ToString(), "cannot open " + F("missing") + ": No such file or directory");
}

TEST_F(FileIoTest, ReadWholeFileIsBounded) {
  TempRoot::WriteFile(F("ten"), "0123456789");
  std::string out;
  EXPECT_TRUE(ReadWholeFile(F("ten"), 10, out).ok());
  EXPECT_EQ(out, "0123456789");
  EXPECT_EQ(ReadWholeFile(F("ten"), 9, out).code(), EFBIG);
  EXPECT_EQ(out, "");
}

// A name that was a regular file when some earlier check looked at it and is a FIFO when opened.
TEST_F(FileIoTest, AFifoSwappedInAfterACheckIsRefused) {
  const std::string path = F("swapped");
  TempRoot::WriteFile(path, "x");
  std::unique_ptr<FifoWatchdog> fifo;
  ScopedFileStepHook hook([&](FileStep step, const std::string& p) {
    if (step == FileStep::kOpenForRead && p == path && !fifo) {
      unlink(path.c_str());
      fifo = std::make_unique<FifoWatchdog>(path);
    }
    return 0;
  });
  std::string out;
  EXPECT_TRUE(ReadWholeFile(path, 100, out).IsNotRegularFile());
  ASSERT_TRUE(fifo);
  EXPECT_FALSE(fifo->Blocked());
}

TEST_F(FileIoTest, AFailedStepLeavesTheOldFileWholeAndNoTemp) {
  const std::string path = F("target.ini");
  const struct {
    FileStep step;
    const char* action;
  } cases[] = {
      {FileStep::kCreateTemp, "create"},
      {FileStep::kWrite, "write"},
      {FileStep::kSync, "flush"},
      {FileStep::kRename, "rename a temp file to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    TempRoot::WriteFile(path, "old content");
    {
      ScopedFileStepHook fault(FailStep(c.step, ENOSPC));
      const PlatformError error = ReplaceFileAtomically(path, "new content");
      EXPECT_EQ(error.code(), ENOSPC);
      EXPECT_EQ(error.action(), c.action);
      EXPECT_NE(error.ToString().find("No space left on device"), std::string::npos) << error.ToString();
    }
    EXPECT_EQ(Bytes(path), "old content");
    EXPECT_EQ(FolderNames(root.path()), (std::set<std::string>{"bin", "home", "root", "target.ini", "tmp"}));
    // Without a fault the same call replaces the file.
    ASSERT_TRUE(ReplaceFileAtomically(path, "new content").ok());
    EXPECT_EQ(Bytes(path), "new content");
  }
  // A file that did not exist stays missing.
  ScopedFileStepHook fault(FailStep(FileStep::kWrite, EIO));
  EXPECT_FALSE(ReplaceFileAtomically(F("new.ini"), "x").ok());
  EXPECT_FALSE(std::filesystem::exists(F("new.ini")));
}

TEST_F(FileIoTest, ReplaceRefusesWhatIsNoRegularFileAndLeavesItAlone) {
  std::filesystem::create_directories(F("folder"));
  ASSERT_EQ(symlink("elsewhere", F("link").c_str()), 0);
  FifoWatchdog fifo(F("fifo"));
  std::vector<std::string> paths = {F("folder"), F("link"), F("fifo")};
  // A device node of our own (as /dev/zero), where the process may make one.
  if (mknod(F("zero").c_str(), S_IFCHR | 0666, makedev(1, 5)) == 0) paths.push_back(F("zero"));
  for (const std::string& path : paths) {
    struct stat before;
    ASSERT_EQ(lstat(path.c_str(), &before), 0);
    const PlatformError error = ReplaceFileAtomically(path, "x");
    EXPECT_TRUE(error.IsNotRegularFile()) << path << ": " << error.ToString();
    struct stat after;
    ASSERT_EQ(lstat(path.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << path;
    EXPECT_EQ(after.st_mode, before.st_mode) << path;
  }
  EXPECT_FALSE(fifo.Blocked());
  EXPECT_EQ(FolderNames(root.path()).size(), 4 + paths.size());  // bin, home, root, tmp and these
}

// Content written piece by piece reaches the target only at Commit; until then the old file
// stays, and a writer given up on (or one whose target stopped being a regular file meanwhile)
// leaves no temp file behind.
TEST_F(FileIoTest, AWriterInStepsReplacesOnlyAtCommit) {
  const std::string path = F("big.bin");
  TempRoot::WriteFile(path, "old");
  const std::set<std::string> before = FolderNames(root.path());
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(path).ok());
    ASSERT_TRUE(writer.Write("one ").ok());
    ASSERT_TRUE(writer.Write("two").ok());
    EXPECT_EQ(Bytes(path), "old");
    EXPECT_EQ(FolderNames(root.path()).size(), before.size() + 1);  // the temp file beside it
    ASSERT_TRUE(writer.Commit().ok());
    EXPECT_FALSE(writer.IsOpen());
  }
  EXPECT_EQ(Bytes(path), "one two");
  {
    AtomicFileWriter writer;
    ASSERT_TRUE(writer.Open(path).ok());
    ASSERT_TRUE(writer.Write("abandoned").ok());
  }
  EXPECT_EQ(Bytes(path), "one two");
  EXPECT_EQ(FolderNames(root.path()), before);

  AtomicFileWriter writer;
  ASSERT_TRUE(writer.Open(path).ok());
  ASSERT_TRUE(writer.Write("late").ok());
  ASSERT_EQ(unlink(path.c_str()), 0);
  FifoWatchdog fifo(path);
  EXPECT_TRUE(writer.Commit().IsNotRegularFile());
  EXPECT_FALSE(fifo.Blocked());
  struct stat st;
  ASSERT_EQ(lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(FolderNames(root.path()), before);
}

// Files of a batch replace their old versions together at Commit, once all of them are written;
// a failure at any step before the renames leaves every old file and no temp file.
TEST_F(FileIoTest, ABatchReplacesAllItsFilesOrNone) {
  const std::string dir = F("cnc") + "/";
  std::filesystem::create_directories(dir);
  const auto old_files = [&] {
    TempRoot::WriteFile(dir + "a", "old a");
    TempRoot::WriteFile(dir + "b", "old b");
  };
  const auto expect_old = [&](bool alone) {  // with alone: and no other file in the folder
    EXPECT_EQ(Bytes(dir + "a"), "old a");
    EXPECT_EQ(Bytes(dir + "b"), "old b");
    if (alone) {
      EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"a", "b"}));
    }
  };
  // Writes a and b (and c, new) with the step `fail` failing for the path holding `at`; returns
  // the first error.
  const auto run = [&](FileStep fail, const std::string& at) {
    ScopedFileStepHook fault([&](FileStep step, const std::string& path) {
      return step == fail && path.find(at) != std::string::npos ? ENOSPC : 0;
    });
    AtomicFileBatch batch(F("cnc"));
    for (const char* name : {"a", "b", "c"}) {
      if (PlatformError e = batch.Add(dir + name); !e.ok()) return e;
      if (PlatformError e = batch.Write(std::string("new ") + name); !e.ok()) return e;
      if (PlatformError e = batch.Write(""); !e.ok()) return e;
    }
    EXPECT_EQ(batch.size(), 3u);
    expect_old(false);  // nothing replaced before Commit
    return batch.Commit();
  };
  const struct {
    FileStep step;
    const char* at;
    const char* action;
  } cases[] = {
      {FileStep::kCreateTemp, "/.b.", "create"},
      {FileStep::kWrite, "/.c.", "write"},
      {FileStep::kSync, "cnc", "flush"},
      {FileStep::kRename, "/a", "rename a temp file to"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    old_files();
    const PlatformError error = run(c.step, c.at);
    EXPECT_EQ(error.code(), ENOSPC);
    EXPECT_EQ(error.action(), c.action);
    expect_old(true);
  }
  ASSERT_TRUE(run(FileStep::kOpenForRead, "").ok());
  EXPECT_EQ(Bytes(dir + "a"), "new a");
  EXPECT_EQ(Bytes(dir + "c"), "new c");
  EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"a", "b", "c"}));

  // A path that is no regular file any more at Commit fails the batch before the first rename; a
  // path in another folder is refused when added.
  old_files();
  std::filesystem::remove(dir + "c");
  {
    AtomicFileBatch batch(dir);
    ASSERT_TRUE(batch.Add(dir + "a").ok());
    ASSERT_TRUE(batch.Write("new a").ok());
    ASSERT_TRUE(batch.Add(dir + "b").ok());
    ASSERT_EQ(unlink((dir + "b").c_str()), 0);
    std::filesystem::create_directories(dir + "b");
    EXPECT_EQ(batch.Commit().code(), EISDIR);
    EXPECT_EQ(Bytes(dir + "a"), "old a");
    ASSERT_TRUE(batch.Add(dir + "a").ok());
    EXPECT_EQ(batch.Add(F("a")).code(), EXDEV);
    EXPECT_EQ(batch.size(), 0u);
  }
  EXPECT_EQ(FolderNames(dir), (std::set<std::string>{"a", "b"}));
  EXPECT_TRUE(AtomicFileBatch(dir).Commit().ok());
}

TEST_F(FileIoTest, ModeOfNewAndReplacedFiles) {
  const auto mode = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
  };
  ASSERT_TRUE(ReplaceFileAtomically(F("key.pem"), "secret", {0600, true}).ok());
  EXPECT_EQ(mode(F("key.pem")), 0600u);

  TempRoot::WriteFile(F("kept"), "old");
  ASSERT_EQ(chmod(F("kept").c_str(), 0640), 0);
  ASSERT_TRUE(ReplaceFileAtomically(F("kept"), "new", {0600, true}).ok());
  EXPECT_EQ(mode(F("kept")), 0640u);
  ASSERT_TRUE(ReplaceFileAtomically(F("kept"), "newer", {0600, false}).ok());
  EXPECT_EQ(mode(F("kept")), 0600u);
  EXPECT_EQ(Bytes(F("kept")), "newer");
}

// The pid of a child that has ended and been reaped: no process runs under it.
pid_t EndedPid() {
  const pid_t child = fork();
  if (child == 0) _exit(0);
  int status = 0;
  waitpid(child, &status, 0);
  return child;
}

TEST(TempFileOwner, ReadsThePidOnlyFromTheWritersPattern) {
  const struct {
    std::string name;
    std::optional<pid_t> owner;
  } cases[] = {
      {".prog.mpf.verkbro-1234-0.tmp", 1234},
      {".a.verkbro-77-15.tmp", 77},
      {".target.bin.verkbro-9-3.tmp", 9},
      {".report.2024-05.tmp", std::nullopt},            // another program's name: no mark
      {".prog.mpf.1234-0.tmp", std::nullopt},           // no mark
      {"prog.mpf.verkbro-1234-0.tmp", std::nullopt},    // no leading dot
      {".prog.mpf.verkbro-1234-0.tmp~", std::nullopt},  // not ending in .tmp
      {"..verkbro-1234-0.tmp", std::nullopt},           // no target name
      {".verkbro-1234-0.tmp", std::nullopt},            // no target name
      {".prog.verkbro-12a4-0.tmp", std::nullopt},       // not digits
      {".prog.verkbro-1234-.tmp", std::nullopt},        // no counter
      {".prog.verkbro-1234.tmp", std::nullopt},         // no dash
      {".prog.verkbro--1234-0.tmp", std::nullopt},      // a sign
      {".prog.verkbro-0-0.tmp", std::nullopt},          // no process has pid 0
      {".prog.verkbro-99999999999999999999-0.tmp", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(TempFileOwner(c.name), c.owner) << c.name;
}

TEST(StagingName, IsOneHiddenNamePerProgramThatNoTempSweepTakes) {
  EXPECT_EQ(StagingName("prog.mpf"), ".prog.mpf.verkbro.part");
  EXPECT_EQ(StagingName("prog.mpf"), StagingName("prog.mpf"));
  EXPECT_FALSE(TempFileOwner(StagingName("prog.mpf")));
  EXPECT_LE(StagingName(std::string(255, 'a')).size(), 255u);
}

TEST_F(FileIoTest, OnlyTempFilesOfEndedProcessesAreRemoved) {
  // The writer names a temp file the way the sweep reads it back.
  std::optional<pid_t> named;
  {
    ScopedFileStepHook hook([&](FileStep step, const std::string& path) {
      if (step == FileStep::kCreateTemp) named = TempFileOwner(path.substr(path.rfind('/') + 1));
      return 0;
    });
    ASSERT_TRUE(ReplaceFileAtomically(F("written"), "x").ok());
  }
  EXPECT_EQ(named, getpid());

  const std::string ended = std::to_string(EndedPid());
  const std::string dead = ".big.mpf.verkbro-" + ended + "-0.tmp";
  const std::string live = ".big.mpf.verkbro-" + std::to_string(getppid()) + "-1.tmp";
  const std::vector<std::string> kept = {live,
                                         "big.mpf",
                                         ".big.mpf",
                                         ".big.mpf.verkbro-x-0.tmp",
                                         ".big.mpf.verkbro-12-0.tmp.old",
                                         ".report." + ended + "-05.tmp"};
  for (const auto& name : kept) TempRoot::WriteFile(F(name), "keep");
  TempRoot::WriteFile(F(dead), "partial");
  // Another account's file of the pattern is not this service's to remove.
  const std::string foreign = ".other.mpf.verkbro-" + ended + "-0.tmp";
  TempRoot::WriteFile(F(foreign), "keep");
  if (geteuid() == 0) {
    ASSERT_EQ(chown(F(foreign).c_str(), 65534, 65534), 0);
  } else {
    ASSERT_EQ(unlink(F(foreign).c_str()), 0);
  }
  // Below the folder, and a folder of the pattern: both left alone.
  std::filesystem::create_directories(F("sub"));
  TempRoot::WriteFile(F("sub/" + dead), "partial");
  std::filesystem::create_directories(F(".folder.verkbro-" + ended + "-1.tmp"));

  EXPECT_EQ(RemoveTempFilesOfEndedProcesses(root.path()), std::vector<std::string>{F(dead)});
  EXPECT_FALSE(std::filesystem::exists(F(dead)));
  for (const auto& name : kept) EXPECT_EQ(Bytes(F(name)), "keep") << name;
  if (geteuid() == 0) {
    EXPECT_EQ(Bytes(F(foreign)), "keep");
  }
  EXPECT_TRUE(std::filesystem::exists(F("sub/" + dead)));
  EXPECT_TRUE(std::filesystem::is_directory(F(".folder.verkbro-" + ended + "-1.tmp")));
  EXPECT_TRUE(RemoveTempFilesOfEndedProcesses(F("missing")).empty());
}

}  // namespace
}  // namespace verkbro
