// The database mirror of the active INI file. When program folder "INI/Ini.ini" exists, the mirror
// loads the rows of table "Ini" that belong to the active INI file, rewrites that local file from
// them and answers every read of it from memory; writes go to memory, the local file and the table.
// When it is off, its queries answer that they do not cover the file and every read and write goes
// to the file.
//
// Names live in the global namespace, as the program's own units do.
//
// Threading: InitIniDB runs on the main thread at start; reads and writes come from the settings
// access afterwards. The two never overlap.
#pragma once

#include <string>

// Why the mirror is off, or the message of the last failed database write; "" while all is well.
extern std::string DBIniError;

// Starts the mirror for the INI file VudeIni. True when it is on.
bool InitIniDB(const std::string& VudeIni);

// True and St := the mirror's value (Def when it has none) when the mirror covers INI; else False
// and St := Def.
bool GetProfileStIni(const std::string& INI, const std::string& Seksjon,
                     const std::string& Variabel, const std::string& Def, std::string& St);

// True when the mirror covers INI and took the value; else False and nothing is done.
bool SetProfileStIni(const std::string& INI, const std::string& Seksjon,
                     const std::string& Variabel, const std::string& Verdi);
