// The lock of a service name or work folder: taken once, seen as held (with the holder's process id
// and name) by every other opening, whoever owns the file, released by the kernel when the holder
// dies, not kept by launched programs, and in a file that is the service account's alone. A probe
// sees a held lock and changes nothing. The lock file of a work folder is the same for every
// spelling of the folder.
#include "platform/instance_lock.h"

#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/child_process.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

using test::TempRoot;

class InstanceLockTest : public test::TempRootTest {
 protected:
  std::string Lock() const { return root.path() + "/run/deeper/M1234TORVEX.lock"; }
  static std::string Bytes(const std::string& file) { return TempRoot::ReadFile(file).value_or("<missing>"); }
};

TEST_F(InstanceLockTest, OneHolderAtATime) {
  InstanceLock first;
  pid_t holder = -1;
  ASSERT_TRUE(TryLockFile(Lock(), first, holder).ok()) << "the missing folders are created";
  EXPECT_TRUE(first.held());
  EXPECT_EQ(Bytes(Lock()), std::to_string(getpid()) + "\n");

  // A lock belongs to one opening of the file, so a second opening in this process is refused too.
  InstanceLock second;
  const PlatformError error = TryLockFile(Lock(), second, holder);
  EXPECT_TRUE(error.ok()) << error.ToString();
  EXPECT_FALSE(second.held());
  EXPECT_EQ(holder, getpid());
  EXPECT_EQ(Bytes(Lock()), std::to_string(getpid()) + "\n");

  first = InstanceLock();
  ASSERT_TRUE(TryLockFile(Lock(), second, holder).ok());
  EXPECT_TRUE(second.held());
}

TEST_F(InstanceLockTest, AHolderThatHasNotWrittenItsIdIsNamedAsUnknown) {
  TempRoot::WriteFile(Lock(), "");
  FileDescriptor raw;
  ASSERT_TRUE(OpenFileForRead(Lock(), Links::kRefuse, raw).ok());
  ASSERT_EQ(flock(raw.get(), LOCK_EX | LOCK_NB), 0);
  InstanceLock lock;
  pid_t holder = -1;
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(holder, 0);
  EXPECT_EQ(Bytes(Lock()), "");
}

TEST_F(InstanceLockTest, KillingTheHolderReleasesTheLock) {
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    InstanceLock lock;
    pid_t holder = 0;
    const char taken = TryLockFile(Lock(), lock, holder).ok() && lock.held() ? 'y' : 'n';
    (void)!write(ready[1], &taken, 1);
    for (;;) pause();
  }
  close(ready[1]);
  char taken = 0;
  ASSERT_EQ(read(ready[0], &taken, 1), 1);
  close(ready[0]);
  ASSERT_EQ(taken, 'y');

  InstanceLock lock;
  pid_t holder = 0;
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  EXPECT_FALSE(lock.held());
  EXPECT_EQ(holder, child);

  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  EXPECT_TRUE(lock.held()) << "nothing to clean up after kill -9";
  EXPECT_EQ(Bytes(Lock()), std::to_string(getpid()) + "\n");
}

// A program launched while the lock is held must not hold it on once the holder is gone.
TEST_F(InstanceLockTest, ALaunchedProgramDoesNotKeepTheLock) {
  InstanceLock lock;
  pid_t holder = 0;
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  test::ChildProcess sleeper({"sleep", "60"});
  lock = InstanceLock();
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  EXPECT_TRUE(lock.held());
}

TEST_F(InstanceLockTest, OnlyARegularFileIsLocked) {
  TempRoot::WriteFile(root.path() + "/target", "kept");
  std::filesystem::create_directories(root.path() + "/run");
  ASSERT_EQ(symlink("../target", (root.path() + "/run/link.lock").c_str()), 0);
  std::filesystem::create_directories(root.path() + "/run/folder.lock");
  for (const std::string name : {"link.lock", "folder.lock"}) {
    InstanceLock lock;
    pid_t holder = 0;
    const PlatformError error = TryLockFile(root.path() + "/run/" + name, lock, holder);
    EXPECT_FALSE(error.ok()) << name;
    EXPECT_FALSE(lock.held()) << name;
  }
  EXPECT_EQ(Bytes(root.path() + "/target"), "kept");
}

