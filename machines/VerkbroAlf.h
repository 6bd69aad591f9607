// TVerkbroAlfModule: the process-cell module: recipes, robot programs and order start and end of a process
// cell. So far it has the adapter lifecycle the host drives (Init connects the adapter's session, Avslutt
// ends it); the requests it serves come with the module itself.
//
// Threading: service thread only.
#pragma once

#include "control/VerkbroParent.h"
#include "service/ModuleRefs.h"

class TVerkbroAlfModule : public TVerkbroParentModule {
 public:
  void Init(int AMaskNo) override;
  void Avslutt() override;
};
