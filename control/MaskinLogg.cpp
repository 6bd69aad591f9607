/*
 * Builds the text of the remote log command, either the whole log or the part starting at the
 * latest command that matches the filter.
 */
#include "control/MaskinLogg.h"

std::string MaskinLoggTekst(const std::vector<std::string>& Msg, const std::string& Filter) {
  std::string Tekst;
  if (Filter.empty()) {
    for (const std::string& Linje : Msg) Tekst += Linje + "\r\n";
    return Tekst;
  }
  const std::string Sok = "Fjernstyring kommando: " + Filter;
  std::size_t Fra = 0;
  // Counts down from the last index and stops before 0; with 3 lines it tests 2 and then 1, and
  // Fra stays 0 when neither matches.
  for (std::size_t i = Msg.size(); i-- > 1;) {
    if (Msg[i].find(Sok) != std::string::npos) {
      Fra = i;
      break;
    }
  }
  for (std::size_t i = Fra; i < Msg.size(); ++i) Tekst += "\r\n" + Msg[i];
  return Tekst;
}
