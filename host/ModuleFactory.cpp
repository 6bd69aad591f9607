/*
 * Names each adapter kind for the host's creation-failure log line.
 */
#include "host/ModuleFactory.h"

std::string AdapterName(TAdapterKind kind) {
  switch (kind) {
    case TAdapterKind::Alf:
      return "VerkbroAlfModule";
    case TAdapterKind::Siemens:
      return "VerkbroSiemensModule";
    case TAdapterKind::Machine:
      break;
  }
  // Machine and any unlisted value land here.
  return "VerkbroMachineModule";
}
