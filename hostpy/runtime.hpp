// Everything module code needs from the runtime, and its one-time set-up.
#pragma once

#include "coroutine.hpp"
#include "frame.hpp"
#include "function.hpp"
#include "host_code.hpp"
#include "klass.hpp"
#include "names.hpp"
#include "ops.hpp"
#include "ref.hpp"

namespace hostpy {

// Creates the runtime's types; called first by every module's exec step.
inline void init_runtime() {
  init_function_type();
  init_coroutine_types();
  init_host_code();
}

}  // namespace hostpy
