// Saves the service log's line list to its current file, else to the backup file, in the form
// the log files keep: Windows-1252, CR LF after every line.
//
// A save writes only what the file lacks: while the current file is still exactly what this
// saver last wrote there (same file, same size) and the list has only grown since, the new lines
// are appended; the bytes on disk are the same as a whole rewrite would give. A whole rewrite
// (temp file + rename, so a failure keeps the old file whole) is made for the first save to a
// file, after Forget, and when the file was changed, replaced or removed behind the saver's back.
// A file at the current name that this saver never wrote (the log of an earlier run begun in the
// same minute) is never replaced: that save goes to the backup file.
//
// The backup file is never cut while it holds lines of an earlier run that no archive holds: the
// start steps hand over what it still holds (TakeOverBackup) and every save to it writes that
// first, then this run's list. Once the list lies in an archive (ListArchived), this run's part is
// taken out of the backup again.
//
// A failure to save to the current file goes to the event log (stderr) with the path and the
// reason, together with where the list went instead (the backup file, or why not). Once per cause
// (service/LogSaveFailures.h): a failure that repeats at every save is told once, again when its
// reason changes or when it comes back after a save that worked.
//
// Threading: one thread at a time (the thread that runs the service).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/LogSaveFailures.h"

// The lines as a log file holds them: Windows-1252, each line followed by CR LF.
std::string LoggFilInnhold(const std::vector<std::string>& Linjer, std::size_t Fra = 0);

// Replaces the file at a program path with Bytes through the platform writer (temp file + rename),
// so a failure leaves the old file whole. Throws std::runtime_error naming the file and the reason.
void SkrivFilAtomisk(const std::string& Sti, std::string_view Bytes);

class LogFileSaver {
 public:
  // Writes Linjer to the current file (program path), else to the backup file after what that holds
  // of earlier runs. Never throws.
  void Save(const std::string& Gjeldende, const std::string& Backup, const std::vector<std::string>& Linjer);
  // True when Gjeldende is the file this saver has written since the last Forget.
  bool Wrote(const std::string& Gjeldende) const { return !skrevet_.empty() && Gjeldende == skrevet_; }
  // A new list begins (new log or rotation): no file is this saver's any more.
  void Forget();
  // The start steps, after they tried to move the backup file (program path) to the log folder:
  // what it holds now stays before this run's lines in every save to it. A backup that cannot be
  // read is never replaced (saves to it fail). A missing or empty file holds nothing to keep.
  void TakeOverBackup(const std::string& Backup);
  // The list saved so far lies in an archive now: Forget, and take this list's lines out of the
  // backup file again (down to what earlier runs left there; removed when that is nothing). The
  // latter is best effort: a backup that keeps them holds nothing that is lost.
  void ListArchived(const std::string& Backup);

  // Which failures the event log has been told of; the rotation reports its own there too.
  LogSaveFailures& Failures() { return failures_; }

 private:
  // Throws std::runtime_error with the reason.
  void SaveCurrent(const std::string& Gjeldende, const std::vector<std::string>& Linjer);
  // Appends the new lines when the file is still what was last written; false when it is not.
  bool TryAppend(const std::string& Sti, const std::vector<std::string>& Linjer);
  // Records what the file at Sti holds after a whole rewrite of Bytes bytes from Linjer.
  void Record(const std::string& Sti, const std::vector<std::string>& Linjer, std::uint64_t Bytes);

  std::string skrevet_;  // program path of the current file this saver wrote; "" none
  // What that file held after the last successful save, while in_sync_.
  bool in_sync_ = false;
  std::size_t lines_ = 0;
  std::string last_line_;
  std::uint64_t bytes_ = 0;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
  // Writes keep_ and then Linjer to the backup file. Throws std::runtime_error with the reason.
  void SaveBackup(const std::string& Backup, const std::vector<std::string>& Linjer);

  // The backup file's bytes that earlier runs left and no archive holds.
  std::string backup_keep_;
  // Why the backup file may not be replaced (it holds lines that could not be read); "" when it may.
  std::string backup_refused_;
  // This list's lines are in the backup file, after backup_keep_.
  bool backup_written_ = false;
  LogSaveFailures failures_;
};
