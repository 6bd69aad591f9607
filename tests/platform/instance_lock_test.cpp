// The lock of a service name: taken once, seen as held (with the holder's process id) by every
// other opening, released by the kernel when the holder dies, not kept by launched programs, and
// in a file that is the service account's alone.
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
