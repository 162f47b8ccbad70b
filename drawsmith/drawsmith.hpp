// The pieces of module drawsmith, each made at import in the module's namespace.
#pragma once

#include "hostpy/runtime.hpp"
#include "mindset/answer.hpp"

namespace zem::drawsmith {

hostpy::Ref make_extract_requirements(PyObject* globals);
hostpy::Ref make_pollination_mindset(PyObject* globals);
hostpy::Ref make_pollination_actor(PyObject* globals);
hostpy::Ref make_dalle_mindset(PyObject* globals);
hostpy::Ref make_dalle_actor(PyObject* globals);

}  // namespace zem::drawsmith
