// The shared fixture of the runtime's C++ tests: one embedded interpreter for
// the whole run. What runs Python beside native code lives in tests/python,
// with its native halves in tests/native.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "hostpy/runtime.hpp"

namespace hostpy_test {

using hostpy::Ref;

// A str's text; "" for anything else.
inline std::string utf8(PyObject* s) {
  PyObject* bytes = s && PyUnicode_Check(s) ? PyUnicode_AsUTF8String(s) : nullptr;
  std::string text = bytes ? PyBytes_AsString(bytes) : "";
  Py_XDECREF(bytes);
  PyErr_Clear();
  return text;
}

// The pending host error with its traceback, cleared; empty when none is set.
inline std::string take_error() {
  if (!PyErr_Occurred()) return {};
  PyObject *type, *value, *tb;
  PyErr_Fetch(&type, &value, &tb);
  PyErr_NormalizeException(&type, &value, &tb);
  std::string text = "<unprintable error>";
  if (PyObject* traceback = PyImport_ImportModule("traceback")) {
    PyObject* lines = PyObject_CallMethod(traceback, "format_exception", "OOO", type,
                                          value ? value : Py_None, tb ? tb : Py_None);
    PyObject* empty = PyUnicode_FromString("");
    PyObject* joined = lines && empty ? PyUnicode_Join(empty, lines) : nullptr;
    if (joined) text = utf8(joined);
    Py_XDECREF(joined);
    Py_XDECREF(empty);
    Py_XDECREF(lines);
    Py_DECREF(traceback);
  }
  PyErr_Clear();
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(tb);
  return text;
}

// str(o) as UTF-8.
inline std::string text_of(PyObject* o) {
  PyObject* s = PyObject_Str(o);
  std::string text = s ? utf8(s) : "<str() failed: " + take_error() + ">";
  Py_XDECREF(s);
  return text;
}

class Interpreter : public ::testing::Environment {
 public:
  void SetUp() override {
    Py_InitializeEx(0);
    try {
      hostpy::init_runtime();
    } catch (const hostpy::Error&) {
      FAIL() << "init_runtime raised: " << take_error();
    }
  }
  void TearDown() override { EXPECT_EQ(Py_FinalizeEx(), 0); }
};

inline ::testing::Environment* const interpreter =
    ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace hostpy_test
