/*
 * Keeps the last reported text per target, so only a changed or renewed failure counts as news.
 */
#include "service/LogSaveFailures.h"

bool LogSaveFailures::Failed(Target target, const std::string& Hvorfor) {
  std::string& sist = reported_[static_cast<std::size_t>(target)];
  // An empty reason is stored as "unknown error", so it still marks a failure as outstanding.
  const std::string& tekst = Hvorfor.empty() ? std::string("unknown error") : Hvorfor;
  if (sist == tekst) return false;
  sist = tekst;
  return true;
}

void LogSaveFailures::Succeeded(Target target) {
  reported_[static_cast<std::size_t>(target)].clear();
}
