// TConnectRetry: the connect of a module's OPC UA session at start, and its retry while the session
// does not come up (a server that answers later than the service starts, or was restarted at the
// wrong moment). The remote-control channel and each machine adapter own one.
//
// Start runs the module's connect step at once (the access layer makes its four attempts). While
// the session stays unconnected, the step runs again 30 s after the previous attempt ended, from a
// timer on the service thread's loop, until it connects or Stopp. The step reports its result through
// VisResultat:
// "<channel> OpcUaServer connected: " + the session's Action, or
// "<channel> OpcUaServer connect error: " + the error text. A failure line is logged at once after
// Start and whenever its text changes; a retry that fails with the same text again is logged only
// once 10 minutes have passed since it was last logged, so a server that stays away does not flood
// the log. (The session name inside the text is stamped anew at every attempt and does not count
// as a change.) Each result also goes to the service status (service/ServiceStatus.h): the channel
// down with the failure's reason, or up.
//
// REQUIRES: MachineVerkbro exists and outlives the object.
// Threading: service thread only.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "opcua/OpcUaModul.h"
#include "platform/clock.h"
#include "platform/timer.h"

class TConnectRetry {
 public:
  static constexpr std::chrono::seconds kIntervall{30};
  static constexpr std::chrono::minutes kGjentattFeilPause{10};

  // Kanal names the module in its log lines and in the service status ("Control", "Machine").
  // Koble is one connect with its log line (VisResultat) and the module's steps after a connect;
  // it returns True when the session is connected at the end.
  TConnectRetry(std::string Kanal, std::function<bool()> Koble);
  // Releases the timer; the channel is no longer shown as down.
  ~TConnectRetry();
  TConnectRetry(const TConnectRetry&) = delete;
  TConnectRetry& operator=(const TConnectRetry&) = delete;

  // Forgets the failures logged so far, runs Koble, and arms the retry when it did not connect.
  // Returns Koble's result.
  bool Start();
  // Ends the retries; the channel is disconnected on purpose (a pause or a stop) and no longer
  // shown as down.
  void Stopp();
  // True while a retry is armed.
  bool Venter() const;

  // Logs the result of Sesjon's Init as described above; ErrorMsg "" means connected.
  void VisResultat(const TOpcUaDataModul& Sesjon, const std::string& ErrorMsg);

 private:
  void Tikk();
  // Runs Koble; an exception counts as a failed connect and is logged as one.
  bool KobleNaa();
  void VisFeil(const std::string& Linje, const std::string& Noekkel);

  const std::string kanal_;
  const std::function<bool()> koble_;
  std::unique_ptr<verkbro::Timer> timer_;
  // The failure last logged (its text without the session name), when, and the reason of the
  // last failure for the status.
  std::string forrigeFeil_;
  verkbro::Clock::MonoTime feilLogget_{};
  std::string aarsak_;
};
