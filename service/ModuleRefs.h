// The global module references of the service and the factories through which the host makes them.
//
// The service object (service/VerkbroU.h) is the only code that creates and releases the modules;
// every other module reaches them through these references, which are empty whenever no object
// exists. The host itself never sees the module classes: it creates, drives and releases them
// through a TModuleFactories that the program's main wires to the real modules (and tests to
// fakes), so the service library does not depend on the module libraries above it.
//
// Threading: the references are written and read on the service thread only (and on the main
// thread before the service thread starts).
#pragma once

#include <functional>
#include <string>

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

// Which machine adapter a start creates.
enum class TAdapterKind { Machine, Alf, Siemens };

// How the host makes, drives and releases the modules. Every function may throw; the host turns
// the exception into the log line of the step. The New functions return an object the host then
// owns (never null) and store nothing themselves, except NewAdapter, which also sets the
// kind-specific reference, and OpprettRettSapModul, which sets SAPDataModul.
struct TModuleFactories {
  std::function<TOpcUaDataModul*()> NewOpcUaDataModul;
  std::function<void(TOpcUaDataModul*)> FreeOpcUaDataModul;
  // Writes a text to a variable of the access object by name; throws when the write fails.
  std::function<void(TOpcUaDataModul*, const std::string& NodeName, const std::string& Verdi)> SkrivString;

  // Creates the SAP link into SAPDataModul and returns its status text.
  std::function<std::string(int MaskNo, bool Egen, bool Monitor)> OpprettRettSapModul;
  std::function<void(TSAPDataModul*)> FreeSapModul;

  std::function<TVerkbroCmdModule*()> NewVerkbroCmdModule;
  std::function<void(TVerkbroCmdModule*, int MaskNo)> InitVerkbroCmd;
  std::function<void(TVerkbroCmdModule*)> AvsluttVerkbroCmd;
  std::function<void(TVerkbroCmdModule*)> FreeVerkbroCmdModule;

  std::function<TVerkbroParentModule*(TAdapterKind)> NewAdapter;
  std::function<void(TVerkbroParentModule*, int MaskNo)> InitAdapter;
  std::function<void(TVerkbroParentModule*)> AvsluttAdapter;
  std::function<void(TVerkbroParentModule*)> FreeAdapter;
};

// The name of an adapter kind in the host's creation-failure line ("VerkbroMachineModule").
std::string AdapterName(TAdapterKind kind);
