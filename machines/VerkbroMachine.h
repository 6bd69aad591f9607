// TVerkbroMachineModule: the generic machine module: the machine raises requests through its command
// variables. So far it has the adapter lifecycle the host drives (Init connects the adapter's session,
// Avslutt ends it); the requests it serves come with the module itself.
//
// Threading: service thread only.
#pragma once

#include "control/VerkbroParent.h"
#include "service/ModuleRefs.h"

class TVerkbroMachineModule : public TVerkbroParentModule {
 public:
  void Init(int AMaskNo) override;
  void Avslutt() override;
};
