#include "host/VerkbroHost.h"

#include <chrono>
#include <exception>
#include <stdexcept>

#include "platform/event_log.h"
#include "platform/locale_format.h"
#include "service/RunCmds.h"
#include "service/Util.h"

namespace {

std::string Message(const std::exception& e) {
  return e.what();
}

// Runs one stop step; an exception is logged as the step's own line while the log exists.
template <typename F>
void StoppSteg(TMachineVerkbro& self, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    if (self.Msg) {
      self.VisOgLagre("ServiceStop exception: " + Message(e));
    } else {
      verkbro::WriteEventLog("ServiceStop exception: " + Message(e));
    }
  }
}

}  // namespace

TVerkbroHost::TVerkbroHost(TServiceEnvironment Env, TModuleFactory& Modules)
    : TMachineVerkbro(std::move(Env)), modules_(Modules) {}

TVerkbroHost::~TVerkbroHost() {
  FrigiAdapter();
  FrigiVerkbroCmd();
  try {
    FrigiSap();
  } catch (...) {
    // The program ends; a link that fails to go has nothing left to report to.
  }
  FrigiOpcUa();
}

void TVerkbroHost::FrigiAdapter() {
  adapter_.reset();
}

void TVerkbroHost::FrigiVerkbroCmd() {
  cmd_.reset();
}

void TVerkbroHost::FrigiSap() {
  modules_.FrigiSapModul();
}

void TVerkbroHost::FrigiOpcUa() {
  access_.reset();
}

bool TVerkbroHost::ServiceStart() {
  bool Started = false;
  try {
    Vis("Starter service " + verkbro::FormatShortDate(verkbro::ToLocalTime(Clock().Now())));
    Lagre();
    Vis("Name: " + Name);
    Vis("DisplayName: " + DisplayName);
    Vis("ServiceStartName: " + ServiceStartName);
    Lagre();

    try {
      RestartTimer = std::make_unique<verkbro::Timer>(Loop());
      RestartTimer->SetInterval(std::chrono::milliseconds(250));
      RestartTimer->SetOnTimer([this] { RestartTimerTimer(); });
    } catch (const std::exception& e) {
      Vis("Opprette RestartTimer: " + Message(e));
      RestartTimer.reset();
    }

    // An access object left from before a remote restart is replaced; release it first so its
    // session and queued notifications go with it.
    FrigiOpcUa();
    try {
      access_ = modules_.NewOpcUaDataModul(Loop(), Clock());
      Started = true;
    } catch (const std::exception& e) {
      Vis("Opprette SAP OpcUaModul: " + Message(e));
      Started = false;
    }

    if (Started) {
      try {
        Vis(modules_.OpprettRettSapModul(MaskNo, true));
      } catch (const std::exception& e) {
        Vis("Opprette SapModul: " + Message(e));
        // A link the factory stored before failing stays until the stop steps release it.
        FrigiOpcUa();
        Started = false;
      }
    }

    if (Started) {
      try {
        cmd_ = modules_.NewVerkbroCmdModule();
      } catch (const std::exception& e) {
        Vis("Opprette VerkbroCmdModule: " + Message(e));
        FrigiSap();
        FrigiOpcUa();
        Started = false;
      }
    }

    const bool Siemens = !ProfileStCase("WebDAV", "URL", "").empty();

    if (Started) {
      TAdapterKind kind = TAdapterKind::Machine;
      if (Siemens) {
        kind = TAdapterKind::Siemens;
      } else if (MaskNo == 5317) {
        kind = TAdapterKind::Alf;  // COM for the thread: nothing to initialise here
      }
      try {
        adapter_ = modules_.NewAdapter(kind);
      } catch (const std::exception& e) {
        Vis("Opprette " + AdapterName(kind) + ": " + Message(e));
        FrigiVerkbroCmd();
        FrigiSap();
        FrigiOpcUa();
        Started = false;
      }
    }

    if (Started) {
      const std::string Feil = RunCmds("RunStart");
      if (!Feil.empty()) Vis("RunStart: " + Feil);
      cmd_->Init(MaskNo);
      adapter_->Init(MaskNo);
      Vis("Service startet");
      Status.SetRunning();
    }
    if (!Started) Vis("Service startet ikke");
  } catch (const std::exception& e) {
    VisOgLagre("ServiceStart exception: " + Message(e));
  }
  Lagre();
  return Started;
}

bool TVerkbroHost::ServiceStop() {
  // systemd has had STOPPING=1: from here its status line says so and nothing else, while the
  // modules going away would otherwise report their channels as up. A remote restart is no stop
  // to systemd; its start sets the status anew.
  if (!in_restart_event_) Status.SetStopping();
  StoppSteg(*this, [&] { VisOgLagre("Service stoppes"); });
  // Each module is released and its references cleared even when its Avslutt fails.
  if (adapter_) {
    StoppSteg(*this, [&] { adapter_->Avslutt(); });
    StoppSteg(*this, [&] { FrigiAdapter(); });
  }
  if (cmd_) {
    StoppSteg(*this, [&] { cmd_->Avslutt(); });
    StoppSteg(*this, [&] { FrigiVerkbroCmd(); });
  }
  StoppSteg(*this, [&] { FrigiSap(); });
  StoppSteg(*this, [&] { Vis("Service stoppet"); });
  StoppSteg(*this, [&] { LagreLoggfiler(); });
  Msg.reset();
  StoppSteg(*this, [&] { RunCmds("RunClose"); });
  const bool Stopped = true;
  if (RestartTimer) {
    // Inside its own event the timer is only disabled here and released once the event is over.
    std::shared_ptr<verkbro::Timer> timer(RestartTimer.release());
    timer->SetEnabled(false);
    if (in_restart_event_) Loop().Post([timer] {});
  }
  return Stopped;
}

void TVerkbroHost::ServiceShutdown() {
  if (!Msg) return;
  Vis("Shutdown");
  ServiceStop();
}

bool TVerkbroHost::ServicePause() {
  // Paused first, so systemd never sees the channel's planned disconnect as a running service.
  Status.SetPaused();
  if (cmd_) cmd_->Avslutt();
  Vis("Service pauset");
  Lagre();
  return true;
}

bool TVerkbroHost::ServiceContinue() {
  if (cmd_) cmd_->Init(MaskNo);
  Vis("Service fortsetter (pause opphevet)");
  Status.SetRunning();
  Lagre();
  return true;
}

void TVerkbroHost::ServiceExecute() {
  while (!Loop().Terminated()) {
    try {
      Loop().ProcessRequests(true);
    } catch (const std::exception& e) {
      VisOgLagre("Unhandled exception: " + Message(e));
      Clock().Sleep(std::chrono::seconds(15));
    }
  }
}

void TVerkbroHost::RestartTimerTimer() {
  if (RestartTimer) RestartTimer->SetEnabled(false);
  if (!access_) throw std::runtime_error("Restart: OpcUaDataModul finnes ikke");
  access_->SkrivString("Alive", "Restart");
  struct InEvent {
    bool& flag;
    explicit InEvent(bool& f) : flag(f) { flag = true; }
    ~InEvent() { flag = false; }
  } in_event(in_restart_event_);
  ServiceStop();
  ServiceCreate();
  Vis("Fjernstyring restart");
  const bool OK = ServiceStart();
  const std::string Result = OK ? "OK" : "Feilet";
  if (OK) access_->SkrivString("Response", Result);
  VisOgLagre("Restart resultat: " + Result);
  if (!OK) {
    verkbro::WriteEventLog("Remote restart failed: the service did not start and stops with exit code 1");
    if (failure_stop_) failure_stop_();
  }
}