// flock works on a read-only descriptor: a lock file any other account can open lets it keep the
// service from starting.
TEST_F(InstanceLockTest, TheLockFileIsReadableByTheServiceAccountAlone) {
  const auto Mode = [](const std::string& file) {
    struct stat st {};
    return stat(file.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
  };
  InstanceLock lock;
  pid_t holder = 0;
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  ASSERT_TRUE(lock.held());
  EXPECT_EQ(Mode(Lock()), 0600u) << "created";
  lock = InstanceLock();

  // A file of this account's own left by an older start with other permissions is taken and made
  // the owner's alone.
  ASSERT_EQ(chmod(Lock().c_str(), 0644), 0);
  ASSERT_TRUE(TryLockFile(Lock(), lock, holder).ok());
  EXPECT_TRUE(lock.held());
  EXPECT_EQ(Mode(Lock()), 0600u) << "made 0600";
}

TEST_F(InstanceLockTest, ALockFileOfAnotherAccountOrWithASecondNameIsRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const std::string other = root.path() + "/run/other.lock";
  const std::string linked = root.path() + "/run/linked.lock";
  TempRoot::WriteFile(other, "1\n");
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  TempRoot::WriteFile(linked, "1\n");
  ASSERT_EQ(link(linked.c_str(), (root.path() + "/elsewhere").c_str()), 0);
  const struct {
    std::string path;
    int code;
    std::string why;
  } cases[] = {
      {other, EPERM, "cannot lock (it belongs to uid 65534, not to this service's account, uid 0) " + other},
      {linked, EMLINK, "cannot lock (it has 2 links, a lock file has one) " + linked},
  };
  for (const auto& c : cases) {
    InstanceLock lock;
    pid_t holder = -1;
    const PlatformError error = TryLockFile(c.path, lock, holder);
    EXPECT_EQ(error.code(), c.code) << c.path;
    EXPECT_TRUE(error.ToString().starts_with(c.why + ": ")) << error.ToString();
    EXPECT_FALSE(lock.held()) << c.path;
    EXPECT_EQ(Bytes(c.path), "1\n") << c.path;
  }
}

// The service runs as its account; root, starting the same name by hand, can open the account's
// lock file and must be told that the service runs, not that the file is someone else's.
TEST_F(InstanceLockTest, AHeldLockIsReportedAsHeldWhoeverOwnsTheFile) {
  if (geteuid() != 0) GTEST_SKIP() << "giving a file to another account needs root";
  const std::string other = root.path() + "/run/other.lock";
  const std::string linked = root.path() + "/run/linked.lock";
  TempRoot::WriteFile(other, "4321\nM0001Torvex\n");
  ASSERT_EQ(chown(other.c_str(), 65534, 65534), 0);
  ASSERT_EQ(chmod(other.c_str(), 0600), 0);
  TempRoot::WriteFile(linked, "4321\n");
  ASSERT_EQ(link(linked.c_str(), (root.path() + "/elsewhere").c_str()), 0);
  const struct {
    std::string path;
    std::string name;
  } cases[] = {{other, "M0001Torvex"}, {linked, ""}};
  for (const auto& c : cases) {
    // The holder: another opening of the file (a lock belongs to one opening).
    FileDescriptor raw;
    ASSERT_TRUE(OpenFileForRead(c.path, Links::kRefuse, raw).ok()) << c.path;
    ASSERT_EQ(flock(raw.get(), LOCK_EX | LOCK_NB), 0) << c.path;
    const std::string before = Bytes(c.path);
    InstanceLock lock;
    LockHolder holder;
    const PlatformError error = TryLockFile(c.path, "X0001Torvex", lock, holder);
    EXPECT_TRUE(error.ok()) << error.ToString();
    EXPECT_FALSE(lock.held()) << c.path;
    EXPECT_EQ(holder.pid, 4321) << c.path;
    EXPECT_EQ(holder.name, c.name) << c.path;
    EXPECT_EQ(Bytes(c.path), before) << c.path;
  }
}

TEST_F(InstanceLockTest, TheHolderNamesItselfInTheFile) {
  const struct {
    std::string given;
    std::string kept;
  } cases[] = {
      {"M0001Torvex", "M0001Torvex"}, {"a\nb\x7F", "a?b?"}, {std::string(300, 'n'), std::string(256, 'n')}};
  for (const auto& c : cases) {
    InstanceLock first;
    LockHolder holder;
    ASSERT_TRUE(TryLockFile(Lock(), c.given, first, holder).ok());
    ASSERT_TRUE(first.held());
    EXPECT_EQ(Bytes(Lock()), std::to_string(getpid()) + "\n" + c.kept + "\n");
    InstanceLock second;
    ASSERT_TRUE(TryLockFile(Lock(), "other", second, holder).ok());
    EXPECT_FALSE(second.held());
    EXPECT_EQ(holder.pid, getpid());
    EXPECT_EQ(holder.name, c.kept);
  }
}

TEST_F(InstanceLockTest, AProbeSeesAHeldLockAndChangesNothing) {
  bool held = true;
  LockHolder holder;
  ASSERT_TRUE(ProbeLockFile(Lock(), held, holder).ok());
  EXPECT_FALSE(held);
  EXPECT_FALSE(std::filesystem::exists(Lock())) << "a missing file stays missing";
  EXPECT_FALSE(std::filesystem::exists(root.path() + "/run/deeper")) << "and so does its folder";

  InstanceLock lock;
  ASSERT_TRUE(TryLockFile(Lock(), "M0001Torvex", lock, holder).ok());
  ASSERT_TRUE(ProbeLockFile(Lock(), held, holder).ok());
  EXPECT_TRUE(held);
  EXPECT_EQ(holder.pid, getpid());
  EXPECT_EQ(holder.name, "M0001Torvex");

  lock = InstanceLock();
  const std::string before = Bytes(Lock());
  ASSERT_TRUE(ProbeLockFile(Lock(), held, holder).ok());
  EXPECT_FALSE(held);
  EXPECT_EQ(Bytes(Lock()), before);
  ASSERT_TRUE(TryLockFile(Lock(), "M0001Torvex", lock, holder).ok());
  EXPECT_TRUE(lock.held()) << "the probe keeps no lock";

  std::filesystem::create_directories(root.path() + "/run/folder.lock");
  EXPECT_FALSE(ProbeLockFile(root.path() + "/run/folder.lock", held, holder).ok());
}

TEST_F(InstanceLockTest, AWorkFolderHasOneLockFileForEverySpelling) {
  const std::string folder = root.path() + "/c/Vude/Temp/0001";
  std::filesystem::create_directories(folder);
  ASSERT_EQ(symlink((root.path() + "/c").c_str(), (root.path() + "/drive").c_str()), 0);
  const std::string lock = WorkFolderLockPath(folder);
  EXPECT_TRUE(lock.starts_with(root.verkbro_root() + "/run/workfolder/")) << lock;
  std::string escaped = ResolvedFolder(folder);  // the temp root's path has no byte to escape but "/"
  for (std::size_t at; (at = escaped.find('/')) != std::string::npos;) escaped.replace(at, 1, "%2F");
  EXPECT_EQ(lock, root.verkbro_root() + "/run/workfolder/" + escaped + ".lock");
  for (const std::string& spelling :
       {folder + "/", folder + "//", root.path() + "/c/Vude/./Temp/0001",
        root.path() + "/drive/Vude/Temp/0001", root.path() + "/c/Vude/Temp/x/../0001"}) {
    EXPECT_EQ(WorkFolderLockPath(spelling), lock) << spelling;
  }
  EXPECT_NE(WorkFolderLockPath(root.path() + "/c/Vude/Temp/0002"), lock);
  EXPECT_NE(WorkFolderLockPath(root.path() + "/c/Vude/Temp/0001 "), lock);

  // A folder path too long for one file name still gets one file in the folder, and its own.
  const std::string deep = root.path() + "/" + std::string(120, 'a') + "/" + std::string(120, 'b');
  const std::string deep_lock = WorkFolderLockPath(deep + "/1");
  EXPECT_LE(deep_lock.size() - deep_lock.rfind('/') - 1, 255u) << deep_lock;
  EXPECT_TRUE(deep_lock.starts_with(root.verkbro_root() + "/run/workfolder/")) << deep_lock;
  EXPECT_NE(WorkFolderLockPath(deep + "/2"), deep_lock);
  EXPECT_NE(WorkFolderLockPath("/x" + deep + "/1"), deep_lock);
}

TEST_F(InstanceLockTest, LockPathStaysInTheRunFolderAndIgnoresCase) {
  const std::string run = root.verkbro_root() + "/run/";
  const struct {
    std::string name;
    std::string file;
  } cases[] = {
      {"M1234Torvex", "M1234TORVEX.lock"},       {"m1234torvex", "M1234TORVEX.lock"},
      {"MachineVerkbro", "MACHINEVERKBRO.lock"}, {"../x y", "%2E%2E%2FX%20Y.lock"},
      {"\xC3\xA6/", "%C3%A6%2F.lock"},
  };
  for (const auto& c : cases) EXPECT_EQ(InstanceLockPath(c.name), run + c.file) << c.name;
}

}  // namespace
}  // namespace verkbro
