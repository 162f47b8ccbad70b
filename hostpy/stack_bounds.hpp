// Where the calling thread's stack lies, as each platform's thread library
// says it. The runtime keeps native awaits from running into the end of it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace hostpy {

struct StackBounds {
  std::uintptr_t low = 0;  // the stack grows down towards this address
  std::size_t size = 0;
};

// False when the platform cannot say.
bool this_thread_stack(StackBounds& bounds) noexcept;

}  // namespace hostpy
