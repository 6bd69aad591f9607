// The program's entry: the unit initialisations, the service object (whose creation runs the
// create steps), and the service framework, which installs, uninstalls or runs the service. Here,
// and only here, the host's module factories are wired to the real module classes.
#include <systemd/sd-daemon.h>

#include <exception>
#include <string>
#include <vector>

#include "control/VerkbroCmd.h"
#include "control/VerkbroParent.h"
#include "machines/VerkbroAlf.h"
#include "machines/VerkbroMachine.h"
#include "machines/VerkbroSiemens.h"
#include "opcua/OpcUaModul.h"
#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "platform/service_framework.h"
#include "sap/SapModul.h"
#include "service/ModuleRefs.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

TModuleFactories RealModules() {
  TModuleFactories f;
  f.NewOpcUaDataModul = [] { return new TOpcUaDataModul(); };
  f.FreeOpcUaDataModul = [](TOpcUaDataModul* m) { delete m; };
  f.SkrivString = [](TOpcUaDataModul* m, const std::string& NodeName, const std::string& Verdi) {
    m->SkrivString(NodeName, Verdi);
  };
  f.OpprettRettSapModul = [](int MaskNo, bool Egen, bool Monitor) {
    return OpprettRettSapModul(MaskNo, Egen, Monitor);
  };
  f.FreeSapModul = [](TSAPDataModul* m) { delete m; };
  f.NewVerkbroCmdModule = [] { return new TVerkbroCmdModule(); };
  f.InitVerkbroCmd = [](TVerkbroCmdModule* m, int MaskNo) { m->Init(MaskNo); };
  f.AvsluttVerkbroCmd = [](TVerkbroCmdModule* m) { m->Avslutt(); };
  f.FreeVerkbroCmdModule = [](TVerkbroCmdModule* m) { delete m; };
  f.NewAdapter = [](TAdapterKind kind) -> TVerkbroParentModule* {
    switch (kind) {
      case TAdapterKind::Siemens:
        VerkbroSiemensModule = new TVerkbroSiemensModule();
        return VerkbroSiemensModule;
      case TAdapterKind::Alf:
        VerkbroAlfModule = new TVerkbroAlfModule();
        return VerkbroAlfModule;
      case TAdapterKind::Machine:
        break;
    }
    VerkbroMachineModule = new TVerkbroMachineModule();
    return VerkbroMachineModule;
  };
  f.InitAdapter = [](TVerkbroParentModule* m, int MaskNo) { m->Init(MaskNo); };
  f.AvsluttAdapter = [](TVerkbroParentModule* m) { m->Avslutt(); };
  f.FreeAdapter = [](TVerkbroParentModule* m) { delete m; };
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so the control signals reach only the framework's watcher.
  verkbro::BlockControlSignals();
  const std::vector<std::string> params(argv + 1, argv + argc);

  int rc = 1;
  try {
    InitUtil(argc, argv);
    InitTempKat();

    verkbro::MessageLoop loop;
    TServiceEnvironment env;
    env.Loop = &loop;
    env.Factories = RealModules();
    MachineVerkbro = new TMachineVerkbro(std::move(env));

    verkbro::ServiceIdentity identity;
    identity.name = MachineVerkbro->Name;
    identity.display_name = MachineVerkbro->DisplayName;
    identity.program = verkbro::ProgramFile();
    std::string V;
    if (FindCmdLineSwitch("name", V)) identity.unit_args = {"/name", V};

    verkbro::ServiceHandlers handlers;
    handlers.start = [] { return MachineVerkbro->ServiceStart(); };
    handlers.stop = [] { return MachineVerkbro->ServiceStop(); };
    handlers.pause = [] { return MachineVerkbro->ServicePause(); };
    handlers.resume = [] { return MachineVerkbro->ServiceContinue(); };
    handlers.shutdown = [] { MachineVerkbro->ServiceShutdown(); };
    handlers.execute = [] { MachineVerkbro->ServiceExecute(); };

    verkbro::ServiceApplication app(loop);
    app.SetNotifier([](const std::string& state) { sd_notify(0, state.c_str()); });
    rc = app.Run(params, identity, handlers);

    // The access object outlives the stop steps (a remote restart replaces it); release it last.
    if (OpcUaDataModul != nullptr) {
      delete OpcUaDataModul;
      OpcUaDataModul = nullptr;
    }
    delete MachineVerkbro;
    MachineVerkbro = nullptr;
  } catch (const std::exception& e) {
    verkbro::WriteEventLog(e.what());
    rc = 1;
  }
  DoneTempKat();
  DoneUtil();
  return rc;
}
