// TVerkbroSiemensModule: the Siemens module: delivery of a file to a Siemens control by network share or
// WebDAV. So far it has the adapter lifecycle the host drives (Init connects the adapter's session, Avslutt
// ends it); the requests it serves come with the module itself.
//
// Threading: service thread only.
#pragma once

#include "control/VerkbroParent.h"
#include "service/ModuleRefs.h"

class TVerkbroSiemensModule : public TVerkbroParentModule {
 public:
  void Init(int AMaskNo) override;
  void Avslutt() override;
};
