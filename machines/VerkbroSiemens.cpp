#include "machines/VerkbroSiemens.h"

#include "machines/MachineConnect.h"

void TVerkbroSiemensModule::Init(int AMaskNo) {
  TVerkbroParentModule::Init(AMaskNo);
  KobleMaskin(*MaskinDataModul, MaskNo, nullptr, "", "");
}

void TVerkbroSiemensModule::Avslutt() {
  TVerkbroParentModule::Avslutt();
}
