// Module zem_actor_openai.actor: binds the outside modules its operations
// use, then defines GptMindset and GptActor.
#include "actor.hpp"
#include "hostpy/interpreters.hpp"
#include "mindset/current_client.hpp"

namespace {
using namespace hostpy;
using namespace hostpy::literals;

// Runs as the module's exec slot. boundary_status turns the lambda's outcome into the int the slot
// returns. The imports and from-imports are bound into the module's dict before make_gpt_mindset
// and make_gpt_actor receive that dict. GptMindset is set before GptActor is made.
int exec_actor(PyObject* module) {
  return boundary_status([module] {
    refuse_subinterpreter(module);
    init_runtime();
    zem::mindset::init_current_client();
    PyObject* globals = PyModule_GetDict(module);
    setitem(globals, "os"_n, import(globals, "os"));
    setitem(globals, "tiktoken"_n, import(globals, "tiktoken"));
    setitem(globals, "openai"_n, import(globals, "openai"));
    setitem(globals, "logging"_n, import(globals, "logging"));
    from_import(globals, "zem_fields", {"StringField", "FloatField", "DictField"});
    from_import(globals, "zem_actor", {"Actor", "Mindset"});
    setitem(globals, "GptMindset"_n, zem::actor::make_gpt_mindset(globals));
    setitem(globals, "GptActor"_n, zem::actor::make_gpt_actor(globals));
  });
}

// Entry 1 starts empty and is filled by declare_one_interpreter in PyInit_actor before the
// definition is initialised. The last zero entry ends the slot array.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_actor)},
    {0, nullptr},  // declare_one_interpreter's
    {0, nullptr},
};

// A multi-phase definition: no docstring, no per-module state, no methods, and the slots above.
PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "actor", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_actor() {
  // The second slot is filled before PyModuleDef_Init, so the interpreter sees the finished slot
  // array when it creates the module.
  hostpy::declare_one_interpreter(slots[1]);
  return PyModuleDef_Init(&module_def);
}
