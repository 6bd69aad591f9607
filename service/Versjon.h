// The program's version date. It heads every day of the service log and is reported by the
// remote-control commands "Versjon" and "Info" and in the alive text.
//
// Threading: constants and pure functions.
#pragma once

#include <string>

// Build date of this version, day.month.year.
inline constexpr const char* Kompileringsdato = "06.05.2025";

// Kompileringsdato as year-month-day ("2025-05-06").
std::string VersjonYMD();
