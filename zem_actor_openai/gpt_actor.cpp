// GptActor: names GptMindset for the framework under the type value "gpt" and
// adds the mindset parameters to the work it evaluates.
#include "actor.hpp"

namespace zem::actor {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// evaluate_work(self, mission, request) -> dict
Ref evaluate_work(Frame& f) {
  auto [self, mission, request] = f.args<3>();
  Ref base = call(f.global("super"_n), {f.defining_class(), self});
  Ref proposal = call(getattr(base, "evaluate_work"_n), {mission, request});
  if (!truthy(proposal)) return proposal;
  setitem(proposal, "mindset_param"_n, call(getattr(self, "get_mindset_param"_n)));
  return proposal;
}

Ref hidden_repr(Frame& f) {
  [[maybe_unused]] auto [self] = f.args<1>();
  return str("'<hidden>'");
}

// The key keeps its text, so callers compare and use it as before, but its
// repr (tracebacks, logs, debuggers) never shows it. Bound in the module under
// its own name, so pickle finds the type there, with or without a key read.
Ref make_hidden_text(PyObject* globals) {
  return make_class(globals, "_HiddenText", {reinterpret_cast<PyObject*>(&PyUnicode_Type)},
                    {{"__slots__", [] { return tuple({}); }},
                     {"__repr__", [&] {
                        return make_function(globals, {.name = "__repr__",
                                                       .params = {{"self"}},
                                                       .sync = hidden_repr});
                      }}});
}

Ref hide_key(PyObject* globals, Ref key) {
  if (!PyUnicode_Check(key) || length(key) == 0) return key;
  return call(load_global(globals, "_HiddenText"_n), {key});
}

}  // namespace

Ref make_gpt_actor(PyObject* globals) {
  auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  auto* dict_type = reinterpret_cast<PyObject*>(&PyDict_Type);
  Ref base = load_global(globals, "Actor"_n);
  setitem(globals, "_HiddenText"_n, make_hidden_text(globals));
  auto field = [globals](PyObject* field_type, const char* description, Ref default_value) {
    Ref text = str(description);
    Ref kwargs = dict({{"description"_n, text}, {"default"_n, default_value}});
    return call(load_global(globals, field_type), {}, kwargs);
  };
  return make_class(
      globals, "GptActor", {base},
      {
          {"_openai_api_key",
           [&] {
             Ref environ = getattr(load_global(globals, "os"_n), "environ"_n);
             return hide_key(globals, call(getattr(environ, "get"_n), {"OPENAI_API_KEY"_n}));
           }},
          {"_mindset_class", [&] { return load_global(globals, "GptMindset"_n); }},
          {"_type_value", [] { return Ref::borrow("gpt"_n); }},
          {"actor_type", [&] { return field("StringField"_n, "Actor Type", Ref::borrow("gpt"_n)); },
           str_type},
          {"default_mindset_param",
           [&] {
             return field("DictField"_n, "Default Mindset Settings",
                          dict({{"model"_n, "gpt-3.5-turbo"_n}}));
           },
           dict_type},
          {"evaluate_work",
           [&] {
             return make_function(globals,
                                  {.name = "evaluate_work",
                                   .params = {{"self"}, {"mission"}, {"request", str_type}},
                                   .return_annotation = dict_type,
                                   .sync = evaluate_work});
           }},
      });
}

}  // namespace zem::actor
