/*
 * Chooses and keeps this instance's work folder in TempKatalog. InitTempKat reads the "Temp"
 * setting, SjekkMaskinnummer may extend the default folder with the machine number, and
 * SjekkTempDir then adds the trailing separator or falls back to the Windows temp path.
 * RyddTempfilerFraAvsluttedeKjoringer sweeps a folder of leftover temp files.
 */
#include "service/TempKat.h"

#include "platform/codepage.h"
#include "platform/event_log.h"
#include "platform/file_io.h"
#include "platform/host_path.h"
#include "service/Util.h"

using namespace verkbro;

std::string TempKatalog;

bool DirExists(const std::string& Katalog) {
  std::string folder = Katalog;
  while (folder.size() > 1 && EndsWithPathDelimiter(folder)) folder.pop_back();
  return !folder.empty() && DirectoryExists(folder);
}

void SjekkMaskinnummer() {
  // Only the default folder gets the machine number; the comparison is on the program's text.
  if (Upper(TempKatalog) != "C:\\VUDE\\TEMP\\") return;
  std::string M = GetProfileSt("Torvex", "MachineID", "");
  if (M.empty()) M = GetProfileSt("Program", "MaskNo", "");
  // GetProfileSt upper-cases, so "m0042" arrives as "M0042". The leading "M" is then dropped,
  // which gives "C:\VUDE\TEMP\0042" with no trailing separator until SjekkTempDir adds one.
  if (!M.empty() && M.front() == 'M') M.erase(0, 1);
  if (M.empty()) return;
  TempKatalog += M;
  if (!DirExists(TempKatalog)) ForceDirectories(TempKatalog);
}

void SjekkTempDir() {
  TempKatalog = TempKatalog.empty() ? "\\" : IncludeTrailingPathDelimiter(TempKatalog);
  if (Utf16Length(TempKatalog) < 2 || !DirExists(TempKatalog)) {
    TempKatalog = IncludeTrailingPathDelimiter(WindowsTempPath());
  }
}

void InitTempKat() {
  TempKatalog = GetProfileSt("Program", "Temp", "C:\\Vude\\Temp\\");
  SjekkMaskinnummer();
  SjekkTempDir();
}

void RyddTempfilerFraAvsluttedeKjoringer(const std::string& Katalog) {
  if (Katalog.empty()) return;
  for (const std::string& Fil : RemoveTempFilesOfEndedProcesses(HostPath(Katalog))) {
    WriteEventLog("Removed the temp file of an ended run: " + Fil);
  }
}

void DoneTempKat() {
  TempKatalog.clear();
}
