/*
 * Builds one log line from the time and a text, counting UTF-16 units as it goes and stopping
 * before the first piece that would pass kLoggLinjeMaks, so the rest of the text is never read.
 */
#include "service/LogLine.h"

#include <optional>

#include "platform/codepage.h"

std::string LoggLinje(std::string_view Tid, std::string_view St) {
  if (St.empty()) return {};
  std::string Linje(Tid);
  Linje += ' ';
  // The time prefix counts toward the limit but is never cut.
  std::size_t Enheter = verkbro::Utf16Length(Linje);
  // Appends while the line has room; false once it is full.
  const auto Legg = [&](std::string_view Tekst, std::size_t Bredde) {
    if (Enheter + Bredde > kLoggLinjeMaks) return false;
    Linje += Tekst;
    Enheter += Bredde;
    return true;
  };
  std::size_t i = 0;
  while (i < St.size()) {
    const std::size_t Start = i;
    const std::optional<char32_t> c = verkbro::NextCodePoint(St, i);
    bool Plass = true;
    if (c && (*c == U'\r' || *c == U'\n')) {
      // When only one unit is left, the "." still fits but the blank does not, so the line ends in
      // ".".
      Plass = Legg(".", 1) && Legg(" ", 1);
    } else if (c && *c != U'\t' && (*c < 0x20 || (*c >= 0x7f && *c <= 0x9f))) {
      Plass = Legg("?", 1);
    } else {
      // A character outside the BMP takes two units and is dropped whole when only one is left.
      Plass = Legg(St.substr(Start, i - Start), verkbro::Utf16Units(c));
    }
    if (!Plass) break;
  }
  return Linje;
}
