/*
 * Defines the module references declared in the header, each null until the module factory sets
 * it.
 */
#include "service/ModuleRefs.h"

TOpcUaDataModul* OpcUaDataModul = nullptr;
TSAPDataModul* SAPDataModul = nullptr;
TVerkbroCmdModule* VerkbroCmdModule = nullptr;
TVerkbroParentModule* VerkbroParentModule = nullptr;
TVerkbroMachineModule* VerkbroMachineModule = nullptr;
TVerkbroAlfModule* VerkbroAlfModule = nullptr;
TVerkbroSiemensModule* VerkbroSiemensModule = nullptr;
