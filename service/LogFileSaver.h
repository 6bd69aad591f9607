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
// When neither file can be written, one event-log line says so; the next one comes only after a
// save has succeeded again.
//
// Threading: one thread at a time (the thread that runs the service).
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// The lines as a log file holds them: Windows-1252, each line followed by CR LF.
std::string LoggFilInnhold(const std::vector<std::string>& Linjer, std::size_t Fra = 0);

// Replaces the file at a program path with Bytes through the platform writer (temp file + rename),
// so a failure leaves the old file whole. Throws std::runtime_error naming the file and the reason.
void SkrivFilAtomisk(const std::string& Sti, std::string_view Bytes);

class LogFileSaver {
 public:
  // Writes Linjer to the current file (program path), else whole to the backup file. Never throws.
  void Save(const std::string& Gjeldende, const std::string& Backup, const std::vector<std::string>& Linjer);
  // True when Gjeldende is the file this saver has written since the last Forget.
  bool Wrote(const std::string& Gjeldende) const { return !skrevet_.empty() && Gjeldende == skrevet_; }
  // A new list begins (new log or rotation): no file is this saver's any more.
  void Forget();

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
  // Neither file could be written at the last save (and the event log was told).
  bool both_failed_ = false;
};
