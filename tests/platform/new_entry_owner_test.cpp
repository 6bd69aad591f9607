// New entries taking the owner of their folder: what an install run as root leaves below a folder
// of the service account must be that account's, and nothing changes while the mode is off.
#include "platform/new_entry_owner.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "platform/file_io.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"
#include "tests/support/service_account.h"
#include "tests/support/temp_root.h"

namespace verkbro {
namespace {

using test::TempRoot;

using test::kServiceAccount;
using test::kServiceGroup;

// Switches the mode for the test and off again, whatever the test does.
class ScopedFolderOwnerMode {
 public:
  explicit ScopedFolderOwnerMode(bool on) { SetNewEntriesTakeFolderOwner(on); }
  ~ScopedFolderOwnerMode() { SetNewEntriesTakeFolderOwner(false); }
  ScopedFolderOwnerMode(const ScopedFolderOwnerMode&) = delete;
  ScopedFolderOwnerMode& operator=(const ScopedFolderOwnerMode&) = delete;
};

// "uid:gid" of a path (a link itself, not its target); "<missing>" when it is not there.
std::string Owner(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "<missing>";
  return std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid);
}

TEST(NewEntryOwnerTest, IsOffUntilSwitchedOn) {
  EXPECT_FALSE(NewEntriesTakeFolderOwner());
}

TEST(NewEntryOwnerTest, NewFoldersAndFilesTakeTheOwnerOfTheFolderTheyAreCreatedIn) {
  if (geteuid() != 0) GTEST_SKIP() << "handing an owner on needs root";
  const std::string account = std::to_string(kServiceAccount) + ":" + std::to_string(kServiceGroup);
  const struct {
    bool on;
    std::string created_owner;  // of what the process creates below the account's folder
  } cases[] = {{true, account}, {false, "0:0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.on ? "mode on" : "mode off");
    TempRoot root;
    const std::string shared = root.path() + "/shared/";
    std::filesystem::create_directories(shared + "roots");  // a folder of root's inside the account's
    TempRoot::WriteFile(shared + "kept.txt", "old");
    TempRoot::WriteFile(shared + "plain.txt", "old");
    ASSERT_EQ(chown(shared.c_str(), kServiceAccount, kServiceGroup), 0);

    const ScopedFolderOwnerMode mode(c.on);
    ASSERT_TRUE(ForceDirectories(shared + "a/b"));
    ASSERT_TRUE(ForceDirectories(shared + "roots/c"));
    ASSERT_TRUE(ReplaceFileAtomically(shared + "a/b/new.txt", "new").ok());
    ASSERT_TRUE(ReplaceFileAtomically(shared + "kept.txt", "new").ok());
    ASSERT_TRUE(ReplaceFileAtomically(shared + "plain.txt", "new", {0644, false}).ok());
    AtomicFileBatch batch(shared + "a");
    ASSERT_TRUE(batch.Add(shared + "a/one.mpf").ok());
    ASSERT_TRUE(batch.Write("1").ok());
    ASSERT_TRUE(batch.Add(shared + "a/two.mpf").ok());
    ASSERT_TRUE(batch.Write("2").ok());
    ASSERT_TRUE(batch.Commit().ok());
    FileDescriptor lock;
    ASSERT_TRUE(CreateFileForWrite(shared + "a/run.lock", 0600, lock).ok());
    ASSERT_TRUE(IniUpdate(shared + "a/Vude.ini", [](IniDocument& doc) {
      doc.Set("Program", "Firma", "Fellvik");
      return true;
    }));

    for (const std::string name : {"a", "a/b", "a/b/new.txt", "plain.txt", "a/one.mpf", "a/two.mpf",
                                   "a/run.lock", "a/Vude.ini", "a/Vude.ini.lock"}) {
      EXPECT_EQ(Owner(shared + name), c.created_owner) << name;
    }
    // Created in a folder of root's: root's. A replaced file that keeps its owner: still root's.
    EXPECT_EQ(Owner(shared + "roots/c"), "0:0");
    EXPECT_EQ(Owner(shared + "kept.txt"), "0:0");
    EXPECT_EQ(TempRoot::ReadFile(shared + "a/b/new.txt").value_or("<missing>"), "new");
  }
}

}  // namespace
}  // namespace verkbro
