#include "service/VerkbroU.h"

#include <chrono>
#include <cstdlib>
#include <exception>
#include <stdexcept>

#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/locale_format.h"
#include "service/IniDB.h"
#include "service/RunCmds.h"
#include "service/TempKat.h"
#include "service/Util.h"

TMachineVerkbro* MachineVerkbro = nullptr;

namespace {

std::string Message(const std::exception& e) {
  return e.what();
}

// The switch value without its letter, read as an integer; 0 when it is not one.
int MaskNoFromSwitch(const std::string& digits) {
  if (digits.empty()) return 0;
  std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
  if (i == digits.size()) return 0;
  long long value = 0;
  for (; i < digits.size(); ++i) {
    if (digits[i] < '0' || digits[i] > '9') return 0;
    value = value * 10 + (digits[i] - '0');
    if (value > 2147483648LL) return 0;
  }
  if (digits[0] == '-') value = -value;
  if (value > 2147483647LL || value < -2147483648LL) return 0;
  return static_cast<int>(value);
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

TMachineVerkbro::TMachineVerkbro(TServiceEnvironment Env) : env_(std::move(Env)) {
  if (env_.Clock == nullptr) env_.Clock = &verkbro::DefaultClock();
  if (env_.Loop == nullptr) throw std::invalid_argument("TMachineVerkbro needs the service thread's loop");
  ServiceCreate();
}

TMachineVerkbro::~TMachineVerkbro() = default;

void TMachineVerkbro::Steg(const char* nn) {
  verkbro::ForceDirectories(std::string("C:\\Vude\\Temp\\") + nn);
}

void TMachineVerkbro::ServiceCreate() {
  Steg("01");
  RestartTimer.reset();
  MaskNo = 0;
  LoggDato = Clock().Now();
  VisDato = 0;
  Steg("02");
  Msg = std::make_unique<std::vector<std::string>>();
  Steg("03");
  std::string V;
  if (FindCmdLineSwitch("name", V)) {
    Steg("04");
    // The thread's COM initialisation has no counterpart here: nothing to do, nothing to log.
    Steg("05");
    const std::string Nummer = V.empty() ? std::string() : V.substr(1);
    MaskNo = MaskNoFromSwitch(Nummer);
    Name = V + "Torvex";
    Steg("07");
    Vis("Gjeldende ini-fil: " + VudeINI);
    Steg("08");
    if (!DBIniError.empty()) Vis("INI-DB: " + DBIniError);
    Steg("09");
    TempKatalog = "C:\\Vude\\Temp\\" + Nummer;
    if (!verkbro::DirectoryExists(TempKatalog)) verkbro::ForceDirectories(TempKatalog);
    Steg("10");
    if (!verkbro::EndsWithPathDelimiter(TempKatalog)) TempKatalog += "\\";
  } else {
    Vis("Spesifiser maskinnummer som /name Mxxxx");
  }
  Steg("11");
  if (!Msg->empty()) Lagre();
  Steg("12");
}

void TMachineVerkbro::FrigiAdapter() {
  TVerkbroParentModule* adapter = VerkbroParentModule;
  VerkbroParentModule = nullptr;
  VerkbroMachineModule = nullptr;
  VerkbroAlfModule = nullptr;
  VerkbroSiemensModule = nullptr;
  if (adapter != nullptr) env_.Factories.FreeAdapter(adapter);
}

void TMachineVerkbro::FrigiVerkbroCmd() {
  TVerkbroCmdModule* cmd = VerkbroCmdModule;
  VerkbroCmdModule = nullptr;
  if (cmd != nullptr) env_.Factories.FreeVerkbroCmdModule(cmd);
}

void TMachineVerkbro::FrigiSap() {
  TSAPDataModul* sap = SAPDataModul;
  SAPDataModul = nullptr;
  if (sap != nullptr) env_.Factories.FreeSapModul(sap);
}

void TMachineVerkbro::FrigiOpcUa() {
  TOpcUaDataModul* access = OpcUaDataModul;
  OpcUaDataModul = nullptr;
  if (access != nullptr) env_.Factories.FreeOpcUaDataModul(access);
}

bool TMachineVerkbro::ServiceStart() {
  bool Started = false;
  const TModuleFactories& f = env_.Factories;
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
      OpcUaDataModul = f.NewOpcUaDataModul();
      Started = true;
    } catch (const std::exception& e) {
      Vis("Opprette SAP OpcUaModul: " + Message(e));
      Started = false;
    }

    if (Started) {
      try {
        Vis(f.OpprettRettSapModul(MaskNo, true, false));
      } catch (const std::exception& e) {
        Vis("Opprette SapModul: " + Message(e));
        // A link the factory stored before failing stays until the stop steps release it.
        FrigiOpcUa();
        Started = false;
      }
    }

    if (Started) {
      try {
        VerkbroCmdModule = f.NewVerkbroCmdModule();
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
        VerkbroParentModule = f.NewAdapter(kind);
      } catch (const std::exception& e) {
        Vis("Opprette " + AdapterName(kind) + ": " + Message(e));
        VerkbroParentModule = nullptr;
        VerkbroMachineModule = nullptr;
        VerkbroAlfModule = nullptr;
        VerkbroSiemensModule = nullptr;
        FrigiVerkbroCmd();
        FrigiSap();
        FrigiOpcUa();
        Started = false;
      }
    }

    if (Started) {
      const std::string Feil = RunCmds("RunStart");
      if (!Feil.empty()) Vis("RunStart: " + Feil);
      f.InitVerkbroCmd(VerkbroCmdModule, MaskNo);
      f.InitAdapter(VerkbroParentModule, MaskNo);
      Vis("Service startet");
    }
    if (!Started) Vis("Service startet ikke");
  } catch (const std::exception& e) {
    VisOgLagre("ServiceStart exception: " + Message(e));
  }
  Lagre();
  return Started;
}

