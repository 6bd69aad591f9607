#include "service/ModuleRefs.h"

TOpcUaDataModul* OpcUaDataModul = nullptr;
TSAPDataModul* SAPDataModul = nullptr;
TVerkbroCmdModule* VerkbroCmdModule = nullptr;
TVerkbroParentModule* VerkbroParentModule = nullptr;
TVerkbroMachineModule* VerkbroMachineModule = nullptr;
TVerkbroAlfModule* VerkbroAlfModule = nullptr;
TVerkbroSiemensModule* VerkbroSiemensModule = nullptr;

std::string AdapterName(TAdapterKind kind) {
  switch (kind) {
    case TAdapterKind::Alf:
      return "VerkbroAlfModule";
    case TAdapterKind::Siemens:
      return "VerkbroSiemensModule";
    case TAdapterKind::Machine:
      break;
  }
  return "VerkbroMachineModule";
}
