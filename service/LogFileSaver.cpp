/*
 * Keeps the service log's line list on disk: Save tries the current file first and falls back to
 * the backup file only when that fails, and reports each failure to the event log once per cause
 * through failures_. SaveCurrent appends only the new lines when the file still matches a snapshot
 * of what this saver last wrote, and otherwise rewrites the file whole. Record takes that snapshot
 * after a whole rewrite, TryAppend checks the file against it and advances it, and Forget drops
 * it. TakeOverBackup must run before any save, so that bytes left by earlier runs come first in
 * every backup write; ListArchived afterwards takes this list's lines back out of the backup.
 */
#include "service/LogFileSaver.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "service/Util.h"

namespace {

std::runtime_error SkriveFeil(const std::string& Sti, const std::string& Hvorfor) {
  return std::runtime_error("Cannot write file \"" + Sti + "\". " + Hvorfor);
}

}  // namespace

// Fra skips lines already on disk, so {"a","b"} with Fra 1 gives "b\r\n" and a Fra at or past the
// end gives "". The text is joined first and converted once.
std::string LoggFilInnhold(const std::vector<std::string>& Linjer, std::size_t Fra) {
  std::string Tekst;
  for (std::size_t i = Fra; i < Linjer.size(); ++i) {
    Tekst += Linjer[i];
    Tekst += "\r\n";
  }
  return verkbro::Utf8ToWindows1252(Tekst);
}

// A path with no host form throws without a platform reason. Any other failure throws with the
// reason that ReplaceFileAtomically reports.
void SkrivFilAtomisk(const std::string& Sti, std::string_view Bytes) {
  const std::string Host = verkbro::HostPath(Sti);
  if (Host.empty()) throw std::runtime_error("Cannot write file \"" + Sti + "\"");
  const verkbro::PlatformError Feil = verkbro::ReplaceFileAtomically(Host, Bytes);
  if (!Feil.ok()) throw SkriveFeil(Sti, Feil.Reason());
}

// Once skrevet_ is empty, Wrote is false, so an existing file at any name is refused, and the next
// write to a new one is a whole rewrite.
void LogFileSaver::Forget() {
  skrevet_.clear();
  in_sync_ = false;
}

// The backup is tried only when the current file fails, and the result of a backup save is
// recorded only then. For example, the same current-file error on two saves with a working backup
// is logged on the first save and silent on the second.
void LogFileSaver::Save(const std::string& Gjeldende, const std::string& Backup,
                        const std::vector<std::string>& Linjer) {
  using Target = LogSaveFailures::Target;
  std::string Feil;
  try {
    SaveCurrent(Gjeldende, Linjer);
    failures_.Succeeded(Target::kCurrent);
    return;
  } catch (const std::exception& e) {
    Feil = e.what();
  } catch (...) {
    Feil = "unknown error";
  }
  const bool NyFeil = failures_.Failed(Target::kCurrent, Feil);
  std::string BackupFeil;
  try {
    SaveBackup(Backup, Linjer);
    failures_.Succeeded(Target::kBackup);
  } catch (const std::exception& e) {
    BackupFeil = e.what();
  } catch (...) {
    BackupFeil = "unknown error";
  }
  // With the backup saved, only the current-file failure can be news, and the message says where
  // the list went.
  if (BackupFeil.empty()) {
    if (NyFeil)
      verkbro::WriteEventLog("Lagre logg: " + Feil + "; saved to the backup file \"" + Backup + "\"");
    return;
  }
  // Both told whenever either is news: where the list went is part of each cause.
  const bool NyBackupFeil = failures_.Failed(Target::kBackup, BackupFeil);
  if (NyFeil || NyBackupFeil) verkbro::WriteEventLog("Lagre logg: " + Feil + "; backup: " + BackupFeil);
}

// While the earlier lines could not be read, no write happens at all, so they are never
// overwritten. Each save writes the kept bytes and the whole list again and never appends.
void LogFileSaver::SaveBackup(const std::string& Backup, const std::vector<std::string>& Linjer) {
  if (!backup_refused_.empty()) throw SkriveFeil(Backup, backup_refused_);
  SkrivFilAtomisk(Backup, backup_keep_ + LoggFilInnhold(Linjer));
  backup_written_ = true;
}

// All three backup fields are reset first, so a path with no host form leaves nothing kept and
// nothing refused.
void LogFileSaver::TakeOverBackup(const std::string& Backup) {
  backup_keep_.clear();
  backup_refused_.clear();
  backup_written_ = false;
  const std::string Sti = verkbro::HostPath(Backup);
  if (Sti.empty()) return;
  const verkbro::PlatformError Feil = verkbro::ReadWholeFile(Sti, backup_keep_.max_size(), backup_keep_);
  // A missing file holds nothing; one that is no regular file is never replaced anyway.
  if (!Feil.ok() && !Feil.IsNotFound() && !Feil.IsNotRegularFile()) {
    backup_refused_ = "It holds lines of an earlier run that cannot be read: " + Feil.Reason();
  }
}

