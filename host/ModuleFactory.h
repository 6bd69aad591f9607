// How the host (host/VerkbroHost.h) makes the modules it drives.
//
// The host never sees a module class. It holds each module it made through a small handle:
// the handle sets the module's global reference(s) (service/ModuleRefs.h) when it is made, and
// releasing it clears them and then releases the module. RealModules (host/RealModules.h)
// wires the real module classes; the host's tests give fakes of their own.
//
// Every call may throw; the host turns the exception into the log line of its step. A call that
// throws has set no reference, except OpprettRettSapModul, which may leave a link it already stored
// in SAPDataModul (FrigiSapModul releases it).
//
// Threading: the service thread only (and the main thread before the service thread starts).
#pragma once

#include <memory>
#include <string>

namespace verkbro {
class Clock;
class MessageLoop;
}  // namespace verkbro

// Which machine adapter a start creates.
enum class TAdapterKind { Machine, Alf, Siemens };

// The name of an adapter kind in the host's creation-failure line ("VerkbroMachineModule").
std::string AdapterName(TAdapterKind kind);

// A module the host connects and disconnects: the remote-control module or a machine adapter.
class THostedModule {
 public:
  virtual ~THostedModule() = default;
  virtual void Init(int MaskNo) = 0;
  virtual void Avslutt() = 0;
};

// The access object as the host uses it.
class THostedAccess {
 public:
  virtual ~THostedAccess() = default;
  // Writes a text to a variable by name; throws when the write fails.
  virtual void SkrivString(const std::string& NodeName, const std::string& Verdi) = 0;
};

class TModuleFactory {
 public:
  virtual ~TModuleFactory() = default;

  // The access object of the remote-control channel, into OpcUaDataModul. It posts its data
  // changes to `Loop` and waits on `Clock`; both outlive it.
  virtual std::unique_ptr<THostedAccess> NewOpcUaDataModul(verkbro::MessageLoop& Loop,
                                                           verkbro::Clock& Clock) = 0;
  // Creates the SAP link into SAPDataModul and returns its status text.
  virtual std::string OpprettRettSapModul(int MaskNo, bool Egen) = 0;
  // Clears SAPDataModul and releases the link it held; nothing when it is empty.
  virtual void FrigiSapModul() = 0;
  // The remote-control module, into VerkbroCmdModule.
  virtual std::unique_ptr<THostedModule> NewVerkbroCmdModule() = 0;
  // The adapter of this kind, into VerkbroParentModule and the kind's own reference.
  virtual std::unique_ptr<THostedModule> NewAdapter(TAdapterKind Kind) = 0;
};
