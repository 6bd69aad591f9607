// The global module references of the service.
//
// Only the host (host/VerkbroHost.h) creates and releases the modules, through the module
// factory (host/ModuleFactory.h) whose handles set and clear these references; every other
// module reaches the others through them, and each is empty whenever no object exists.
//
// Threading: the references are written and read on the service thread only (and on the main
// thread before the service thread starts).
#pragma once

class TOpcUaDataModul;
class TSAPDataModul;
class TVerkbroCmdModule;
class TVerkbroParentModule;
class TVerkbroMachineModule;
class TVerkbroAlfModule;
class TVerkbroSiemensModule;

// The access object of the remote-control channel.
extern TOpcUaDataModul* OpcUaDataModul;
// The SAP link, set by OpprettRettSapModul.
extern TSAPDataModul* SAPDataModul;
// The remote-control module.
extern TVerkbroCmdModule* VerkbroCmdModule;
// The one machine adapter in use, and the same object by its kind (only one of the three is set).
extern TVerkbroParentModule* VerkbroParentModule;
extern TVerkbroMachineModule* VerkbroMachineModule;
extern TVerkbroAlfModule* VerkbroAlfModule;
extern TVerkbroSiemensModule* VerkbroSiemensModule;
