#include "machines/VerkbroSiemens.h"

#include "machines/MachineConnect.h"

void TVerkbroSiemensModule::Init(int AMaskNo) {
  TVerkbroParentModule::Init(AMaskNo);
  KobleMaskin(*OpcUaDataModul, MaskNo, nullptr, "", "");
}

void TVerkbroSiemensModule::Avslutt() {
  TVerkbroParentModule::Avslutt();
}
