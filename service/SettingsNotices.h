// What the administrator is told about settings that are not used as written: a settings file that
// exists but cannot be read (no permission, a folder in its place, an I/O error, an unknown text
// encoding) and an active INI file that does not exist. The Parts' defaults apply in both cases;
// these lines only say so.
//
// An unreadable file is named once per file and reason, at once on standard error (the event
// log) and in the service log. Program start reads the settings before the service object and
// its log exist, so lines for the service log wait until the service object takes them (the
// create steps, right after "Gjeldende ini-fil: "); later ones (a file read at each connect) go to
// it as they come.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: any thread may report; the sink is called on the reporting thread, outside any lock
// (the settings are read on the main thread at start and on the service thread afterwards).
#pragma once

#include <functional>
#include <string>

// Starts afresh (program start, tests): forgets what was named, drops waiting lines, and makes the
// INI reader report unreadable files here.
void StartSettingsNotices();

// Names file, which exists but cannot be read for reason, unless that file and reason were named
// already: "Cannot read the settings file <file>: <reason>; its settings are not used".
void ReportUnreadableSettingsFile(const std::string& file, const std::string& reason);

// Names a folder found where the settings file path (a program path) was looked for: the program
// skips it as the Parts skip a missing file, but the administrator learns why ("Is a directory").
void ReportFolderInPlaceOfSettingsFile(const std::string& path);

// Notes for the service log only, before every other line waiting, that the active INI file path
// does not exist: "Ini-filen <path> finnes ikke; standardverdier brukes".
void NoteActiveIniFileMissing(const std::string& path);

// The service log of owner takes the notices: the waiting ones at once, in order, later ones as
// they come. A later call (another owner, or a restart) replaces the sink.
void SetSettingsNoticeSink(const void* owner, std::function<void(const std::string& line)> sink);
// Removes owner's sink, if it is still the one installed; later notices wait again.
void RemoveSettingsNoticeSink(const void* owner);
