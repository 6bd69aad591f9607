#include "sap/ISapInterface1.h"

// The property tables, built from the same lists as the classes, so order and kinds cannot drift.
#define VERKBRO_SOAP_ENTRY(name) {#name, &Self::name},
#define VERKBRO_SOAP_DEFINE_TABLE(Class, LIST)                                                 \
  std::span<const TSoapProperty<Class>> Class::Properties() {                                  \
    using Self = Class;                                                                        \
    static const TSoapProperty<Class> table[] = {                                              \
        LIST(VERKBRO_SOAP_ENTRY, VERKBRO_SOAP_ENTRY, VERKBRO_SOAP_ENTRY, VERKBRO_SOAP_ENTRY)}; \
    return table;                                                                              \
  }

VERKBRO_SOAP_CLASSES(VERKBRO_SOAP_DEFINE_TABLE)
