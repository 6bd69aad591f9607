/*
 * Stores each hive as an INI file and each key as a section in it. Open gets the file from the
 * locator and, for ReadWrite with create, adds the folder and section. It then reloads the file,
 * checks that the section exists and that the needed access is granted, and only then records
 * file, section and access. Open always begins with Close, so a failed Open leaves the key closed.
 * ReadString and WriteString pass the stored file and section to the INI helpers.
 */
#include "platform/registry.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/host_path.h"
#include "platform/ini_file.h"

namespace verkbro {

namespace {

std::string ConfigHome() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // Only absolute values count: a relative XDG_CONFIG_HOME or HOME is skipped, as if it were
  // unset.
  if (xdg != nullptr && *xdg == '/') return xdg;
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home == '/') return std::string(home) + "/.config";
  // A system service often runs without HOME: take the user's home folder from the password
  // database rather than creating "/.config".
  struct passwd entry;
  struct passwd* found = nullptr;
  // If the entry's strings do not fit, getpwuid_r fails (ERANGE) and the fallback below is used.
  char buffer[4096];
  if (getpwuid_r(getuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] == '/') {
    return std::string(found->pw_dir) + "/.config";
  }
  return "/root/.config";
}

// The folder of a file path ("" when none).
std::string FolderOf(const std::string& file) {
  const std::size_t slash = file.find_last_of('/');
  return slash == std::string::npos ? std::string() : file.substr(0, slash);
}

// Writable: an existing file we may write, in a folder where the temp file and the rename can be
// made.
bool CanWrite(const std::string& file) {
  const std::string folder = FolderOf(file);
  // A path with no "/" lies in the current folder, so "." is checked. The folder needs write and
  // search access for the temp file and rename.
  return access(file.c_str(), W_OK) == 0 && access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

}  // namespace

std::string RegistryHiveFile(RegistryHive hive) {
  if (hive == RegistryHive::LocalMachine) return VerkbroRoot() + "/registry/HKLM.ini";
  return ConfigHome() + "/verkbro/HKCU.ini";
}

bool RegistryKey::Open(RegistryHive hive, std::string_view key, Access access, bool create) {
  Close();
  // An empty locator, or one that returns "", opens nothing.
  const std::string file = locate_ ? locate_(hive) : std::string();
  if (file.empty()) return false;

  if (access == Access::ReadWrite && create) {
    const std::string folder = FolderOf(file);
    if (!folder.empty()) ForceDirectories(folder + "/");
    // The callback reports whether it changed the document; the section is added only when
    // missing.
    const bool made = IniUpdate(file, [&](IniDocument& doc) {
      if (doc.HasSection(key)) return false;
      doc.EnsureSection(key);
      return true;
    });
    if (!made) return false;
  }

  // Both the create path and the plain open path end here, so the key opens only if the section
  // really is in the file.
  const std::optional<IniDocument> doc = IniLoad(file);
  if (!doc || !doc->HasSection(key)) return false;
  if (::access(file.c_str(), R_OK) != 0) return false;
  // A ReadWrite open fails on a read-only file rather than falling back to ReadOnly.
  if (access == Access::ReadWrite && !CanWrite(file)) return false;

  open_ = true;
  access_ = access;
  file_ = file;
  key_ = std::string(key);
  return true;
}

void RegistryKey::Close() {
  open_ = false;
  file_.clear();
  key_.clear();
}

std::string RegistryKey::ReadString(std::string_view name) const {
  if (!open_) return std::string();
  return IniReadString(file_, key_, name).value_or(std::string());
}

bool RegistryKey::WriteString(std::string_view name, std::string_view value) {
  if (!open_ || access_ != Access::ReadWrite) return false;
  return IniWriteString(file_, key_, name, value);
}

}  // namespace verkbro