// Does nothing to the backup unless this list was written there. The flag is cleared before the
// attempt, so a failed restore is not tried again. With no earlier bytes kept, the file is removed
// rather than left empty.
void LogFileSaver::ListArchived(const std::string& Backup) {
  Forget();
  if (!backup_written_) return;
  backup_written_ = false;
  try {
    if (!backup_keep_.empty()) {
      SkrivFilAtomisk(Backup, backup_keep_);
    } else if (const std::string Sti = verkbro::HostPath(Backup); !Sti.empty()) {
      unlink(Sti.c_str());
    }
  } catch (...) {
    // The backup keeps lines an archive holds too: nothing is lost.
  }
}

// The file is appended to only when this saver wrote it, the snapshot is in sync, the list has not
// shrunk and the line recorded last still sits at its old index. For example, with 3 lines
// recorded and last line "c", the list a,b,c,d,e gets d and e appended, while x,y,z,w forces a
// rewrite because index 2 now holds "z".
void LogFileSaver::SaveCurrent(const std::string& Gjeldende, const std::vector<std::string>& Linjer) {
  const std::string Sti = verkbro::HostPath(Gjeldende);
  if (Sti.empty()) throw std::runtime_error("Cannot write file \"" + Gjeldende + "\"");
  if (Wrote(Gjeldende)) {
    if (in_sync_ && Linjer.size() >= lines_ && (lines_ == 0 || Linjer[lines_ - 1] == last_line_) &&
        TryAppend(Sti, Linjer)) {
      return;
    }
  } else {
    struct stat st {};
    // lstat also sees a symlink or any other entry, and each of them counts as a foreign file.
    if (lstat(Sti.c_str(), &st) == 0) {
      throw std::runtime_error("Cannot write file \"" + Gjeldende +
                               "\". It exists and is not this log's file");
    }
  }
  // The flag is cleared before writing, so a throw from the rewrite leaves the snapshot unusable.
  // skrevet_ changes only after the write succeeds.
  in_sync_ = false;
  const std::string Bytes = LoggFilInnhold(Linjer);
  SkrivFilAtomisk(Gjeldende, Bytes);
  skrevet_ = Gjeldende;
  Record(Sti, Linjer, Bytes.size());
}

// Returns false when the file cannot be trusted, so the caller rewrites it whole. It throws when
// the append itself fails, so Save falls back to the backup. O_NOFOLLOW refuses a symlink put at
// the name.
bool LogFileSaver::TryAppend(const std::string& Sti, const std::vector<std::string>& Linjer) {
  verkbro::FileDescriptor fd(open(Sti.c_str(), O_RDWR | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return false;
  // The same file, of the same size, ending in the line written last: a file removed and made
  // anew may get the same inode number and size, but hardly the same last line.
  struct stat st {};
  // The tail is compared in its encoded form. For example, with last line "ok" and bytes_ 100, the
  // 4 bytes "ok\r\n" are read at offsets 96 to 99.
  const std::string Slutt = lines_ > 0 ? LoggFilInnhold({last_line_}) : std::string();
  std::string Lest(Slutt.size(), '\0');
  if (fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_dev != dev_ || st.st_ino != ino_ ||
      static_cast<std::uint64_t>(st.st_size) != bytes_ || Slutt.size() > bytes_ ||
      pread(fd.get(), Lest.data(), Lest.size(), static_cast<off_t>(bytes_ - Slutt.size())) !=
          static_cast<ssize_t>(Lest.size()) ||
      Lest != Slutt) {
    return false;
  }
  const std::string Tillegg = LoggFilInnhold(Linjer, lines_);
  const verkbro::PlatformError Feil = verkbro::WriteAll(fd.get(), Tillegg, Sti);
  if (!Feil.ok()) {
    // Take back a part that did get written, so the file stays a whole list.
    if (ftruncate(fd.get(), static_cast<off_t>(bytes_)) != 0) in_sync_ = false;
    // If the truncate also fails, the cleared flag makes the next save a whole rewrite instead of
    // an append onto a partial tail.
    throw SkriveFeil(skrevet_, Feil.Reason());
  }
  if (const int e = fd.Close(); e != 0) {
    in_sync_ = false;
    throw SkriveFeil(skrevet_, LastError(e));
  }
  // dev_ and ino_ stay as they are, because the append wrote to the same file.
  lines_ = Linjer.size();
  if (lines_ > 0) last_line_ = Linjer.back();
  bytes_ += Tillegg.size();
  return true;
}

// stat is taken after the rename. If the size differs from what was written, in_sync_ stays false,
// as SaveCurrent left it.
void LogFileSaver::Record(const std::string& Sti, const std::vector<std::string>& Linjer,
                          std::uint64_t Bytes) {
  struct stat st {};
  if (stat(Sti.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
      static_cast<std::uint64_t>(st.st_size) != Bytes) {
    return;  // not in sync: the next save rewrites whole
  }
  in_sync_ = true;
  lines_ = Linjer.size();
  last_line_ = lines_ > 0 ? Linjer.back() : std::string();
  bytes_ = Bytes;
  dev_ = st.st_dev;
  // TryAppend compares the device and inode to tell whether this is still the same file.
  ino_ = st.st_ino;
}
