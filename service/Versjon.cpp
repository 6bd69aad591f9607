/*
 * Reorders the fixed-width day.month.year build date into year-month-day.
 */
#include "service/Versjon.h"

std::string VersjonYMD() {
  const std::string d = Kompileringsdato;
  return d.substr(6, 4) + "-" + d.substr(3, 2) + "-" + d.substr(0, 2);
}
