// Splitting of an NC program archive into one file per program, and the line-by-line text copy it
// falls back on.
//
// An archive holds programs one after the other, each opened by a header line "%_N_<name>_<type>"
// (for instance "%_N_ABC_MPF"). The line right after a header may be a path line holding ";$PATH=",
// which is dropped. Lines before the first header belong to no program. An archive without a
// header is copied whole under a default name.
//
// Lines are byte-transparent: a line ends at LF (a CR before it is dropped with it); every written
// line ends in CR LF, also the last one. The text is not converted.
//
// Files are written whole or not at all: each is cut into a temp file beside it and renamed over
// its name only when complete (verkbro::AtomicFileBatch), so a failure or a killed run never
// leaves a cut program under a program's name; the old file stays until the new one replaces it.
//
// IOR carries the result: 0 success, a positive errno of a failed open, create, read, write, flush
// or rename, or the negative codes below. Nothing is thrown for a file error. File names are the
// program's Windows paths, mapped with HostPath.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: no state; every function may be called from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

// IOR values of the unit itself.
inline constexpr int IorSplittStart = -10;  // SplittFil's value before the archive is opened
inline constexpr int IorKopierStart = -3;   // KopierFil's value before the source is opened
inline constexpr int IorKopierLukk = -1;    // closing the source failed
inline constexpr int IorKopierAnnet = -2;   // any other step of the copy failed (an exception)

// True when St begins with "%_N_" (case-sensitive).
bool NyttProgram(std::string_view St);

// The file name of a program's header line: the header without "%_N_" and without its last four
// characters, followed by ".SPF" when those are "_SPF", else ".MPF". A header of eight characters or
// fewer gives the base name "".
std::string ProgramNavn(std::string_view St);

// Line filter of one program: counts Linje up; the header (line 1) is refused, line 2 is refused
// when it holds ";$PATH=", every later line is accepted.
bool LinjeOK(std::string_view St, int& Linje);

// The part of a name from outside (SAP, an archive header, a machine) that may be written inside a
// folder: the text after the last "\" or "/". None when that part does not stay in its folder
// (verkbro::StaysInFolder).
std::optional<std::string> FilnavnIMappe(std::string_view Navn);

// Copies the text file Fra to Til line by line, through a temp file beside Til that replaces it
// when the copy is complete; on a failure Til is left as it was. True when IOR ends as 0.
bool KopierFil(const std::string& Fra, const std::string& Til, int& IOR);

// Splits the archive FilNavn into TempDir (which ends in a separator), appending the name of every
// file it lists to Navn (not cleared). Without a header the archive is copied whole to
// TempDir + DefNavn + DefExt (KopierFil) and that name is listed. With KunHoved only names holding
// ".MPF" are listed; every program is written.
// All programs are cut into temp files first and replace the files of their names together, once
// the whole archive is cut and flushed. A failure (the archive's open or read, a program name that
// would leave TempDir (EINVAL) or names something other than a regular file, a create, write,
// flush or rename) sets IOR to its errno, removes the temp files, lists nothing and leaves every
// file in TempDir as it was; only a rename refused after others succeeded leaves those renamed
// before it, each whole.
void SplittFil(bool KunHoved, const std::string& FilNavn, const std::string& TempDir,
               const std::string& DefNavn, const std::string& DefExt, std::vector<std::string>& Navn,
               int& IOR);
