// libsmbclient, loaded at run time on first use instead of linked.
//
// The library pulls in some ninety others; a service that never delivers to a network share maps
// none of them. The first call of SmbClient() loads it; it then stays loaded for the rest of the
// process (it keeps global state, so it is never unloaded). The function pointers have the types of
// the declarations in libsmbclient.h, so a call is checked against the real signature.
//
// Threading: SmbClient() is safe from any thread; the first caller loads, the others wait for it.
#pragma once

#include <libsmbclient.h>

#include <string>

namespace verkbro {

// The libsmbclient functions this program calls, each named as in the library.
struct SmbClientApi {
  decltype(&::smbc_new_context) smbc_new_context = nullptr;
  decltype(&::smbc_free_context) smbc_free_context = nullptr;
  decltype(&::smbc_init_context) smbc_init_context = nullptr;
  decltype(&::smbc_setDebug) smbc_setDebug = nullptr;
  decltype(&::smbc_setTimeout) smbc_setTimeout = nullptr;
  decltype(&::smbc_setOptionUserData) smbc_setOptionUserData = nullptr;
  decltype(&::smbc_getOptionUserData) smbc_getOptionUserData = nullptr;
  decltype(&::smbc_setFunctionAuthDataWithContext) smbc_setFunctionAuthDataWithContext = nullptr;
  decltype(&::smbc_setOptionNoAutoAnonymousLogin) smbc_setOptionNoAutoAnonymousLogin = nullptr;
  decltype(&::smbc_setOptionUseKerberos) smbc_setOptionUseKerberos = nullptr;
  decltype(&::smbc_setOptionFallbackAfterKerberos) smbc_setOptionFallbackAfterKerberos = nullptr;
  decltype(&::smbc_setOptionUseCCache) smbc_setOptionUseCCache = nullptr;
  decltype(&::smbc_getFunctionOpendir) smbc_getFunctionOpendir = nullptr;
  decltype(&::smbc_getFunctionClosedir) smbc_getFunctionClosedir = nullptr;
  decltype(&::smbc_getFunctionOpen) smbc_getFunctionOpen = nullptr;
  decltype(&::smbc_getFunctionWrite) smbc_getFunctionWrite = nullptr;
  decltype(&::smbc_getFunctionClose) smbc_getFunctionClose = nullptr;
  decltype(&::smbc_getFunctionRename) smbc_getFunctionRename = nullptr;
  decltype(&::smbc_getFunctionUnlink) smbc_getFunctionUnlink = nullptr;

  // Empty when the library was loaded and every function found; else why not, in the loader's
  // words (naming the library file or the missing function), and the pointers are not to be used.
  std::string error;
};

// Loads the shared library `file` (a name the dynamic loader searches for, or a path), keeps it
// loaded, and looks the functions up in it.
SmbClientApi LoadSmbClientApi(const char* file);

// The process's libsmbclient ("libsmbclient.so.0"), loaded on the first call. Check `error` before
// use; a failed load is not retried.
const SmbClientApi& SmbClient();

}  // namespace verkbro
