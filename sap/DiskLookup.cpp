/*
 * Turns an answer's material and operation into a file search pattern and picks the file on disk
 * that the pattern proposes. SearchPath builds the pattern from a stem in XRef.ini, and
 * DiskFilNavn lists the pattern's folder and takes the newest matching file. SearchKeySafe vets
 * the untrusted key parts before they are joined into that pattern. Name matching compares
 * upper-cased names, so case is ignored.
 */
#include "sap/DiskLookup.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "platform/codepage.h"
#include "platform/host_path.h"
#include "service/Util.h"

namespace {

// Lets unique_ptr close the directory on every early return.
struct DirCloser {
  void operator()(DIR* dir) const { closedir(dir); }
};

// Characters from..from+count-1 (counted from 0) of text, in code points.
std::string Characters(const std::string& text, std::size_t from, std::size_t count) {
  // Decoding to code points keeps multi-byte characters whole; substr clamps count at the end.
  const std::u32string all = verkbro::DecodeUtf8(text);
  if (from >= all.size()) return "";
  return verkbro::EncodeUtf8(std::u32string_view(all).substr(from, count));
}

// A missing part leaves a shorter key; a present one must be a plain name without "..", since the
// parts are joined into one file name and a search mask.
bool IsUnsafe(const std::string& part) {
  return !part.empty() && (!verkbro::StaysInFolder(part) || part.find("..") != std::string::npos);
}

}  // namespace

std::string SearchPath(const std::string& Katalog, const std::string& MaterialID, const std::string& OpNo,
                       const std::string& MaskNo, const std::string& DNC) {
  const std::string folder = verkbro::IncludeTrailingPathDelimiter(Katalog);
  // Example: MaterialID "A123456789", OpNo "0010", MaskNo "M1" give the key "123456_0010_M1",
  // which is also the default stem.
  const std::string key = Characters(MaterialID, 1, 6) + "_" + OpNo + "_" + MaskNo;
  std::string stem = GetProfileStINI(folder + "XRef.ini", MaskNo, key, key);
  // A bare stem is taken as relative to Katalog; one with a separator is used as given.
  if (!verkbro::HasPathDelimiter(stem)) stem = folder + stem;
  return stem + "_*." + DNC;
}

bool SearchKeySafe(const std::string& MaterialID, const std::string& OpNo) {
  return !IsUnsafe(Characters(MaterialID, 1, 6)) && !IsUnsafe(OpNo);
}

std::string DiskFilNavn(const std::string& SearchPath) {
  const std::string folder = verkbro::ExtractFilePath(SearchPath);
  const std::string mask = verkbro::UpperCase(verkbro::ExtractFileName(SearchPath));
  const auto star = mask.find('*');
  // Without a star the mask cannot be split into head and tail, so nothing matches.
  if (star == std::string::npos) return "";
  const std::string head = mask.substr(0, star);
  const std::string tail = mask.substr(star + 1);

  const std::string hostFolder = verkbro::HostPath(folder.empty() ? std::string(".") : folder);
  std::unique_ptr<DIR, DirCloser> dir(hostFolder.empty() ? nullptr : opendir(hostFolder.c_str()));
  if (!dir) return "";

  struct Candidate {
    std::string name;
    std::string upper;
    timespec modified;
  };
  std::vector<Candidate> found;
  while (const dirent* entry = readdir(dir.get())) {
    const std::string name = entry->d_name;
    if (name.empty() || name.front() == '.') continue;
    const std::string upper = verkbro::UpperCase(name);
    // The length check stops head and tail from overlapping: with mask "AB*B", the name "AB"
    // starts with "AB" and ends with "B" but is skipped.
    if (upper.size() < head.size() + tail.size() || !upper.starts_with(head) || !upper.ends_with(tail))
      continue;
    struct stat st {};
    const std::string full = hostFolder + (hostFolder.ends_with('/') ? "" : "/") + name;
    // stat follows links, so a link to a regular file counts and a folder does not.
    if (::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    found.push_back({name, upper, st.st_mtim});
  }
  if (found.empty()) return "";
  // Sorting fixes the tie order; the strict comparisons below keep the first of equally new files.
  std::sort(found.begin(), found.end(), [](const Candidate& a, const Candidate& b) {
    return a.upper != b.upper ? a.upper < b.upper : a.name < b.name;
  });
  const Candidate* newest = &found.front();
  for (const Candidate& c : found) {
    if (c.modified.tv_sec > newest->modified.tv_sec ||
        (c.modified.tv_sec == newest->modified.tv_sec && c.modified.tv_nsec > newest->modified.tv_nsec)) {
      newest = &c;
    }
  }
  // Joins the pattern's own folder, not the host folder, so the caller gets back a path in its own
  // form.
  return folder + newest->name;
}
