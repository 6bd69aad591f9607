// TOpcUaDataModul: one OPC UA client session to the configured server, the one class through which
// every module talks OPC UA. This is its interface as the service host and the modules call it;
// the session itself is not built yet: Init reports that, and no operation reaches a server.
//
// The global OpcUaDataModul (the remote-control channel's instance) is one of the host's module
// references (service/ModuleRefs.h).
//
// Threading: every instance is created, used and released on the service thread.
#pragma once

#include <functional>
#include <string>

#include "service/ModuleRefs.h"

// The owner's data-change callback: short variable name and new value as text.
using TDataChange = std::function<void(const std::string& Name, const std::string& Value)>;

enum ReserveringsType { IngenReservasjon, ResetReservasjon, BrukReservasjon };

inline constexpr const char* Reservert = "Reservert";

class TOpcUaDataModul {
 public:
  // Created unconnected: Action "Created", VarPrefix "Not connected".
  TOpcUaDataModul();
  // Drops the notifications still queued for this object on the service loop.
  virtual ~TOpcUaDataModul();
  TOpcUaDataModul(const TOpcUaDataModul&) = delete;
  TOpcUaDataModul& operator=(const TOpcUaDataModul&) = delete;

  // Connects the session below the device prefix of MaskNo and Device. Returns True when connected;
  // on failure False and ErrorMsg := "OpcUa server, " + Action + ": " + the reason. Never throws
  // for session errors.
  bool Init(TDataChange ADataChange, int MaskNo, const std::string& Device, const std::string& SubscribeVars,
            const std::string& PersistentVars, ReserveringsType Reservering, std::string& ErrorMsg);
  // Closes the session (if any). Never throws.
  void Avslutt();
  bool Connected() const;
  // "Action=" + Action + ", VarPrefix=" + VarPrefix
  std::string DebugInfo() const;
  // Writes a text to the variable NodeName; throws when the write fails.
  void SkrivString(const std::string& NodeName, const std::string& Verdi);

  // Text of the last step begun.
  std::string Action;
  // Node-id text put in front of relative names.
  std::string VarPrefix;
  bool AutoUpdate = false;
  bool BrukInnlesteVariabler = false;
};
