// What every mindset's answer shares, in both modules: its signature and the
// need-help pair given when no OpenAI key is configured.
#pragma once

#include "hostpy/runtime.hpp"

namespace zem::mindset {

// async def answer(self, profile: str, prompt: str, context: list = None, **kwargs)
inline hostpy::Ref make_answer(PyObject* globals, hostpy::AsyncBody body,
                               const char* doc = nullptr) {
  auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  auto* list_type = reinterpret_cast<PyObject*>(&PyList_Type);
  return hostpy::make_function(globals, {.name = "answer",
                                         .params = {{"self"},
                                                    {"profile", str_type},
                                                    {"prompt", str_type},
                                                    {"context", list_type, Py_None},
                                                    hostpy::var_keyword("kwargs")},
                                         .doc = doc,
                                         .async = body});
}

// An empty handle when os.environ.get("OPENAI_API_KEY") is true, else the pair
// (self.sign_for_help, {"finished_reason": "need_help", "cost": 0}).
inline hostpy::Ref need_help(const hostpy::Frame& f, PyObject* self) {
  using namespace hostpy;
  using namespace hostpy::literals;
  Ref environ_get = getattr(getattr(f.global("os"_n), "environ"_n), "get"_n);
  if (truthy(call(environ_get, {"OPENAI_API_KEY"_n}))) return Ref();
  Ref sign_for_help = getattr(self, "sign_for_help"_n);
  Ref zero = integer(0);
  Ref status = dict({{"finished_reason"_n, "need_help"_n}, {"cost"_n, zero}});
  return tuple({sign_for_help, status});
}

}  // namespace zem::mindset
