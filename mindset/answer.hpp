// What every mindset's answer shares, in both modules: its signature and the
// need-help pair given when no OpenAI key is configured. A suspended answer
// keeps only what a later step reads, by the body rule of hostpy/local.hpp.
#pragma once

#include "hostpy/runtime.hpp"

namespace zem::mindset {

// async def answer(self, profile: str, prompt: str, context: list = None, **kwargs)
template <auto Body>
hostpy::Ref make_answer(PyObject* globals, const char* doc = nullptr) {
  using namespace hostpy;
  return make_function(globals, define<Body>("answer",
                                             {{"self"},
                                              {"profile", builtin::str},
                                              {"prompt", builtin::str},
                                              {"context", builtin::list, Py_None},
                                              var_keyword("kwargs")},
                                             doc));
}

// An empty handle when os.environ.get("OPENAI_API_KEY") is true, else the pair
// (self.sign_for_help, {"finished_reason": "need_help", "cost": 0}).
inline hostpy::Ref need_help(const hostpy::Args<5>& f, hostpy::Borrowed self) {
  using namespace hostpy;
  using namespace hostpy::literals;
  if (truthy(f.global("os"_n).attr("environ"_n).attr("get"_n)({"OPENAI_API_KEY"_n}))) return Ref();
  Ref sign_for_help = self.attr("sign_for_help"_n);
  Ref zero = integer(0);
  Ref status = dict({{"finished_reason"_n, "need_help"_n}, {"cost"_n, zero}});
  return tuple({sign_for_help, status});
}

}  // namespace zem::mindset
