// The program's entry: the unit initialisations, the service object (whose creation runs the
// create steps), and the service framework, which installs, uninstalls or runs the service. The
// host gets the real modules (service/RealModules.h).
#include <exception>
#include <string>
#include <vector>

#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/message_loop.h"
#include "platform/service_framework.h"
#include "platform/service_notify.h"
#include "service/RealModules.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroHost.h"

int main(int argc, char** argv) {
  // Before any thread exists, so the control signals reach only the framework's watcher.
  verkbro::BlockControlSignals();
  verkbro::IgnoreForeignSignals();
  const std::vector<std::string> params(argv + 1, argv + argc);

  int rc = 1;
  try {
    InitUtil(argc, argv);
    InitTempKat();

    verkbro::MessageLoop loop;
    const std::unique_ptr<TModuleFactory> modules = RealModules();
    TServiceEnvironment env;
    env.Loop = &loop;
    auto host = std::make_unique<TVerkbroHost>(std::move(env), *modules);
    MachineVerkbro = host.get();

    verkbro::ServiceIdentity identity;
    identity.name = MachineVerkbro->Name;
    identity.display_name = MachineVerkbro->DisplayName;
    identity.program = verkbro::ProgramFile();
    std::string V;
    if (FindCmdLineSwitch("name", V)) identity.unit_args = {"/name", V};

    verkbro::ServiceHandlers handlers;
    TVerkbroHost& h = *host;
    handlers.start = [&h] { return h.ServiceStart(); };
    handlers.stop = [&h] { return h.ServiceStop(); };
    handlers.pause = [&h] { return h.ServicePause(); };
    handlers.resume = [&h] { return h.ServiceContinue(); };
    handlers.shutdown = [&h] { h.ServiceShutdown(); };
    handlers.execute = [&h] { h.ServiceExecute(); };

    verkbro::ServiceApplication app(loop);
    host->SetFailureStop([&app] { app.RequestFailureStop(); });
    // A notification that cannot be sent changes nothing for the service: systemd, when it waits
    // for READY=1, ends a start that never reports by its own time-out.
    app.SetNotifier([](const std::string& state) { (void)verkbro::NotifyServiceManager(state); });
    rc = app.Run(params, identity, handlers);

    // The access object outlives the stop steps (a remote restart replaces it); the host releases
    // it with itself.
    host.reset();
    MachineVerkbro = nullptr;
  } catch (const std::exception& e) {
    verkbro::WriteEventLog(e.what());
    rc = 1;
  }
  DoneTempKat();
  DoneUtil();
  return rc;
}
