// Module drawsmith: binds the outside modules and the chat classes (by name,
// through the package zem_actor_openai), then defines extract_requirements and
// the image-link and DALL-E pairs.
#include "drawsmith.hpp"
#include "hostpy/interpreters.hpp"
#include "mindset/current_client.hpp"

namespace {
using namespace hostpy;
using namespace hostpy::literals;

// Runs as the module's Py_mod_exec slot and returns whatever status boundary_status makes of the
// lambda's run.
int exec_drawsmith(PyObject* module) {
  return boundary_status([module] {
    refuse_subinterpreter(module);
    namespace ds = zem::drawsmith;
    init_runtime();
    zem::mindset::init_current_client();
    PyObject* globals = PyModule_GetDict(module);
    // These imports come first because the makers below read globals such as "Mindset",
    // "GptMindset" and "re" from this namespace.
    setitem(globals, "re"_n, import(globals, "re"));
    setitem(globals, "os"_n, import(globals, "os"));
    setitem(globals, "openai"_n, import(globals, "openai"));
    from_import(globals, "zem_actor", {"Actor", "Mindset"});
    from_import(globals, "zem_actor_openai", {"GptActor", "GptMindset"});
    setitem(globals, "extract_requirements"_n, ds::make_extract_requirements(globals));
    setitem(globals, "PollinationMindset"_n, ds::make_pollination_mindset(globals));
    setitem(globals, "PollinationActor"_n, ds::make_pollination_actor(globals));
    // DalleActor's _mindset_class loads "DalleMindset" from globals, so the mindset must be stored
    // before the actor is made.
    setitem(globals, "DalleMindset"_n, ds::make_dalle_mindset(globals));
    setitem(globals, "DalleActor"_n, ds::make_dalle_actor(globals));
  });
}

// The middle entry is left empty for declare_one_interpreter to fill; the final zero entry ends
// the slot list.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_drawsmith)},
    {0, nullptr},  // declare_one_interpreter's
    {0, nullptr},
};

PyModuleDef module_def = {
    PyModuleDef_HEAD_INIT, "drawsmith", nullptr, 0, nullptr, slots, nullptr, nullptr, nullptr};

}  // namespace

PyMODINIT_FUNC PyInit_drawsmith() {
  // This runs before PyModuleDef_Init hands the def to the host, so the slot list is already
  // complete when the host reads it.
  hostpy::declare_one_interpreter(slots[1]);
  return PyModuleDef_Init(&module_def);
}
