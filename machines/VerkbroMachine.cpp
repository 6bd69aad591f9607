#include "machines/VerkbroMachine.h"

#include "machines/MachineConnect.h"
#include "service/VerkbroU.h"

void TVerkbroMachineModule::Init(int AMaskNo) {
  // Does the base's two assignments itself, then connects.
  MaskNo = AMaskNo;
  MaskinDataModul = NyttOpcUaDataModul();
  KobleMaskin(*MaskinDataModul, MaskNo, nullptr, "", "");
}

void TVerkbroMachineModule::Avslutt() {
  // Tells the machine the service stopped before disconnecting; does not call the base.
  if (MaskinDataModul && MaskinDataModul->Connected()) {
    MaskinDataModul->SkrivString("Command", "Service stoppet");
    MaskinDataModul->Avslutt();
    MachineVerkbro->Vis("Machine OpcUaServer disconnected");
  }
  MaskinDataModul.reset();
}
