// The database mirror of the active INI file. When program folder "INI/Ini.ini" exists, the mirror
// loads the rows of table "Ini" that belong to the active INI file, rewrites that local file from
// them and answers every read of it from memory; writes go to memory, the local file and the table.
// When it is off, its queries answer that they do not cover the file and every read and write goes
// to the file.
//
// The table: Ini(Maskin, Seksjon, Variabel, Verdi, Sorter). Maskin is the active file's name
// without folder and extension, letters a to z raised ("C:\Vude\Vude.ini" -> "VUDE"). Machine,
// section and key are compared without regard to case, as the in-memory copy compares them. Rows
// load ordered by Sorter, rows without a Sorter first; a later row of the same section and key
// wins. A write updates every row of its machine, section and key, and inserts one (Sorter NULL)
// when there is none, so a value written survives the next start even with duplicate rows.
// Values always travel as bound parameters. The connection comes from section "ADO" of
// "INI/Ini.ini" (see ADOUtil.h).
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: InitIniDB runs on the main thread at start; reads and writes come from the settings
// access afterwards. The two never overlap.
#pragma once

#include <string>

// Why the mirror is off, or the message of the last failed database write; "" while all is well.
// Texts: DBIni + " eksisterer ikke", Maskin + " inneholder ikke ini-data", or the driver's or the
// file's message (a password of the settings never appears in it).
extern std::string DBIniError;

// Starts the mirror for the INI file VudeIni: loads the table's rows for its machine and rewrites
// VudeIni from them. True when the mirror is on. When it stays off (no "INI/Ini.ini", no rows, a
// database error, a local file that cannot be rewritten), DBIniError says why and VudeIni is left
// as it was. May run again (tests); every earlier state is dropped first.
bool InitIniDB(const std::string& VudeIni);

// True and St := the mirror's value (Def when it has none) when the mirror covers INI; else False
// and St := Def. The mirror covers exactly the text it was started with, letter case included.
bool GetProfileStIni(const std::string& INI, const std::string& Seksjon, const std::string& Variabel,
                     const std::string& Def, std::string& St);

// True when the mirror covers INI and took the value; else False and nothing is done. A covered
// write goes into memory, then rewrites the local file (a failure there throws
// std::runtime_error to the writer, the value being in memory already), then updates the table;
// a table failure only sets DBIniError and still gives True.
bool SetProfileStIni(const std::string& INI, const std::string& Seksjon, const std::string& Variabel,
                     const std::string& Verdi);

// End of program: the mirror is off and every state, DBIniError included, is cleared.
void DoneIniDB();
