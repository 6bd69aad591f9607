#include "machines/MachineConnect.h"

#include "service/VerkbroU.h"

std::string KobleMaskin(TOpcUaDataModul& Session, int MaskNo, TDataChange DataChange,
                        const std::string& SubscribeVars, const std::string& PersistentVars) {
  std::string ErrorMsg;
  Session.Init(std::move(DataChange), MaskNo, "Machine", SubscribeVars, PersistentVars, IngenReservasjon,
               ErrorMsg);
  if (!ErrorMsg.empty()) {
    MachineVerkbro->Vis("Machine OpcUaServer connect error: " + ErrorMsg);
  } else {
    MachineVerkbro->Vis("Machine OpcUaServer connected: " + Session.Action);
  }
  return ErrorMsg;
}
