// Interned host strings for names and keys written in the source, made once
// on first use: "content"_n is a borrowed str that lives as long as the process.
#pragma once

#include <Python.h>

#include <algorithm>
#include <cstddef>

#include "ref.hpp"

namespace hostpy {

template <std::size_t N>
struct FixedString {
  char text[N]{};
  constexpr FixedString(const char (&s)[N]) { std::copy_n(s, N, text); }
};

// Inlined: each use is then a guard check and a load, not a call.
template <FixedString S>
[[gnu::always_inline]] inline PyObject* interned() {
  // Deliberately never released: interned names outlive every module instance.
  static PyObject* const name = [] {
    PyObject* s = PyUnicode_InternFromString(S.text);
    if (s == nullptr) raise();
    return s;
  }();
  return name;
}

// The same where nothing may throw: null, with the host's MemoryError set,
// when the name cannot be made yet (the next use tries again).
template <FixedString S>
inline PyObject* interned_or_null() noexcept {
  try {
    return interned<S>();
  } catch (...) {
    return nullptr;
  }
}

namespace literals {
template <FixedString S>
[[gnu::always_inline]] inline PyObject* operator""_n() {
  return interned<S>();
}
}  // namespace literals

}  // namespace hostpy
