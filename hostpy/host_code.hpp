// Host operations whose outcome the runtime cannot tell in advance, run as
// host code compiled once: their exceptions and messages are then the running
// host's own, on every version, with no copy of its wording to keep up.
#pragma once

#include <cstddef>

#include "ref.hpp"

namespace hostpy {

// The most names one unpacking binds (`a, b = value` binds two).
inline constexpr std::size_t kMaxUnpacked = 8;

// Compiles the host code; called once by init_runtime.
void init_host_code();

// The keywords `function(**kwargs, **mapping)` would be called with: the
// host's own merge, whose errors name `function`, which is not called.
Ref host_merge_kwargs(Borrowed function, Borrowed kwargs, Borrowed mapping);

// The function named `name` that `source` (module text) defines, compiled in a
// namespace of its own.
Ref compile_host_function(Borrowed source, Borrowed name);

// `a0, ..., a(n-1) = value` made by the host: the n values as a tuple.
Ref host_unpack(Borrowed value, std::size_t n);

}  // namespace hostpy
