// One process per work folder. Two service names can map to one work folder ("/name M0001" and
// "/name X0001" both to "C:\Vude\Temp\0001\"), and the create steps of a start archive the current
// logs and remove the temp files they find there. So a service run holds a kernel lock on its work
// folder (platform/instance_lock.h, WorkFolderLockPath: outside the folder, keyed by its resolved
// path) from before its create steps to the end of the process; a remote restart runs in the same
// process and keeps it. A run that takes no lock (install, uninstall) only looks whether a running
// process holds it.
//
// Threading: main, at start.
#pragma once

#include <string>

#include "platform/instance_lock.h"

// Takes the lock of the work folder `folder` (a program path, as WorkFolderOfRun gives it) for the
// service `service_name`, whose name the lock file then holds beside the process id. True when
// taken (or when the folder has no Linux path: a share). False after one event-log line: "Work
// folder <folder> (<Linux path>) is in use by service <holder> (pid <pid>); <service_name> not
// started" when another process holds it, "Service <service_name> not started: <error>" when the
// lock cannot be taken.
bool LockWorkFolder(const std::string& folder, const std::string& service_name, verkbro::InstanceLock& lock);

// For a run that takes no lock: true, after one event-log line saying that its current logs and
// temp files are left as they are, when a running process holds the work folder `folder` or it
// cannot be found out whether one does. False when none holds it.
bool WorkFolderInUse(const std::string& folder);
