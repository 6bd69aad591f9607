/*
 * Hands a folder tree to the service account and opens a way down to it. GiveTreeToServiceAccount
 * changes owners with lchown, then calls MakeFoldersAboveTraversable to add execute bits to each
 * folder above the tree.
 */
#include "tests/support/service_account.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace verkbro::test {

void MakeFoldersAboveTraversable(const std::string& path) {
  for (std::filesystem::path p = std::filesystem::path(path).parent_path(); p != p.root_path();
       p = p.parent_path()) {
    struct stat st;
    // Keeps the existing mode bits and adds search for owner, group and others. Entries that stat
    // fails on are skipped, and the root itself is never changed.
    if (stat(p.c_str(), &st) == 0) chmod(p.c_str(), (st.st_mode & 07777) | 0111);
  }
}

void GiveTreeToServiceAccount(const std::string& folder) {
  EXPECT_EQ(lchown(folder.c_str(), kServiceAccount, kServiceGroup), 0) << folder;
  for (const auto& e : std::filesystem::recursive_directory_iterator(folder)) {
    EXPECT_EQ(lchown(e.path().c_str(), kServiceAccount, kServiceGroup), 0) << e.path();
  }
  MakeFoldersAboveTraversable(folder);
}

}  // namespace verkbro::test
