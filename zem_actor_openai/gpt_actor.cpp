// GptActor: names GptMindset for the framework under the type value "gpt" and
// adds the mindset parameters to the work it evaluates.
#include "actor.hpp"

namespace zem::actor {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// evaluate_work(self, mission, request) -> dict
Ref evaluate_work(Args<3> f) {
  auto [self, mission, request] = f.args();
  Ref proposal = super_(f, self).attr("evaluate_work"_n)({mission, request});
  if (!truthy(proposal)) return proposal;
  // proposal["mindset_param"] = self.get_mindset_param(): the value first, as the host does.
  Ref mindset_param = self.attr("get_mindset_param"_n)();
  setitem(proposal, "mindset_param"_n, mindset_param);
  return proposal;
}

Ref hidden_repr(Args<1>) { return str("'<hidden>'"); }

// The key keeps its text, so callers compare and use it as before, but its
// repr (tracebacks, logs, debuggers) never shows it. Bound in the module under
// its own name, so pickle finds the type there, with or without a key read.
Ref make_hidden_text(PyObject* globals) {
  return make_class(globals, "_HiddenText", {builtin::str},
                    {{"__slots__", [] { return tuple({}); }},
                     {"__repr__", [&] {
                        return make_function(globals,
                                             define<hidden_repr>("__repr__", {{"self"}}));
                      }}});
}

Ref hide_key(PyObject* globals, Ref key) {
  if (!PyUnicode_Check(key) || length(key) == 0) return key;
  return load_global(globals, "_HiddenText"_n)({key});
}

}  // namespace

Ref make_gpt_actor(PyObject* globals) {
  Ref base = load_global(globals, "Actor"_n);
  setitem(globals, "_HiddenText"_n, make_hidden_text(globals));
  auto field = [globals](PyObject* field_type, const char* description, Ref default_value) {
    Ref text = str(description);
    return load_global(globals, field_type)({kw("description"_n, text), kw("default"_n, default_value)});
  };
  return make_class(
      globals, "GptActor", {base},
      {
          {"_openai_api_key",
           [&] {
             Ref os = load_global(globals, "os"_n);
             return hide_key(globals, os.attr("environ"_n).attr("get"_n)({"OPENAI_API_KEY"_n}));
           }},
          {"_mindset_class", [&] { return load_global(globals, "GptMindset"_n); }},
          {"_type_value", [] { return Ref::borrow("gpt"_n); }},
          {"actor_type", [&] { return field("StringField"_n, "Actor Type", Ref::borrow("gpt"_n)); },
           builtin::str},
          {"default_mindset_param",
           [&] {
             return field("DictField"_n, "Default Mindset Settings",
                          dict({{"model"_n, "gpt-3.5-turbo"_n}}));
           },
           builtin::dict},
          {"evaluate_work",
           [&] {
             return make_function(
                 globals, define<evaluate_work>("evaluate_work",
                                                {{"self"}, {"mission"}, {"request", builtin::str}},
                                                nullptr, builtin::dict));
           }},
      });
}

}  // namespace zem::actor
