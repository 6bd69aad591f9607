/*
 * Loads libsmbclient at run time with dlopen and fills SmbClientApi with pointers looked up by
 * name through dlsym. Find skips every lookup once api.error holds text, so the error names the
 * first missing function. SmbClient caches one result per process.
 */
#include "machines/SmbClient.h"

#include <dlfcn.h>

namespace verkbro {

namespace {

// Sets `function` to the symbol `name` of `library`, unless an earlier lookup already failed.
template <typename Function>
void Find(void* library, const char* name, Function& function, std::string& error) {
  if (!error.empty()) return;
  // Clears any earlier loader error, so the dlerror() below reports only this lookup.
  dlerror();
  function = reinterpret_cast<Function>(dlsym(library, name));
  if (function != nullptr) return;
  const char* why = dlerror();
  // dlerror() can return null; the symbol's name then explains the failure.
  error = why != nullptr ? why : std::string(name) + ": not found";
}

}  // namespace

SmbClientApi LoadSmbClientApi(const char* file) {
  SmbClientApi api;
  // Never closed: the library keeps global state for the rest of the process.
  void* library = dlopen(file, RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) {
    const char* why = dlerror();
    api.error = why != nullptr ? why : std::string(file) + ": cannot be loaded";
    return api;
  }
// #name turns the member into its symbol string, so the looked-up symbol and the field filled
// always share one spelling.
#define VERKBRO_FIND(name) Find(library, #name, api.name, api.error)
  VERKBRO_FIND(smbc_new_context);
  VERKBRO_FIND(smbc_free_context);
  VERKBRO_FIND(smbc_init_context);
  VERKBRO_FIND(smbc_setDebug);
  VERKBRO_FIND(smbc_setTimeout);
  VERKBRO_FIND(smbc_setOptionUserData);
  VERKBRO_FIND(smbc_getOptionUserData);
  VERKBRO_FIND(smbc_setFunctionAuthDataWithContext);
  VERKBRO_FIND(smbc_setOptionNoAutoAnonymousLogin);
  VERKBRO_FIND(smbc_setOptionUseKerberos);
  VERKBRO_FIND(smbc_setOptionFallbackAfterKerberos);
  VERKBRO_FIND(smbc_setOptionUseCCache);
  VERKBRO_FIND(smbc_getFunctionOpendir);
  VERKBRO_FIND(smbc_getFunctionClosedir);
  VERKBRO_FIND(smbc_getFunctionOpen);
  VERKBRO_FIND(smbc_getFunctionWrite);
  VERKBRO_FIND(smbc_getFunctionClose);
  VERKBRO_FIND(smbc_getFunctionRename);
  VERKBRO_FIND(smbc_getFunctionUnlink);
#undef VERKBRO_FIND
  return api;
}

const SmbClientApi& SmbClient() {
  // C++ runs this static initialization once; concurrent first callers wait, and a failed load
  // stays cached.
  static const SmbClientApi api = LoadSmbClientApi("libsmbclient.so.0");
  return api;
}

}  // namespace verkbro
