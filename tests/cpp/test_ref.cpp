// Owning handles, the C API boundary and interned names.
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "host.hpp"

namespace hostpy_test {
namespace {

using namespace hostpy;
using namespace hostpy::literals;

TEST(Ref, OwnsExactlyOneReferenceThroughMovesAndCopies) {
  Ref object = Ref::steal(PyList_New(0));
  PyObject* raw = object.get();
  Py_ssize_t owned = Py_REFCNT(raw);
  {
    Ref borrowed = Ref::borrow(raw);
    EXPECT_EQ(Py_REFCNT(raw), owned + 1);
    Ref moved = std::move(borrowed);
    EXPECT_FALSE(borrowed);
    EXPECT_EQ(Py_REFCNT(raw), owned + 1);
    Ref copied = moved.copy();
    EXPECT_EQ(Py_REFCNT(raw), owned + 2);
    copied = Ref::steal(PyDict_New());  // assigning releases the old reference
    EXPECT_EQ(Py_REFCNT(raw), owned + 1);
  }
  EXPECT_EQ(Py_REFCNT(raw), owned);
  PyObject* released = object.release();
  EXPECT_FALSE(object);
  EXPECT_EQ(Py_REFCNT(released), owned);
  Py_DECREF(released);
}

// A handle lends its pointer only while it lives: a temporary's would dangle.
static_assert(std::is_convertible_v<Ref&, PyObject*>);
static_assert(std::is_convertible_v<const Ref&, PyObject*>);
static_assert(!std::is_convertible_v<Ref&&, PyObject*>);
static_assert(!std::is_convertible_v<Ref, PyObject*>);
static_assert(std::is_convertible_v<Ref, Borrowed>);  // lasts the call's full expression

TEST(Ref, StealingNullMeansTheHostRaised) {
  // As after a failed C API call: the host's error is set.
  PyErr_SetString(PyExc_RuntimeError, "failed");
  EXPECT_THROW(Ref::steal(nullptr), Error);
  EXPECT_FALSE(Ref::steal_or_null(nullptr).get());
  EXPECT_FALSE(Ref::borrow(nullptr).get());
  EXPECT_THROW(check(-1), Error);
  EXPECT_EQ(check(1), 1);
  PyErr_Clear();
}

// What a boundary returns to the host when its body throws each kind of exception.
TEST(Boundary, TurnsCxxFailuresIntoHostExceptions) {
  struct Case {
    const char* label;
    void (*body)();
    const char* expected;  // "Type: message" of the error the host sees
  };
  const Case cases[] = {
      {"host error", [] { raise(PyExc_KeyError, "key %d", 7); }, "KeyError: 'key 7'"},
      {"Error without an indicator", [] { throw Error{}; },
       "SystemError: error raised without an exception set"},
      {"std::bad_alloc", [] { throw std::bad_alloc(); }, "MemoryError: "},
      {"std::runtime_error", [] { throw std::runtime_error("went wrong"); },
       "SystemError: went wrong"},
      {"anything else", [] { throw 42; }, "SystemError: unknown C++ exception"},
  };
  // The error each boundary left, taken off the indicator: the other starts with none set.
  auto taken = []() -> std::string {
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    if (type == nullptr) return "no error set";
    PyErr_NormalizeException(&type, &value, &tb);
    Ref name = Ref::steal_or_null(PyObject_GetAttrString(type, "__name__"));
    std::string text = utf8(name) + ": " + text_of(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
  };
  for (const Case& c : cases) {
    PyObject* result = boundary([&]() -> Ref {
      c.body();
      return none();
    });
    EXPECT_EQ(result, nullptr) << c.label;
    EXPECT_EQ(taken(), c.expected) << "boundary: " << c.label;
    int status = boundary_status([&] { c.body(); });
    EXPECT_EQ(status, -1) << c.label;
    EXPECT_EQ(taken(), c.expected) << "boundary_status: " << c.label;
  }
  PyObject* fine = boundary([] { return integer(3); });
  EXPECT_EQ(PyLong_AsLong(fine), 3);
  Py_XDECREF(fine);
  EXPECT_EQ(boundary_status([] {}), 0);
}

TEST(Names, AreTheInternedStringsOfTheirText) {
  PyObject* content = "content"_n;
  EXPECT_EQ(content, "content"_n);
  // The host's own interning of the same text gives the same object.
  PyObject* interned = PyUnicode_InternFromString("content");
  EXPECT_EQ(interned, content);
  Py_XDECREF(interned);
  EXPECT_EQ(utf8(content), "content");
}

}  // namespace
}  // namespace hostpy_test
