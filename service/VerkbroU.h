// TMachineVerkbro: the service object. It runs the service's lifecycle (create, start, stop,
// pause, continue, shutdown, the execute loop and the remote restart), creates and releases the
// global modules in their fixed order through injected factories (service/ModuleRefs.h), and owns
// the service log (Vis, Lagre, VisOgLagre, LagreLoggfiler; implemented in ServiceLog.cpp).
//
// Every module logs through the one object in the global MachineVerkbro. The program's main
// creates it (which runs the create steps) and hands its handlers to the service framework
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
#include "service/ModuleRefs.h"

// What the service object needs from outside; the loop and clock must outlive it.
struct TServiceEnvironment {
  verkbro::MessageLoop* Loop = nullptr;  // the service thread's loop (required)
  verkbro::Clock* Clock = nullptr;       // null: the system clock
  TModuleFactories Factories;
};

class TMachineVerkbro {
 public:
  using TDateTime = verkbro::Clock::WallTime;

  // Runs the create steps.
  explicit TMachineVerkbro(TServiceEnvironment Env);
  ~TMachineVerkbro();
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

  // The service name ("MachineVerkbro" until the create steps rename it), the display name and
  // the account (always empty: the unit runs as root unless the administrator sets User=).
  std::string Name = "MachineVerkbro";
  const std::string DisplayName = "Verkbro";
  const std::string ServiceStartName;

  // --- Lifecycle handlers ---------------------------------------------------------------------

  void ServiceCreate();
  // Returns Started.
  bool ServiceStart();
  // Returns Stopped (always True: a failing step is logged and the rest still run).
  bool ServiceStop();
  bool ServicePause();
  bool ServiceContinue();
  void ServiceShutdown();
  // The execute loop: processes the service thread's requests until the loop is terminated.
  void ServiceExecute();

  // Arms the restart timer and returns ""; "Restarttimer ikke opprettet" when there is none.
  std::string Restart();
  // The restart timer's event: the remote restart.
  void RestartTimerTimer();

  // --- The service log ------------------------------------------------------------------------

  // Appends a line (with a day header and, at a new ISO week, a rotation before it). Never throws.
  // Line breaks become ". ", other control characters "?", and the line is cut at 4,096
  // characters (service/LogLine.h).
  void Vis(const std::string& St);
  // Writes the whole list to the current log file, else to the backup file. Never throws.
  void Lagre();
  void VisOgLagre(const std::string& St);
  // Saves, archives the current file to the log folder and begins a new list. Never throws.
  void LagreLoggfiler();

  // The current log file, its archive folder and the backup file (program paths).
  std::string LoggFil() const;
  std::string LoggKatalog() const;
  std::string BackupFil() const;

  verkbro::MessageLoop& Loop() const { return *env_.Loop; }
  verkbro::Clock& Clock() const { return *env_.Clock; }

 private:
  // Creates one of the step folders "C:\Vude\Temp\NN" (failures ignored).
  void Steg(const char* nn);
  // Releases the modules the start steps created before a failing creation.
  void FrigiAdapter();
  void FrigiVerkbroCmd();
  void FrigiSap();
  void FrigiOpcUa();
  std::string StempelFor(TDateTime t) const;

  TServiceEnvironment env_;
  bool in_restart_event_ = false;
  // True while LagreLoggfiler runs: its own failure line must not start another rotation.
  bool in_rotation_ = false;
};

// The one service object; lives from the program's start to its end.
extern TMachineVerkbro* MachineVerkbro;
