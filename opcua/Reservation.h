// Reservation of a device's node tree: several clients share one set of variables ("Request",
// "Response", "File", "Handshake", ...) of a device, and the String variable "ReservedBy" says who
// may use them. It is empty (free) or holds a claim: the owner's session name, ";" and the expiry
// as 17 digits "yyyymmddhhnnsszzz" of the claimer's local time (the form of Tid). The server does
// not enforce it; the clients keep to the rule among themselves. TOpcUaDataModul's Reserver,
// Frigi and SendRequestOgLesResponse run these algorithms over a ReservationPort bound to its
// session; its fields Reserved and ReservedBySt carry the state.
//
// Threading: runs on the calling thread (the session's) and blocks it for its waits.
#pragma once

#include <chrono>
#include <string>

#include "platform/clock.h"

// The local time of `now` plus PlussSekund seconds as "yyyymmddhhnnsszzz".
std::string Tid(verkbro::Clock::WallTime now, int PlussSekund);
// The same for the current time of the system clock.
std::string Tid(int PlussSekund);

namespace Reservation {

// What the reservation needs of a session. Every member may throw; the exception passes out of
// the operation unchanged.
class ReservationPort {
 public:
  virtual ~ReservationPort() = default;
  // Value of "ReservedBy" (the node TOpcUaDataModul resolved at Init), as text.
  virtual std::string ReadReservedBy() = 0;
  // "ReservedBy" := text, written at once.
  virtual void WriteReservedBy(const std::string& text) = 0;
  // Writes a text by variable name below the current prefix (the access layer's SkrivString).
  virtual void SkrivString(const std::string& NodeName, const std::string& Verdi) = 0;
  // The access layer's timed read that processes pending messages while it waits.
  virtual std::string LesStringPM(const std::string& NodeName, int SekundTimeout) = 0;
  virtual verkbro::Clock::WallTime Now() = 0;
  virtual void Sleep(std::chrono::milliseconds duration) = 0;
};

// Claims "ReservedBy" for `Sekund` seconds, making up to SekundTimeout x 10 attempts (at least
// one); an attempt that finds another client's running claim is followed at once by the next. A
// value counts as free when it holds no ";", when its owner is ReservedBySt, or when its expiry
// sorts before Tid(0). A free device is claimed by writing ReservedBySt + ";" + Tid(Sekund) and
// reading it back 100 ms later: the claim stands when the text read back is the one written.
// Returns true at once, touching nothing, when ReservedBySt is empty (reservations not in use);
// otherwise sets Reserved to the result and returns it. A call while the claim is already held
// renews it (its own claim counts as free).
bool Reserver(ReservationPort& port, const std::string& ReservedBySt, bool& Reserved, int Sekund,
              int SekundTimeout);

// Releases this session's claim: when ReservedBySt is not empty and Reserved is true, reads
// "ReservedBy" and empties it only while it still holds a claim of ReservedBySt (a claim another
// client took over after ours ran out stays), then sets Reserved false. Does nothing otherwise.
// When the read or write throws, Reserved stays as it was.
void Frigi(ReservationPort& port, const std::string& ReservedBySt, bool& Reserved);

// A reserved request/response exchange: claims the device with Reserver(SekundTimeout, 10), then
// "Response" := "", "Request" := Cmd and returns "Response" read with LesStringPM for up to
// SekundTimeout seconds; Frigi follows also when a step throws. Returns "Reservert" when the claim
// fails.
std::string SendRequestOgLesResponse(ReservationPort& port, const std::string& ReservedBySt, bool& Reserved,
                                     const std::string& Cmd, int SekundTimeout);

}  // namespace Reservation
