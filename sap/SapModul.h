// TSAPDataModul: the SAP link object, and OpprettRettSapModul, which creates the link of the kind
// the settings choose. This is the part the service host calls; the SAP operations come with the
// link itself. The global SAPDataModul is one of the host's module references
// (service/ModuleRefs.h).
//
// Threading: service thread only.
#pragma once

#include <string>

#include "service/ModuleRefs.h"

class TSAPDataModul {
 public:
  TSAPDataModul() = default;
  virtual ~TSAPDataModul();
  TSAPDataModul(const TSAPDataModul&) = delete;
  TSAPDataModul& operator=(const TSAPDataModul&) = delete;

  // Reads the link's settings.
  void Init();
};

// Creates the SAP link into SAPDataModul and returns its status text: "SapModul opprettet" for the
// SOAP link ([Program] WsdlKatalog not beginning with "SERVICE", the default). The relay kind is
// not built yet: that setting raises an error, which the host reports as a failed creation.
std::string OpprettRettSapModul(int MaskNo, bool Egen, bool Monitor);
