#include "machines/VerkbroMachine.h"

#include "machines/MachineConnect.h"
#include "service/VerkbroU.h"

void TVerkbroMachineModule::Init(int AMaskNo) {
  // Does the base's two assignments itself, then connects.
  MaskNo = AMaskNo;
  OpcUaDataModul = std::make_unique<TOpcUaDataModul>();
  KobleMaskin(*OpcUaDataModul, MaskNo, nullptr, "", "");
}

void TVerkbroMachineModule::Avslutt() {
  // Tells the machine the service stopped before disconnecting; does not call the base.
  if (OpcUaDataModul && OpcUaDataModul->Connected()) {
    OpcUaDataModul->SkrivString("Command", "Service stoppet");
    OpcUaDataModul->Avslutt();
    MachineVerkbro->Vis("Machine OpcUaServer disconnected");
  }
  OpcUaDataModul.reset();
}
