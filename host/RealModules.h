// The module factory of the real program: the access object, the SAP link, the remote-control
// module and the machine adapters of this repository.
//
// Threading: the service thread only (and the main thread before the service thread starts).
#pragma once

#include <memory>

#include "host/ModuleFactory.h"

std::unique_ptr<TModuleFactory> RealModules();
