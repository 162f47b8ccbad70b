// The shared fixture of the runtime's tests: one embedded interpreter for the
// whole run, and module namespaces to run Python snippets in.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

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

// Removes the indentation common to all non-blank lines, so that snippets can
// be indented with the C++ around them.
inline std::string dedent(std::string_view code) {
  std::size_t common = std::string_view::npos;
  for (std::size_t start = 0; start < code.size();) {
    std::size_t end = code.find('\n', start);
    if (end == std::string_view::npos) end = code.size();
    std::string_view line = code.substr(start, end - start);
    std::size_t indent = line.find_first_not_of(' ');
    if (indent != std::string_view::npos && indent < common) common = indent;
    start = end + 1;
  }
  if (common == std::string_view::npos) common = 0;
  std::string out;
  for (std::size_t start = 0; start < code.size();) {
    std::size_t end = code.find('\n', start);
    if (end == std::string_view::npos) end = code.size();
    std::string_view line = code.substr(start, end - start);
    out.append(line.size() > common ? line.substr(common) : std::string_view{});
    out.push_back('\n');
    start = end + 1;
  }
  return out;
}

// Helpers every snippet can use.
inline constexpr const char* kPrelude = R"py(
import gc, sys, weakref

def describe(e):
    """An exception as 'Type: message', with its cause and context."""
    text = '%s: %s' % (type(e).__name__, e)
    if e.__cause__ is not None:
        text += ' (cause %s)' % describe(e.__cause__)
    if e.__context__ is not None and e.__context__ is not e.__cause__:
        text += ' (context %s)' % describe(e.__context__)
    return text

def outcome(fn, *args, **kwargs):
    """What calling fn did: 'returned <repr>' or the exception it raised."""
    try:
        return 'returned %r' % (fn(*args, **kwargs),)
    except StopIteration as e:
        return 'StopIteration %r' % (e.value,)
    except BaseException as e:
        return describe(e)

def run_to_end(coro):
    """Drives a coroutine with send(None) until it ends; what it ended with."""
    yielded = []
    while True:
        try:
            yielded.append(coro.send(None))
        except StopIteration as e:
            return 'returned %r after %r' % (e.value, yielded)
        except BaseException as e:
            return describe(e)
)py";

// A fresh module namespace (`__name__` is the given name) with the prelude run.
class Module {
 public:
  explicit Module(const char* name = "mod") {
    globals_ = Ref::steal(PyDict_New());
    Ref module_name = Ref::steal(PyUnicode_FromString(name));
    PyDict_SetItemString(globals_, "__name__", module_name);
    PyDict_SetItemString(globals_, "__builtins__", PyEval_GetBuiltins());
    run(kPrelude);
  }
  Module(const Module&) = delete;
  Module& operator=(const Module&) = delete;
  ~Module() {
    // Module dicts are cleared on teardown, which breaks the cycles snippets leave.
    PyDict_Clear(globals_);
  }

  PyObject* globals() const { return globals_; }

  // Runs statements; a raised error fails the test with its traceback.
  bool run(std::string_view code) {
    std::string source = dedent(code);
    Ref compiled = Ref::steal_or_null(Py_CompileString(source.c_str(), "<snippet>", Py_file_input));
    Ref result =
        compiled ? Ref::steal_or_null(PyEval_EvalCode(compiled, globals_, globals_)) : Ref();
    if (!result) {
      ADD_FAILURE() << "snippet raised:\n" << take_error() << "in:\n" << source;
      return false;
    }
    return true;
  }

  // The value of an expression; an empty Ref (and a failed test) if it raised.
  Ref eval(std::string_view expression) {
    std::string source(expression);
    Ref compiled = Ref::steal_or_null(Py_CompileString(source.c_str(), "<expr>", Py_eval_input));
    Ref result =
        compiled ? Ref::steal_or_null(PyEval_EvalCode(compiled, globals_, globals_)) : Ref();
    if (!result) ADD_FAILURE() << "expression raised:\n" << take_error() << "in: " << source;
    return result;
  }

  // str() of an expression's value.
  std::string str(std::string_view expression) {
    Ref value = eval(expression);
    return value ? text_of(value) : "<raised>";
  }

  bool truth(std::string_view expression) {
    Ref value = eval(expression);
    int truth = value ? PyObject_IsTrue(value) : 0;
    if (truth < 0) ADD_FAILURE() << "bool() raised: " << take_error();
    return truth > 0;
  }

  long integer(std::string_view expression) {
    Ref value = eval(expression);
    long n = value ? PyLong_AsLong(value) : -1;
    if (PyErr_Occurred()) ADD_FAILURE() << "not an int: " << take_error();
    return n;
  }

  void set(const char* name, hostpy::Borrowed value) {
    if (value == nullptr) {
      ADD_FAILURE() << "binding " << name << " to null: " << take_error();
      return;
    }
    PyDict_SetItemString(globals_, name, value);
  }

  // Binds `name` to a native function made in this module.
  void def(const hostpy::FunctionDef& def, const char* qualname = nullptr) {
    try {
      Ref fn = hostpy::make_function(globals_, def, qualname);
      set(def.name, fn);
    } catch (const hostpy::Error&) {
      ADD_FAILURE() << "make_function raised: " << take_error();
    }
  }

 private:
  Ref globals_;
};

// Checks every (label, got, expected) row of a list a snippet built, typically
// what a native function did next to what the equivalent Python did.
inline void expect_rows_equal(Module& m, std::string_view rows_expression) {
  Ref rows = m.eval(rows_expression);
  if (!rows) return;
  Ref items = Ref::steal_or_null(PySequence_List(rows));
  ASSERT_TRUE(items) << take_error();
  ASSERT_GT(PyList_Size(items), 0) << "no rows in " << rows_expression;
  for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
    PyObject* row = PyList_GetItem(items, i);
    ASSERT_TRUE(PyTuple_Check(row) && PyTuple_Size(row) == 3) << text_of(row);
    EXPECT_EQ(text_of(PyTuple_GetItem(row, 1)), text_of(PyTuple_GetItem(row, 2)))
        << "case: " << text_of(PyTuple_GetItem(row, 0));
  }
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
