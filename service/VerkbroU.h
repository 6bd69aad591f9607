// TMachineVerkbro: the service object as every module sees it. It owns the service log (Vis,
// Lagre, VisOgLagre, LagreLoggfiler; implemented in ServiceLog.cpp), runs the create steps (machine
// number, service name, work folder), holds the service thread's loop and clock, and takes the
// remote-control module's restart request.
//
// The lifecycle that creates, drives and releases the modules (start, stop, pause, continue,
// shutdown, the execute loop and the remote restart itself) is the host, TVerkbroHost
// (host/VerkbroHost.h), which derives from this class and lives in the host library that
// links the modules. This class and its library know no module.
//
// Every module logs through the one object in the global MachineVerkbro. The program's main
// creates the host (which runs the create steps) and hands its handlers to the service framework
// (platform/service_framework.h).
//
// Threading: the constructor (create steps) runs on the main thread; everything else on the
// service thread, which owns the message loop given to the constructor. No locks.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "platform/clock.h"
#include "platform/message_loop.h"
#include "platform/timer.h"
#include "service/LogFileSaver.h"
#include "service/ServiceStatus.h"

// The service name of a run without the "name" switch.
inline constexpr const char* kUnnamedService = "MachineVerkbro";

// The service name the command line gives (the parameters SetCommandLine set, service/Util.h): the
// "name" switch's value followed by "Torvex", or kUnnamedService without the switch.
std::string ServiceNameFromCommandLine();

// The work folder of this run, as the create steps choose it: with the "name" switch
// "C:\Vude\Temp\" + the switch's value without its first letter; without it TempKatalog as
// InitTempKat chose it (so call after InitTempKat). The one computation for the create steps and
// for the lock of the work folder, which must agree.
std::string WorkFolderOfRun();

// What the service object needs from outside; the loop and clock must outlive it.
struct TServiceEnvironment {
  verkbro::MessageLoop* Loop = nullptr;  // the service thread's loop (required)
  verkbro::Clock* Clock = nullptr;       // null: the system clock
  // True in an install run while a running instance holds the work folder: the create steps leave
  // its current logs and its temp files where they are.
  bool LeaveWorkFolder = false;
};

class TMachineVerkbro {
 public:
  using TDateTime = verkbro::Clock::WallTime;

  // Runs the create steps.
  explicit TMachineVerkbro(TServiceEnvironment Env);
  virtual ~TMachineVerkbro();
  TMachineVerkbro(const TMachineVerkbro&) = delete;
  TMachineVerkbro& operator=(const TMachineVerkbro&) = delete;

  // Machine number from the "name" switch; 0 without it.
  int MaskNo = 0;
  // Date of the last day header as yyyymmdd; 0 = none yet.
  int VisDato = 0;
  // The moment the current log file was begun.
  TDateTime LoggDato{};
  // One-shot timer of the remote restart; absent when its creation failed or after a stop.
  std::unique_ptr<verkbro::Timer> RestartTimer;
  // The in-memory service log, one entry per line; absent after the stop steps.
  std::unique_ptr<std::vector<std::string>> Msg;

  // What systemd shows of the service: running or paused, and the channels that are down.
  TServiceStatus Status;

  // The service name ("MachineVerkbro" until the create steps rename it), the display name and
  // the account (always empty: the unit runs as root unless the administrator sets User=).
  std::string Name = kUnnamedService;
  const std::string DisplayName = "Verkbro";
  const std::string ServiceStartName;

  // The create steps; also run again by the remote restart.
  void ServiceCreate();

  // Arms the restart timer and returns ""; "Restarttimer ikke opprettet" when there is none.
  std::string Restart();

  // --- The service log ------------------------------------------------------------------------

  // Appends a line (with a day header and, at a new ISO week, a rotation before it). Never throws.
  // Line breaks become ". ", other control characters "?", and the line is cut at 4,096
  // characters (service/LogLine.h).
  void Vis(const std::string& St);
  // Brings the current log file up to the list (appending what it lacks, service/LogFileSaver.h),
  // else writes the whole list to the backup file, after the lines earlier runs left there. Never
  // throws; a failure is told to the event log once per cause.
  void Lagre();
  void VisOgLagre(const std::string& St);
  // Saves, archives the current file to the log folder and begins a new list. Never throws. A
  // failure is logged and saved as "Lagre logg: " and told to the event log once per cause.
  void LagreLoggfiler();
  // In the create steps, before the first save: moves the current logs that earlier runs of this machine left
  // in the work folder (after a crash or power cut) and a backup file that holds lines to the log
  // folder, so the new log never takes their place. A failure is logged as "Lagre logg: " (and
  // told to the event log) and the files stay; the saves of this run then keep the backup's lines
  // before their own. Never throws.
  void ArkiverForrigeLogger();

  // The current log file, its archive folder and the backup file (program paths).
  std::string LoggFil() const;
  std::string LoggKatalog() const;
  std::string BackupFil() const;

  verkbro::MessageLoop& Loop() const { return *env_.Loop; }
  verkbro::Clock& Clock() const { return *env_.Clock; }

 private:
  // Creates one of the step folders "C:\Vude\Temp\NN" (failures ignored).
  void Steg(const char* nn);
  // From here on this service log takes the settings notices (service/SettingsNotices.h): those
  // of program start at once, later ones as they come.
  void TakeSettingsNotices();
  std::string StempelFor(TDateTime t) const;
  // A move or write to the log folder failed: the event log is told when the cause is news
  // (service/LogSaveFailures.h); the caller logs the Part's "Lagre logg: " line itself.
  void MeldArkivFeil(const std::string& Hvorfor);

  TServiceEnvironment env_;
  // True while LagreLoggfiler runs: its own failure line must not start another rotation.
  bool in_rotation_ = false;
  // Writes the list to the current log file (appending what it lacks) or to the backup file.
  LogFileSaver lagring_;
};

// The one service object; lives from the program's start to its end.
extern TMachineVerkbro* MachineVerkbro;

// The modules' log line: MachineVerkbro->Vis(St).
// REQUIRES: MachineVerkbro is set (the program's main sets it before any module exists).
void Vis(const std::string& St);
