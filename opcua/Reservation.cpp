#include "opcua/Reservation.h"

#include <cstdint>
#include <cstdio>
#include <ctime>

namespace {

// The result of SendRequestOgLesResponse when the claim fails (the unit constant Reservert).
constexpr const char* kReservert = "Reservert";

constexpr std::chrono::milliseconds kReadBackDelay{100};

// The text before the first ";" and whether there is one.
bool SplitClaim(const std::string& value, std::string& owner, std::string& expiry) {
  const std::size_t semi = value.find(';');
  if (semi == std::string::npos) return false;
  owner = value.substr(0, semi);
  expiry = value.substr(semi + 1);
  return true;
}

}  // namespace

std::string Tid(verkbro::Clock::WallTime now, int PlussSekund) {
  using namespace std::chrono;
  const auto at = now + seconds(PlussSekund);
  const auto sinceEpoch = duration_cast<milliseconds>(at.time_since_epoch()).count();
  // Floor division, so instants before 1970 keep a millisecond part of 0..999.
  std::int64_t secs = sinceEpoch / 1000;
  std::int64_t millis = sinceEpoch % 1000;
  if (millis < 0) {
    millis += 1000;
    --secs;
  }
  const std::time_t t = static_cast<std::time_t>(secs);
  std::tm local{};
  localtime_r(&t, &local);
  char text[96];
  std::snprintf(text, sizeof text, "%04d%02d%02d%02d%02d%02d%03d", local.tm_year + 1900, local.tm_mon + 1,
                local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
  return text;
}

std::string Tid(int PlussSekund) {
  return Tid(verkbro::DefaultClock().Now(), PlussSekund);
}

namespace Reservation {

bool Reserver(ReservationPort& port, const std::string& ReservedBySt, bool& Reserved, int Sekund,
              int SekundTimeout) {
  if (ReservedBySt.empty()) return true;
  // The budget counts attempts, not seconds; at least one attempt is made.
  std::int64_t attempts = static_cast<std::int64_t>(SekundTimeout) * 10;
  bool stands = false;
  do {
    --attempts;
    const std::string value = port.ReadReservedBy();
    std::string owner;
    std::string expiry;
    // Free: no claim at all, a claim of this same session, or a claim that has run out (a stamp
    // equal to now has not).
    const bool free =
        !SplitClaim(value, owner, expiry) || owner == ReservedBySt || expiry < Tid(port.Now(), 0);
    if (free) {
      const std::string claim = ReservedBySt + ";" + Tid(port.Now(), Sekund);
      port.Sleep(std::chrono::milliseconds(0));
      port.WriteReservedBy(claim);
      port.Sleep(kReadBackDelay);
      // Two clients may both have found the device free; the last writer's text stands.
      stands = port.ReadReservedBy() == claim;
    }
  } while (!stands && attempts > 0);
  Reserved = stands;
  return stands;
}

void Frigi(ReservationPort& port, const std::string& ReservedBySt, bool& Reserved) {
  if (ReservedBySt.empty() || !Reserved) return;
  // Our claim may have run out and been taken over by another client: only our own is cleared.
  std::string owner;
  std::string expiry;
  if (SplitClaim(port.ReadReservedBy(), owner, expiry) && owner == ReservedBySt) port.WriteReservedBy("");
  Reserved = false;
}

std::string SendRequestOgLesResponse(ReservationPort& port, const std::string& ReservedBySt, bool& Reserved,
                                     const std::string& Cmd, int SekundTimeout) {
  if (!Reserver(port, ReservedBySt, Reserved, SekundTimeout, 10)) return kReservert;
  std::string response;
  try {
    port.SkrivString("Response", "");
    port.SkrivString("Request", Cmd);
    response = port.LesStringPM("Response", SekundTimeout);
  } catch (...) {
    Frigi(port, ReservedBySt, Reserved);
    throw;
  }
  Frigi(port, ReservedBySt, Reserved);
  return response;
}

}  // namespace Reservation
