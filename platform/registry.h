// The registry stand-in: each hive is an INI-format file, each key a section of it, each string
// value a "name=value" line.
//   local machine: $VERKBRO_ROOT/registry/HKLM.ini
//   current user:  $XDG_CONFIG_HOME/verkbro/HKCU.ini, else $HOME/.config/verkbro/HKCU.ini (HOME
//                  unset, as for a system service: the user's home folder from the password database)
// A key opens for reading and writing when its section exists and the file may be written, and
// read-only when the section exists and the file may be read. Opening with creation adds the
// section (and the hive's folder). Value names are compared without regard to case, like the
// registry's.
//
// Threading: a RegistryKey is used by one thread; different keys may be used from any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace verkbro {

enum class RegistryHive { LocalMachine, CurrentUser };

// The file that holds a hive (see above).
std::string RegistryHiveFile(RegistryHive hive);

// Where the hive files live: receives the hive and returns its file.
using RegistryLocator = std::function<std::string(RegistryHive)>;

class RegistryKey {
 public:
  enum class Access { ReadOnly, ReadWrite };

  // Keys find their hive files through `locate`; the default is the real locations above. With an
  // empty function no key opens.
  explicit RegistryKey(RegistryLocator locate = RegistryHiveFile) : locate_(std::move(locate)) {}

  // Opens key (e.g. "Software\Vude") under hive. With create (ReadWrite only), a missing key is
  // created. Returns false when the key cannot be opened with that access.
  bool Open(RegistryHive hive, std::string_view key, Access access, bool create);
  bool IsOpen() const { return open_; }
  void Close();

  // The string value name; "" when the value is missing (or no key is open).
  std::string ReadString(std::string_view name) const;
  // Writes a string value. False when the key is not open for writing or the write fails.
  bool WriteString(std::string_view name, std::string_view value);

 private:
  RegistryLocator locate_;
  bool open_ = false;
  Access access_ = Access::ReadOnly;
  std::string file_;
  std::string key_;
};

}  // namespace verkbro
