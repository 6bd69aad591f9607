/*
 * Holds INI sections as ordered vectors searched linearly with case-insensitive names. WriteString
 * adds a section or key only when Find or the key scan misses, which keeps the first spelling.
 * UpdateFile replays the whole copy into the file through IniRewrite.
 */
#include "service/MemIniFile.h"

#include <cerrno>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/host_path.h"
#include "platform/ini_file.h"

// Returns the first section whose name matches regardless of case; the write path adds no second
// one.
const MemIniFile::Section* MemIniFile::Find(const std::string& Seksjon) const {
  for (const Section& s : sections_) {
    if (verkbro::SameTextIgnoreCase(s.name, Seksjon)) return &s;
  }
  return nullptr;
}

MemIniFile::Section* MemIniFile::Find(const std::string& Seksjon) {
  // The non-const overload reuses the const search. The pointer it returns names a section of this
  // non-const object.
  return const_cast<Section*>(static_cast<const MemIniFile*>(this)->Find(Seksjon));
}

std::optional<std::string> MemIniFile::ReadString(const std::string& Seksjon,
                                                  const std::string& Variabel) const {
  const Section* s = Find(Seksjon);
  if (s == nullptr) return std::nullopt;
  for (const auto& [key, value] : s->entries) {
    if (verkbro::SameTextIgnoreCase(key, Variabel)) return value;
  }
  return std::nullopt;
}

void MemIniFile::WriteString(const std::string& Seksjon, const std::string& Variabel,
                             const std::string& Verdi) {
  Section* s = Find(Seksjon);
  if (s == nullptr) {
    sections_.push_back(Section{Seksjon, {}});
    // The pointer stays valid only until the next push_back into sections_.
    s = &sections_.back();
  }
  for (auto& [key, value] : s->entries) {
    if (verkbro::SameTextIgnoreCase(key, Variabel)) {
      // An existing key keeps its stored spelling; only the value is replaced.
      value = Verdi;
      return;
    }
  }
  s->entries.emplace_back(Variabel, Verdi);
}

void MemIniFile::Clear() {
  sections_.clear();
}

void MemIniFile::UpdateFile(const std::string& path) const {
  const std::string host = verkbro::HostPath(path);
  const verkbro::PlatformError error = host.empty()
                                           ? verkbro::PlatformError::FromErrno(ENOENT, "find", path)
                                           : verkbro::IniRewrite(host, [this](verkbro::IniDocument& doc) {
                                               for (const Section& s : sections_) {
                                                 // The section is ensured even when it has no
                                                 // entries, so an empty section still appears in the
                                                 // file.
                                                 doc.EnsureSection(s.name);
                                                 for (const auto& [key, value] : s.entries)
                                                   doc.Set(s.name, key, value);
                                               }
                                             });
  if (!error.ok()) throw std::runtime_error("Cannot create file \"" + path + "\": " + error.ToString());
}
