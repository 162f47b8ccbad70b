// The pieces of module actor, each made at import in the module's namespace.
#pragma once

#include "hostpy/runtime.hpp"
#include "mindset/answer.hpp"

namespace zem::actor {

hostpy::Ref make_gpt_mindset(PyObject* globals);
hostpy::Ref make_gpt_actor(PyObject* globals);

}  // namespace zem::actor
