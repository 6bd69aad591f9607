// The work folder of this instance, `TempKatalog`: the service log, bare file names of remote
// commands and the modules' temporary files live there. Chosen once at program start from the
// settings (InitTempKat, after InitUtil); the service host replaces it when started with the
// "name" switch.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: written on the main thread at start and by the host's create steps; read on the
// service thread. No lock: the writes never overlap the reads.
#pragma once

#include <string>

// Full path of the work folder, ending in a separator once InitTempKat has run.
extern std::string TempKatalog;

// True when Katalog names an existing folder (a trailing separator is ignored; a link to a folder
// counts).
bool DirExists(const std::string& Katalog);
// Appends the configured machine number to the default work folder and creates it.
void SjekkMaskinnummer();
// Ensures the trailing separator; falls back to the Windows temp path when the folder is missing.
void SjekkTempDir();

// The choice at program start: "Temp" of "Program" (default "C:\Vude\Temp\"), SjekkMaskinnummer,
// SjekkTempDir. Idempotent: starts from the setting each time.
void InitTempKat();
// Removes from the folder Katalog (a program path; not from folders below it) the temp files the
// file writer left behind in a run that was killed before it finished them: only names of the
// writer's pattern whose process no longer runs (platform/file_io.h). Writes one event-log line
// naming each file removed. A missing folder is left alone.
void RyddTempfilerFraAvsluttedeKjoringer(const std::string& Katalog);
// Clears TempKatalog (end of program).
void DoneTempKat();
