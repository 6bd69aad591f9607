/*
 * Defines Properties() for every message class by expanding the same property list that declared
 * the class. Each entry maps a property to its wire name, its SOAP kind and a pointer to its
 * member. The table is a function-local static, built once on the first call and returned as a
 * span.
 */
#include "sap/ISapInterface1.h"

// The property tables, built from the same lists as the classes, so order and kinds cannot drift.
#define VERKBRO_SOAP_TEXT(name) {#name, TSoapKind::String, &Self::name},
#define VERKBRO_SOAP_DATE(name) {#name, TSoapKind::Date, &Self::name},
#define VERKBRO_SOAP_TIME(name) {#name, TSoapKind::Time, &Self::name},
#define VERKBRO_SOAP_BYTES(name) {#name, TSoapKind::Bytes, &Self::name},
#define VERKBRO_SOAP_DEFINE_TABLE(Class, LIST)                                              \
  std::span<const TSoapProperty<Class>> Class::Properties() {                               \
    using Self = Class;                                                                     \
    static const TSoapProperty<Class> table[] = {                                           \
        LIST(VERKBRO_SOAP_TEXT, VERKBRO_SOAP_DATE, VERKBRO_SOAP_TIME, VERKBRO_SOAP_BYTES)}; \
    return table;                                                                           \
  }

VERKBRO_SOAP_CLASSES(VERKBRO_SOAP_DEFINE_TABLE)
