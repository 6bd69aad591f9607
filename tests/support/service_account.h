// The stand-in for a dedicated service account in tests: nobody. Tests that need folder modes to
// count (root ignores them) or files of another owner run a child as this account; they need root
// to hand files to it and skip otherwise.
//
// Threading: use from the test's main thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace verkbro::test {

inline constexpr uid_t kServiceAccount = 65534;  // nobody
inline constexpr gid_t kServiceGroup = 65534;    // nogroup

// Every folder above `path` becomes traversable, so the account reaches what lies below them.
void MakeFoldersAboveTraversable(const std::string& path);

// Hands `folder` and everything below it to the account, as "chown -R" does, and makes the folders
// above it traversable. Adds a test failure for an entry that cannot be handed on.
void GiveTreeToServiceAccount(const std::string& folder);

}  // namespace verkbro::test
