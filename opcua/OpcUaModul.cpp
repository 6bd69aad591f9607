#include "opcua/OpcUaModul.h"

#include <stdexcept>

#include "service/VerkbroU.h"

namespace {
constexpr const char* kNotBuilt = "the OPC UA access layer is not built";
}

TOpcUaDataModul::TOpcUaDataModul() : Action("Created"), VarPrefix("Not connected") {}

TOpcUaDataModul::~TOpcUaDataModul() {
  if (MachineVerkbro != nullptr) MachineVerkbro->Loop().DropTasksFor(this);
}

bool TOpcUaDataModul::Init(TDataChange /*ADataChange*/, int /*MaskNo*/, const std::string& /*Device*/,
                           const std::string& /*SubscribeVars*/, const std::string& /*PersistentVars*/,
                           ReserveringsType /*Reservering*/, std::string& ErrorMsg) {
  Avslutt();
  Action = "Init";
  AutoUpdate = true;
  BrukInnlesteVariabler = false;
  ErrorMsg = "OpcUa server, " + Action + ": " + kNotBuilt;
  return false;
}

void TOpcUaDataModul::Avslutt() {
  Action = "Disconnect";
  VarPrefix = "Disconnected";
}

bool TOpcUaDataModul::Connected() const { return false; }

std::string TOpcUaDataModul::DebugInfo() const { return "Action=" + Action + ", VarPrefix=" + VarPrefix; }

void TOpcUaDataModul::SkrivString(const std::string& NodeName, const std::string& /*Verdi*/) {
  Action = "SkrivString " + NodeName;
  throw std::runtime_error(kNotBuilt);
}
