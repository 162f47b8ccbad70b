#include "interpreters.hpp"

#include <cstdint>

#include "host_version.hpp"
#include "ref.hpp"

namespace hostpy {

namespace {
// Py_mod_multiple_interpreters and Py_MOD_MULTIPLE_INTERPRETERS_NOT_SUPPORTED,
// which 3.9's headers do not have.
constexpr int kMultipleInterpretersSlot = 3;
void* const kNotSupported = nullptr;
// The host numbers its interpreters from the main one's 0.
constexpr std::int64_t kMainInterpreter = 0;
}  // namespace

void declare_one_interpreter(PyModuleDef_Slot& free_slot) {
  if (host::at_least_3_12()) free_slot = {kMultipleInterpretersSlot, kNotSupported};
}

void refuse_subinterpreter(PyObject* module) {
  std::int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
  if (id < 0) raise();
  if (id == kMainInterpreter) return;
  Ref name = Ref::steal(PyModule_GetNameObject(module));
  // The host's words for a module that declares it does not support them.
  raise(PyExc_ImportError, "module %U does not support loading in subinterpreters", name.get());
}

}  // namespace hostpy
