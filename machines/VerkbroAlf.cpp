#include "machines/VerkbroAlf.h"

#include "machines/MachineConnect.h"

void TVerkbroAlfModule::Init(int AMaskNo) {
  TVerkbroParentModule::Init(AMaskNo);
  KobleMaskin(*MaskinDataModul, MaskNo, nullptr, "", "");
}

void TVerkbroAlfModule::Avslutt() {
  TVerkbroParentModule::Avslutt();
}
