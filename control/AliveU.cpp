/*
 * Builds the heartbeat text from two local timestamps, the version date and the last response,
 * joined by ";"; the timestamps use the system's time separator between hour, minute and second.
 */
#include "control/AliveU.h"

#include <cstdio>

#include "platform/locale_format.h"
#include "service/Versjon.h"

std::string AliveTid(std::chrono::system_clock::time_point Tid) {
  const verkbro::CivilTime t = verkbro::ToLocalTime(Tid);
  const char s = verkbro::kTimeSeparator;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d %02d%c%02d%c%02d", t.year, t.month, t.day, t.hour, s,
                t.minute, s, t.second);
  return buf;
}

std::string AliveString(const std::string& SisteFeil,
                        std::chrono::system_clock::time_point SisteKommunikasjon,
                        std::chrono::system_clock::time_point Naa) {
  std::string Feil;
  Feil.reserve(SisteFeil.size());
  // The response is the last field, so ";" becomes "," to keep the text at four fields, and CR
  // becomes ". "; for example "a;b\rc" becomes "a,b. c". The reserve is only a lower bound, since
  // each CR adds a character.
  for (char c : SisteFeil) {
    if (c == '\r') {
      Feil += ". ";
    } else if (c == ';') {
      Feil += ',';
    } else {
      Feil += c;
    }
  }
  return AliveTid(Naa) + ";" + AliveTid(SisteKommunikasjon) + ";" + VersjonYMD() + ";" + Feil;
}
