// Module zem_actor_openai.actor: binds the outside modules its operations
// use, then defines GptMindset and GptActor.
#include "actor.hpp"

namespace {
using namespace hostpy;
using namespace hostpy::literals;

void bind(PyObject* globals, PyObject* name, Ref value) {
  check(PyDict_SetItem(globals, name, value));
}

int exec_actor(PyObject* module) {
  return boundary_status([module] {
    init_runtime();
    PyObject* globals = PyModule_GetDict(module);
    bind(globals, "os"_n, import(globals, "os"));
    bind(globals, "tiktoken"_n, import(globals, "tiktoken"));
    bind(globals, "openai"_n, import(globals, "openai"));
    bind(globals, "logging"_n, import(globals, "logging"));
    Ref fields = import(globals, "zem_fields", {"StringField", "FloatField", "DictField"});
    for (PyObject* name : {"StringField"_n, "FloatField"_n, "DictField"_n})
      bind(globals, name, import_from(fields, name));
    Ref framework = import(globals, "zem_actor", {"Actor", "Mindset"});
    for (PyObject* name : {"Actor"_n, "Mindset"_n})
      bind(globals, name, import_from(framework, name));
    bind(globals, "GptMindset"_n, zem::actor::make_gpt_mindset(globals));
    bind(globals, "GptActor"_n, zem::actor::make_gpt_actor(globals));
  });
}

PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_actor)},
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "actor", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_actor() { return PyModuleDef_Init(&module_def); }
