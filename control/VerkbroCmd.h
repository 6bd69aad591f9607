// TVerkbroCmdModule: the remote-control channel. A remote client steers the running service through
// three String variables of the device "Torvex": it writes one command into "Request", the channel
// clears "Request", handles the command and writes its reply into "Response"; "Alive" carries the
// channel's heartbeat text. File contents travel through the chunked transfer over "File" and
// "Handshake" of the same device. The channel has no session of its own: it works on the host's
// global access object OpcUaDataModul as it is at each call, since a remote restart replaces it.
//
// A poll timer reads "Request" every 500 ms, every 5000 ms after 120 idle ticks in a row; a data
// change of "Request" runs the poll at once. Idle ticks write the heartbeat on every twelfth tick
// and drive the machine adapter's Timer. Every command is also offered to the adapter in use
// (VerkbroParentModule), whose non-empty answer replaces the channel's reply.
//
// Lifecycle: created by the host (timer stopped) -> Init at start and continue (the timer runs only
// when the connect succeeded; a failed connect is tried again every 30 s, control/ConnectRetry.h)
// -> Avslutt at pause and stop (which also ends the retries, so a paused channel stays
// disconnected) -> released by the host.
//
// Threading: service thread only. Ticks, data changes and the host's calls never overlap: while a
// request (with its transfers) is handled, the thread is blocked and the timer is stopped.
#pragma once

#include <memory>
#include <string>

#include "control/ConnectRetry.h"
#include "opcua/OpcUaModul.h"
#include "platform/clock.h"
#include "platform/timer.h"

// The node numbers of the channel's variables in the session's node table.
namespace VerkbroCmd {
inline constexpr int Request = 0;
inline constexpr int Response = 1;
inline constexpr int Alive = 2;
}  // namespace VerkbroCmd

class TVerkbroCmdModule {
 public:
  // DataModuleCreate: SisteKontakt := now, SisteRespons := "Service startet"; the poll timer (on
  // the service object's loop) is stopped with an interval of 500 ms. Works on the global
  // OpcUaDataModul. REQUIRES: MachineVerkbro exists and outlives the module.
  TVerkbroCmdModule();
  ~TVerkbroCmdModule();
  TVerkbroCmdModule(const TVerkbroCmdModule&) = delete;
  TVerkbroCmdModule& operator=(const TVerkbroCmdModule&) = delete;

  // Connects the channel: Request subscribed, Response and Alive as nodes 1 and 2. Logs
  // "Control OpcUaServer connect error: " + the error, or "Control OpcUaServer connected: " +
  // Action and clears "Alive" (a failure of that write is logged, not raised). The poll timer
  // runs only when the session is connected. Raises nothing for a failed connect, which is tried
  // again every 30 s with the same steps until it connects or Avslutt.
  void Init(int MaskNo);
  // Ends the connect retries. Interval back to 500 ms, idle count 0. Only while the timer runs:
  // stops it, writes "Service stoppet" to "Alive", disconnects and logs "Control OpcUaServer
  // disconnected". A failed write raises before the disconnect (the timer is already stopped).
  void Avslutt();

  // Records a contact (SisteKontakt := now, SisteRespons := Kommando) and writes the heartbeat at
  // once. Not guarded: raises when the write fails (for example while paused).
  void SetAlive(const std::string& Kommando);

  // Interprets one command message and returns the reply; logs the command whole and the reply,
  // and saves the log. Raises what a session, transfer or adapter call raises.
  std::string BehandleMelding(std::string Melding);

  // One poll tick: reads "Request" and handles a request, or does the idle work. Logs its own
  // errors (the request text or "Sjekk" + ", OpcUa Server message loop (" + Action + "): " +
  // message) and never raises; a request that raised while handled gets that line as its reply.
  // An error line equal to the previous tick's is logged again only
  // when 60 s have passed since it was last logged, so a lost server does not flood the log.
  void OpcUaTimerTimer();

  // The session's data-change callback: a non-empty value while the timer runs is logged as
  // "Subscription, " + Name + ":=" + Value and runs the poll at once.
  void DataChange(const std::string& Name, const std::string& Value);

  std::unique_ptr<verkbro::Timer> OpcUaTimer;
  // Idle ticks since the last request, connect or slow-down (every twelfth writes the heartbeat).
  int TommeTikk() const { return tommeTikk_; }
  verkbro::Clock::WallTime SisteKontakt{};
  std::string SisteRespons;

 private:
  // Interval 500 ms, idle count 0, timer running: after each request.
  void Gjenoppta();
  std::string LagreFilKommando(const std::string& Navn);
  std::string HentFilKommando(const std::string& Navn);
  verkbro::Clock::WallTime Naa() const;
  // The error line of the exception being handled: Kommando + ", OpcUa Server message loop (" +
  // Action + "): " + its message. Call only inside a handler.
  static std::string TickFeil(const std::string& Kommando);
  // Inside the handler of a request that raised: logs the error line and writes it as the reply,
  // so the client is not left waiting (a failing reply write is logged the same way).
  void SvarMedFeil(const std::string& Kommando);
  // Logs a tick's error line unless it repeats the previous tick's within a minute of its last log.
  void VisTickFeil(const std::string& Linje);

  // The previous tick's error line ("" after a tick without error) and when it was last logged.
  std::string forrige_tickfeil_;
  verkbro::Clock::MonoTime tickfeil_logget_{};

  // The global OpcUaDataModul; throws when there is none.
  static TOpcUaDataModul& Tilgang();
  // Its Action, "" when there is none (the text of an error line).
  static std::string TilgangAction();

  // One connect of the channel as Init makes it (also each retry); True when connected.
  bool Koble();

  int tommeTikk_ = 0;
  int maskNo_ = 0;
  TConnectRetry tilkobling_;
  // Handed to the session's callback as a weak reference, so a notification that arrives after
  // the module is gone is dropped instead of reaching a released object.
  std::shared_ptr<TVerkbroCmdModule*> selv_;
};

// A name that is not empty and contains no "\" or "/" gets TempKatalog in front; any other name is
// a path and is used as given (absolute paths included).
void RettFilnavn(std::string& Filnavn);
