// An INI file held in memory, the copy from which the database mirror answers reads: section and
// key names are compared without regard to case, sections and keys keep the order in which they
// were first written (with the spelling of that first write), and values are kept exactly as
// written (no trimming, no quote stripping, no length cut). `UpdateFile` writes the whole copy
// back to a file.
//
// Threading: an object is used by one thread at a time.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

class MemIniFile {
 public:
  struct Section {
    std::string name;
    std::vector<std::pair<std::string, std::string>> entries;  // key, value
  };

  // The value of Variabel in Seksjon; std::nullopt when either is missing.
  std::optional<std::string> ReadString(const std::string& Seksjon, const std::string& Variabel) const;
  // Sets Variabel in Seksjon, adding the section and the key at the end when they are new.
  void WriteString(const std::string& Seksjon, const std::string& Variabel, const std::string& Verdi);
  // Drops every section.
  void Clear();

  const std::vector<Section>& Sections() const { return sections_; }

  // Replaces the content of the file at path (a program path) with exactly this copy, through a
  // temp file and a rename under the file's lock; the old content cannot stop it (see IniRewrite:
  // a readable file keeps its encoding and line ends, one in an unknown encoding gets those of a
  // new file). Throws std::runtime_error naming the step that failed when the file cannot be
  // written; the file is then unchanged.
  void UpdateFile(const std::string& path) const;

 private:
  Section* Find(const std::string& Seksjon);
  const Section* Find(const std::string& Seksjon) const;

  std::vector<Section> sections_;
};
