// TVerkbroHost: the service's lifecycle. It is the one service object (TMachineVerkbro, which
// holds the log and runs the create steps) together with the handlers the service framework calls:
// start, stop, pause, continue, shutdown, the execute loop and the remote restart. The start
// creates the global modules in their fixed order through a module factory
// (host/ModuleFactory.h) and the stop releases them; the host itself never sees a module class.
//
// Threading: the constructor (create steps) runs on the main thread; everything else on the
// service thread, which owns the message loop of the environment. No locks.
#pragma once

#include <functional>
#include <memory>

#include "host/ModuleFactory.h"
#include "service/VerkbroU.h"

class TVerkbroHost final : public TMachineVerkbro {
 public:
  // Runs the create steps. REQUIRES: `Modules` outlives the host.
  TVerkbroHost(TServiceEnvironment Env, TModuleFactory& Modules);
  // Releases the modules still held (the access object outlives the stop steps).
  ~TVerkbroHost() override;

  // Returns Started.
  bool ServiceStart();
  // Returns Stopped (always True: a failing step is logged and the rest still run).
  bool ServiceStop();
  bool ServicePause();
  bool ServiceContinue();
  void ServiceShutdown();
  // The execute loop: processes the service thread's requests until the loop is terminated.
  void ServiceExecute();

  // The restart timer's event: the remote restart. When its start fails, the failure goes to the
  // event log and the host asks for a failure stop: a service without modules serves nothing, so
  // the stop steps run, the process ends with exit code 1 and systemd restarts it.
  void RestartTimerTimer();

  // How the host asks the service framework for that stop (ServiceApplication::RequestFailureStop).
  void SetFailureStop(std::function<void()> Request) { failure_stop_ = std::move(Request); }

 private:
  // Each releases its module (clearing the module's references); nothing when there is none.
  void FrigiAdapter();
  void FrigiVerkbroCmd();
  void FrigiSap();
  void FrigiOpcUa();

  TModuleFactory& modules_;
  std::unique_ptr<THostedAccess> access_;
  std::unique_ptr<THostedModule> cmd_;
  std::unique_ptr<THostedModule> adapter_;
  bool in_restart_event_ = false;
  std::function<void()> failure_stop_;
};
