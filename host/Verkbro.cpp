// The program's entry: the unit initialisations, the service object (whose creation runs the
// create steps), and the service framework, which installs, uninstalls or runs the service. The
// host gets the real modules (host/RealModules.h). A run of the service first takes the lock of
// its service name (platform/instance_lock.h), so a second process of the same name ends before it
// touches a log, a setting or a folder; once the settings are read, it takes the lock of its work
// folder (host/WorkFolderLock.h) before the create steps touch that folder.
#include <sys/types.h>
#include <unistd.h>

#include <exception>
#include <string>
#include <vector>

#include "host/RealModules.h"
#include "host/VerkbroHost.h"
#include "host/WorkFolderLock.h"
#include "platform/event_log.h"
#include "platform/host_path.h"
#include "platform/instance_lock.h"
#include "platform/message_loop.h"
#include "platform/new_entry_owner.h"
#include "platform/service_framework.h"
#include "platform/service_notify.h"
#include "service/TempKat.h"
#include "service/Util.h"
#include "service/VerkbroU.h"

namespace {

// Takes the lock of the service name the command line gives. False, after one event-log line
// naming the service (and the process that holds it), when the lock is held or cannot be taken.
bool LockServiceName(verkbro::InstanceLock& lock) {
  const std::string name = ServiceNameFromCommandLine();
  pid_t holder = 0;
  const verkbro::PlatformError error = verkbro::TryLockFile(verkbro::InstanceLockPath(name), lock, holder);
  if (!error.ok()) {
    verkbro::WriteEventLog("Service " + name + " not started: " + error.ToString());
    return false;
  }
  if (!lock.held()) {
    const std::string by = holder > 0 ? "pid " + std::to_string(holder) : "a process whose pid is unknown";
    verkbro::WriteEventLog("Service " + name + " is already running (" + by + "); not started again");
    return false;
  }
  return true;
}

// An install or uninstall run refuses an invalid service name before it reads a setting or runs a
// create step, so a refused name writes nothing. Run as root (sudo), it hands what it creates below
// the program folder and the drive root to the owner of the folder it is created in
// (platform/new_entry_owner.h), so a service running under a dedicated account can write it.
bool PrepareInstallRun(const std::vector<std::string>& params) {
  const std::string refusal =
      verkbro::ServiceApplication::RefusalOfName(params, ServiceNameFromCommandLine());
  if (!refusal.empty()) {
    verkbro::WriteEventLog(refusal);
    return false;
  }
  if (geteuid() == 0) verkbro::SetNewEntriesTakeFolderOwner(true);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything asks for the program's file, folder or name: an upgrade may rename a new file
  // over the running one, and the run keeps the identity it was started with.
  verkbro::FixProgramFile();
  // Before any thread exists, so the control signals reach only the framework's watcher.
  verkbro::BlockControlSignals();
  verkbro::IgnoreForeignSignals();
  const std::vector<std::string> params(argv + 1, argv + argc);

  // Held until the process ends; the kernel releases them however the process ends.
  verkbro::InstanceLock instance;
  verkbro::InstanceLock work_folder;
  int rc = 1;
  try {
    const bool install_run = verkbro::ServiceApplication::IsInstallRun(params);
    SetCommandLine(std::vector<std::string>(argv, argv + argc));
    if (install_run ? !PrepareInstallRun(params) : !LockServiceName(instance)) return 1;
    InitUtil(argc, argv);
    InitTempKat();

    TServiceEnvironment env;
    if (install_run) {
      env.LeaveWorkFolder = WorkFolderInUse(WorkFolderOfRun());
    } else if (!LockWorkFolder(WorkFolderOfRun(), ServiceNameFromCommandLine(), work_folder)) {
      DoneTempKat();
      DoneUtil();
      return 1;
    }

    verkbro::MessageLoop loop;
    const std::unique_ptr<TModuleFactory> modules = RealModules();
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