bool TMachineVerkbro::ServiceStop() {
  const TModuleFactories& f = env_.Factories;
  StoppSteg(*this, [&] { VisOgLagre("Service stoppes"); });
  // Each module is released and its reference cleared even when its Avslutt fails.
  if (VerkbroParentModule != nullptr) {
    StoppSteg(*this, [&] { f.AvsluttAdapter(VerkbroParentModule); });
    StoppSteg(*this, [&] { FrigiAdapter(); });
  }
  if (VerkbroCmdModule != nullptr) {
    StoppSteg(*this, [&] { f.AvsluttVerkbroCmd(VerkbroCmdModule); });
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

void TMachineVerkbro::ServiceShutdown() {
  if (!Msg) return;
  Vis("Shutdown");
  ServiceStop();
}

bool TMachineVerkbro::ServicePause() {
  if (VerkbroCmdModule != nullptr) env_.Factories.AvsluttVerkbroCmd(VerkbroCmdModule);
  Vis("Service pauset");
  Lagre();
  return true;
}

bool TMachineVerkbro::ServiceContinue() {
  if (VerkbroCmdModule != nullptr) env_.Factories.InitVerkbroCmd(VerkbroCmdModule, MaskNo);
  Vis("Service fortsetter (pause opphevet)");
  Lagre();
  return true;
}

void TMachineVerkbro::ServiceExecute() {
  while (!Loop().Terminated()) {
    try {
      Loop().ProcessRequests(true);
    } catch (const std::exception& e) {
      VisOgLagre("Unhandled exception: " + Message(e));
      Clock().Sleep(std::chrono::seconds(15));
    }
  }
}

std::string TMachineVerkbro::Restart() {
  if (!RestartTimer) return "Restarttimer ikke opprettet";
  RestartTimer->SetEnabled(true);
  return "";
}

void TMachineVerkbro::RestartTimerTimer() {
  const TModuleFactories& f = env_.Factories;
  if (RestartTimer) RestartTimer->SetEnabled(false);
  if (OpcUaDataModul == nullptr) throw std::runtime_error("Restart: OpcUaDataModul finnes ikke");
  f.SkrivString(OpcUaDataModul, "Alive", "Restart");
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
  if (OK) f.SkrivString(OpcUaDataModul, "Response", Result);
  VisOgLagre("Restart resultat: " + Result);
}
