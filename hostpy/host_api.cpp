#include "host_api.hpp"

#include "host_version.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#endif

// How each platform finds a function the host may lack:
//  - ELF: a weak undefined symbol, which the loader binds when the module
//    loads and leaves null on an older host (no run-time lookup, and no libdl
//    version to require);
//  - Mach-O: a weak import, under the -undefined dynamic_lookup that every
//    extension module links with; dyld leaves a missing one null;
//  - Windows: the module imports from python3.dll, which forwards to the
//    running host's DLL; GetProcAddress asks it by name.
#if !defined(_WIN32)
#if defined(__APPLE__)
#define ZEM_HOST_OPTIONAL __attribute__((weak_import))
#else
#define ZEM_HOST_OPTIONAL __attribute__((weak, visibility("default")))
#endif
extern "C" {
// Stable from 3.12.
ZEM_HOST_OPTIONAL PyObject* PyObject_Vectorcall(PyObject* callable, PyObject* const* args,
                                                std::size_t nargsf, PyObject* kwnames);
// Stable from 3.10; returns a PySendResult.
ZEM_HOST_OPTIONAL int PyIter_Send(PyObject* iter, PyObject* arg, PyObject** result);
}
#endif

namespace hostpy::host_api {

namespace {

#if defined(_WIN32)
template <typename Fn>
Fn from_host(const char* name) {
  HMODULE stable_abi = GetModuleHandleW(L"python3.dll");
  if (stable_abi == nullptr) return nullptr;
  return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(stable_abi, name)));
}
#define ZEM_HOST_FUNCTION(type, name) from_host<type>(#name)
#else
#define ZEM_HOST_FUNCTION(type, name) static_cast<type>(name)
#endif

}  // namespace

IterSendFn iter_send() {
  static const IterSendFn fn = ZEM_HOST_FUNCTION(IterSendFn, PyIter_Send);
  return fn;
}

VectorcallFn vectorcall() {
  // 3.9 to 3.11 export it too, but not as part of the stable ABI.
  static const VectorcallFn fn =
      host::at_least_3_12() ? ZEM_HOST_FUNCTION(VectorcallFn, PyObject_Vectorcall) : nullptr;
  return fn;
}

}  // namespace hostpy::host_api
