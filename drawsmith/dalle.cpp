// DalleMindset sends the requirement part of its prompt to the image
// generation operation and answers with a Markdown image of the result;
// DalleActor names it for the framework under the type value "dalle".
#include "drawsmith.hpp"

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// f"![Image]({address})"
Ref image_reply(PyObject* address) {
  Ref text = Ref::steal(PyObject_Format(address, ""_n));
  Ref opened = add("![Image]("_n, text);
  return add(opened, ")"_n);
}

// answer(self, profile, prompt, context=None, **kwargs). It never suspends:
// the image call blocks, as the client's synchronous operation does.
Async answer(Frame& f) {
  PyObject *self = f[0], *prompt = f[2], *kwargs = f[4];
  Ref environ_get = getattr(getattr(f.global("os"_n), "environ"_n), "get"_n);
  if (!truthy(call(environ_get, {"OPENAI_API_KEY"_n}))) {
    Ref sign_for_help = getattr(self, "sign_for_help"_n);
    Ref zero = integer(0);
    Ref status = dict({{"finished_reason"_n, "need_help"_n}, {"cost"_n, zero}});
    co_return tuple({sign_for_help, status});
  }
  Ref new_prompt = call(f.global("extract_requirements"_n), {prompt});
  Ref create = getattr(getattr(f.global("openai"_n), "Image"_n), "create"_n);
  Ref request = dict({{"prompt"_n, new_prompt}});
  merge_call_kwargs(request, kwargs, create);
  Ref image_result = call(create, {}, request);
  Ref image_url = getitem(at(getitem(image_result, "data"_n), 0), "url"_n);
  Ref reply = image_reply(image_url);
  Ref flat_cost = floating(0.02);
  Ref status = dict({{"finished_reason"_n, "stop"_n}, {"cost"_n, flat_cost}});
  co_return tuple({reply, status});
}

}  // namespace

Ref make_dalle_mindset(PyObject* globals) {
  auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  auto* list_type = reinterpret_cast<PyObject*>(&PyList_Type);
  return make_class(globals, "DalleMindset", {load_global(globals, "Mindset"_n)},
                    {
                        {"answer",
                         [&] {
                           return make_function(globals,
                                                {.name = "answer",
                                                 .params = {{"self"},
                                                            {"profile", str_type},
                                                            {"prompt", str_type},
                                                            {"context", list_type, Py_None},
                                                            var_keyword("kwargs")},
                                                 .async = answer},
                                                "DalleMindset.answer");
                         }},
                    });
}

Ref make_dalle_actor(PyObject* globals) {
  return make_class(globals, "DalleActor", {load_global(globals, "Actor"_n)},
                    {
                        {"_type_value", [] { return Ref::borrow("dalle"_n); }},
                        {"_mindset_class", [&] { return load_global(globals, "DalleMindset"_n); }},
                    });
}

}  // namespace zem::drawsmith
