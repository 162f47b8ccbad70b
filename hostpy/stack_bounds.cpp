#include "stack_bounds.hpp"

#if defined(_WIN32)
#define WIN32_LEAN_AND_MEAN
#include <windows.h>
#else
#include <pthread.h>
#endif

// A wheel built on a new glibc must still load on the oldest one its tag
// promises (manylinux2014: glibc 2.17). Newer glibc moved these two functions
// from libpthread into libc under new symbol versions and kept the old ones
// beside them; the old ones are named here, per architecture, as 2.17 has
// them. musl has no symbol versions.
#if defined(__GLIBC__) && defined(__x86_64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.2.5");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.2.5");
#elif defined(__GLIBC__) && defined(__aarch64__)
__asm__(".symver pthread_getattr_np,pthread_getattr_np@GLIBC_2.17");
__asm__(".symver pthread_attr_getstack,pthread_attr_getstack@GLIBC_2.17");
#endif

namespace hostpy {

#if defined(_WIN32)

bool this_thread_stack(StackBounds& bounds) noexcept {
  ULONG_PTR low = 0, high = 0;
  GetCurrentThreadStackLimits(&low, &high);  // Windows 8 on
  if (high <= low) return false;
  bounds = {static_cast<std::uintptr_t>(low), static_cast<std::size_t>(high - low)};
  return true;
}

#elif defined(__APPLE__)

bool this_thread_stack(StackBounds& bounds) noexcept {
  pthread_t self = pthread_self();
  // The address the stack starts at, its top: it grows down from there.
  auto top = reinterpret_cast<std::uintptr_t>(pthread_get_stackaddr_np(self));
  std::size_t size = pthread_get_stacksize_np(self);
  if (top == 0 || size == 0 || size > top) return false;
  bounds = {top - size, size};
  return true;
}

#else  // glibc and musl

bool this_thread_stack(StackBounds& bounds) noexcept {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* low = nullptr;
  std::size_t size = 0;
  int failed = pthread_attr_getstack(&attr, &low, &size);
  pthread_attr_destroy(&attr);
  if (failed != 0 || size == 0) return false;
  bounds = {reinterpret_cast<std::uintptr_t>(low), size};
  return true;
}

#endif

}  // namespace hostpy
