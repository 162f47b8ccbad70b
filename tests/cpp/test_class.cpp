// Classes made by make_class next to the same class statement in Python: the
// namespace protocol, metaclass selection, and super() through the defining
// class.
#include "host.hpp"

namespace hostpy_test {
namespace {

using namespace hostpy;
using namespace hostpy::literals;

// hello(self): `return super().hello() + 'B'`
Ref hello(Frame& f) {
  // Passes the defining class and the instance explicitly, which is what zero-argument super()
  // reads from the class cell and the first argument.
  Ref base = call(f.global("super"_n), {f.defining_class(), f[0]});
  Ref text = call(getattr(base, "hello"_n));
  return add(text, "B"_n);
}

// create(cls): `return super().create() + '>B'` (a classmethod)
Ref create(Frame& f) {
  // Here f[0] is the class, since the wrapping classmethod binds it in place of an instance.
  Ref base = call(f.global("super"_n), {f.defining_class(), f[0]});
  Ref text = call(getattr(base, "create"_n));
  return add(text, ">B"_n);
}

// The snippet's `value(label, v)`, called as a class body statement would.
Ref noted(PyObject* globals, const char* label, long v) {
  // Both the label and the number become host objects, so the namespace log sees the same call a
  // class-body statement makes.
  Ref text = str(label), number = integer(v);
  return call(load_global(globals, "value"_n), {text, number});
}

Ref make_hello(PyObject* globals, const char* qualname) {
  // A null qualname leaves naming to make_class; the tests below compare the result with a def
  // inside a class body.
  return make_function(globals, {.name = "hello", .params = {{"self"}}, .sync = hello}, qualname);
}

Ref make_create(PyObject* globals, const char* qualname) {
  Ref fn =
      make_function(globals, {.name = "create", .params = {{"cls"}}, .sync = create}, qualname);
  // Applies the module's own classmethod to the function, as a decorator line would.
  return call(load_global(globals, "classmethod"_n), {fn});
}

// Binds `name` to what make_class gives, or fails the test with the error.
void bind_class(Module& m, const char* name, const std::function<Ref()>& make) {
  try {
    // An error is recorded as a non-fatal failure, so the test goes on and its comparisons report
    // what differs.
    m.set(name, make());
  } catch (const Error&) {
    ADD_FAILURE() << "make_class raised: " << take_error();
  }
}

// What make() did, as the snippets' statement_outcome() tells it: "made a
// <metaclass name>" or "Type: message".
std::string class_outcome(const std::function<Ref()>& make) {
  try {
    Ref cls = make();
    // A class's type is its metaclass, so the name read here is the metaclass's name.
    Ref meta_name = getattr(reinterpret_cast<PyObject*>(Py_TYPE(cls.get())), "__name__"_n);
    return "made a " + utf8(meta_name);
  } catch (const Error&) {
    // The error is fetched and normalized before its name is read, which also leaves the indicator
    // clear for the next case.
    PyObject *type, *value, *tb;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    Ref name = Ref::steal_or_null(PyObject_GetAttrString(type, "__name__"));
    std::string text = utf8(name) + ": " + text_of(value);
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return text;
  }
}

// Logs every set, get and contains on the class namespace, plus __prepare__ and __new__. Comparing
// the two logs then shows whether both sides touch the namespace in the same order.
constexpr const char* kRecordingMeta = R"py(
  log = []
  # What 3.13's compiler adds to a class body from its source text, which a
  # native class has none of.
  source_made = ('__firstlineno__', '__static_attributes__')
  class Recording(dict):
      def __setitem__(self, key, value):
          log.append(('set', key))
          super().__setitem__(key, value)
      def __getitem__(self, key):
          log.append(('get', key))
          return super().__getitem__(key)
      def __contains__(self, key):
          log.append(('contains', key))
          return super().__contains__(key)
  class Meta(type):
      @classmethod
      def __prepare__(mcs, name, bases):
          log.append(('prepare', name, bases))
          return Recording()
      def __new__(mcs, name, bases, namespace):
          log.append(('new', name, bases, type(namespace).__name__))
          return super().__new__(mcs, name, bases, dict(namespace))
  class Base(metaclass=Meta):
      def hello(self):
          return 'A'
  def value(label, v):
      log.append(('value', label))
      return v
)py";

TEST(MakeClass, DrivesTheNamespaceAsAClassStatementDoes) {
  Module python, native;
  python.run(kRecordingMeta);
  native.run(kRecordingMeta);
  // The Python reference class, built from the same setup in a separate module.
  python.run(R"py(
    log.clear()
    class Twin(Base):
        plain = value('plain', 1)
        annotated: int = value('annotated', 2)
        def hello(self):
            return super().hello() + 'B'
  )py");
  // Clearing the log here drops the entries that the setup's Base made.
  native.run("log.clear()");
  PyObject* g = native.globals();
  bind_class(native, "Twin", [g] {
    Ref base = load_global(g, "Base"_n);
    // The member list pairs each name with a thunk and, for annotated, with int as its annotation.
    // Both sides should then produce identical sets, an __annotations__ entry and one method.
    return make_class(g, "Twin", {base},
                      {{"plain", [g] { return noted(g, "plain", 1); }},
                       {"annotated", [g] { return noted(g, "annotated", 2); },
                        reinterpret_cast<PyObject*>(&PyLong_Type)},
                       {"hello", [g] { return make_hello(g, "Twin.hello"); }}});
  });
  // Native members compute their values in C++ rather than by reading names
  // through the namespace, so those reads are left out.
  const char* namespace_log =
      "[e for e in log if e not in (('get', 'value'), ('get', 'int')) and e[1] not in source_made]";
  for (const char* expression :
       {namespace_log, "[k for k in Twin.__dict__ if k not in source_made]", "Twin.__annotations__",
        "Twin.__qualname__", "Twin.__module__", "type(Twin).__name__", "Twin().hello()"}) {
    // Each expression is compared as str() text and tagged with itself, so a failure names the
    // expression that differed.
    EXPECT_EQ(native.str(expression), python.str(expression)) << expression;
  }
}

TEST(MakeClass, LeavesOutAnnotationsWhenNoMemberIsAnnotated) {
  Module python, native;
  python.run(kRecordingMeta);
  native.run(kRecordingMeta);
  python.run(R"py(
    log.clear()
    class Plain(Base):
        plain = value('plain', 1)
  )py");
  native.run("log.clear()");
  PyObject* g = native.globals();
  bind_class(native, "Plain", [g] {
    Ref base = load_global(g, "Base"_n);
    // With no annotated member, the check is that neither side writes __annotations__ into the
    // namespace.
    return make_class(g, "Plain", {base}, {{"plain", [g] { return noted(g, "plain", 1); }}});
  });
  const char* namespace_log =
      "[e for e in log if e != ('get', 'value') and e[1] not in source_made]";
  for (const char* expression :
       {namespace_log, "[k for k in Plain.__dict__ if k not in source_made]"})
    EXPECT_EQ(native.str(expression), python.str(expression)) << expression;
}

// The same hierarchy with B written in Python and made natively: A and C are
// Python in both, and C reaches A through B's super().
constexpr const char* kHierarchyA = R"py(
  class A:
      def hello(self):
          return 'A'
      @classmethod
      def create(cls):
          return 'A:' + cls.__name__
)py";
constexpr const char* kPythonB = R"py(
  class B(A):
      def hello(self):
          return super().hello() + 'B'
      @classmethod
      def create(cls):
          return super().create() + '>B'
)py";
constexpr const char* kHierarchyC = R"py(
  class C(B):
      def hello(self):
          return super().hello() + 'C'
  results = [B().hello(), C().hello(), B.create(), C.create(), C().create(),
             B.hello.__qualname__, B.__dict__['create'].__func__.__qualname__]
)py";

TEST(MakeClass, SuperGoesThroughTheDefiningClassFromSubclasses) {
  Module python, native;
  python.run(kHierarchyA);
  python.run(kPythonB);
  python.run(kHierarchyC);
  native.run(kHierarchyA);
  PyObject* g = native.globals();
  // A null qualname is passed for both methods, yet results compares them with B.hello and
  // B.create, so make_class must name them after the class.
  bind_class(native, "B", [g] {
    Ref base = load_global(g, "A"_n);
    return make_class(g, "B", {base},
                      {{"hello", [g] { return make_hello(g, nullptr); }},
                       {"create", [g] { return make_create(g, nullptr); }}});
  });
  // C is Python on both sides, so its super() chain runs through the native B's defining class
  // into A.
  native.run(kHierarchyC);
  EXPECT_EQ(native.str("results"), python.str("results"));
}

// greet(self, name): `return 'hi ' + name`
Ref greet(Frame& f) {
  // Unpacks the two positional arguments; self is unused.
  auto [self, name] = f.args<2>();
  return add("hi "_n, name);
}

TEST(MakeClass, NamesItsFunctionsAsAClassBodyNamesItsDefs) {
  constexpr const char* kSetUp = R"py(
    seen = []
    class Meta(type):
        def __new__(mcs, name, bases, namespace):
            if 'greet' in namespace:
                seen.append(namespace['greet'].__qualname__)
            return super().__new__(mcs, name, bases, namespace)
    class Base(metaclass=Meta):
        pass
  )py";
  // seen holds the qualname the metaclass read from the namespace before the class existed, so
  // naming must happen before __new__ runs.
  constexpr const char* kResults = R"py(
    results = [Twin.greet.__qualname__, Twin.__dict__['make'].__func__.__qualname__,
               Twin.kept.__qualname__, Other.greet.__qualname__, seen,
               outcome(Twin().greet), repr(Twin.greet).split(' at ')[0]]
  )py";
  Module python, native;
  python.run(kSetUp);
  python.run(R"py(
    def kept(self, name):
        pass
    kept.__qualname__ = 'elsewhere.kept'
    class Twin(Base):
        def greet(self, name):
            return 'hi ' + name
        @classmethod
        def make(cls, name):
            return 'hi ' + name
        kept = kept
    class Other:
        greet = Twin.greet
  )py");
  python.run(kResults);
  native.run(kSetUp);
  PyObject* g = native.globals();
  // The qualname defaults to null so make_class names the function, while kept passes one of its
  // own, which must survive as elsewhere.kept.
  auto make_greet = [g](const char* name, const char* qualname = nullptr) {
    return make_function(g, {.name = name, .params = {{"self"}, {"name"}}, .sync = greet},
                         qualname);
  };
  bind_class(native, "Twin", [&] {
    Ref base = load_global(g, "Base"_n);
    return make_class(
        g, "Twin", {base},
        {{"greet", [&] { return make_greet("greet"); }},
         {"make", [&] { return call(load_global(g, "classmethod"_n), {make_greet("make")}); }},
         {"kept", [&] { return make_greet("kept", "elsewhere.kept"); }}});
  });
  // Other only reuses Twin's function, so its qualname is expected to stay Twin.greet, as
  // rebinding a def does in Python.
  bind_class(native, "Other", [g] {
    return make_class(g, "Other", {},
                      {{"greet", [g] { return getattr(load_global(g, "Twin"_n), "greet"_n); }}});
  });
  native.run(kResults);
  EXPECT_EQ(native.str("results"), python.str("results"));
}

// Python fills __class__ inside type.__new__, before __init_subclass__ runs,
// so a base's __init_subclass__ may already call methods that use super().
TEST(MakeClass, SuperWorksDuringInitSubclass) {
  constexpr const char* kBase = R"py(
    class A:
        def __init_subclass__(cls, **kwargs):
            super().__init_subclass__(**kwargs)
            cls.made = cls.create()
        @classmethod
        def create(cls):
            return 'A:' + cls.__name__
  )py";
  Module python, native;
  python.run(kBase);
  python.run(R"py(
    class B(A):
        @classmethod
        def create(cls):
            return super().create() + '>B'
    class C(B):
        pass
  )py");
  native.run(kBase);
  PyObject* g = native.globals();
  bind_class(native, "B", [g] {
    Ref base = load_global(g, "A"_n);
    // Traced: B.made is A.__init_subclass__ calling B.create, giving 'A:B' + '>B' = 'A:B>B', and
    // C.made gives 'A:C>B'. Both need super() to work while B is still being made.
    return make_class(g, "B", {base}, {{"create", [g] { return make_create(g, "B.create"); }}});
  });
  native.run(R"py(
    class C(B):
        pass
  )py");
  for (const char* expression : {"B.made", "C.made"})
    EXPECT_EQ(native.str(expression), python.str(expression)) << expression;
}

TEST(MakeClass, MissingClassCellsFailAsInPython) {
  constexpr const char* kSetup = R"py(
    seen = []
    class Dropping(type):
        def __new__(mcs, name, bases, namespace):
            namespace = {k: v for k, v in namespace.items() if k != '__classcell__'}
            return super().__new__(mcs, name, bases, namespace)
    class Early(type):
        def __new__(mcs, name, bases, namespace):
            if 'hello' in namespace:
                seen.append(outcome(namespace['hello'], None))
            return super().__new__(mcs, name, bases, namespace)
    class DroppingBase(metaclass=Dropping): pass
    class EarlyBase(metaclass=Early): pass
  )py";
  Module python, native;
  python.run(kSetup);
  // Dropping discards __classcell__, so the class is never filled into the cell. Early calls hello
  // before the class exists, and the bare hello has no class cell at all; each case must fail with
  // the same text as Python.
  python.run(R"py(
    def statement_outcome(base):
        try:
            exec('class X(%s):\n'
                 '    def hello(self):\n'
                 '        return super().hello() + "B"\n' % base, globals())
            return 'made'
        except BaseException as e:
            return describe(e)
    def hello(self):
        return super().hello() + 'B'
    results = [statement_outcome('DroppingBase'), statement_outcome('EarlyBase'), seen,
               outcome(hello, None)]
  )py");
  native.run(kSetup);
  PyObject* g = native.globals();
  auto make_x = [g](const char* base_name) {
    std::string text = class_outcome([&] {
      Ref base = load_global(g, Ref::steal(PyUnicode_FromString(base_name)));
      return make_class(g, "X", {base}, {{"hello", [g] { return make_hello(g, "X.hello"); }}});
    });
    // A name starting with "made" is cut to plain "made", matching statement_outcome's success
    // string; any error text passes through whole.
    return Ref::steal(PyUnicode_FromString(text.rfind("made", 0) == 0 ? "made" : text.c_str()));
  };
  native.set("dropping", make_x("DroppingBase"));
  native.set("early", make_x("EarlyBase"));
  native.set("hello", make_hello(g, "hello"));
  native.run("results = [dropping, early, seen, outcome(hello, None)]");
  EXPECT_EQ(native.str("results"), python.str("results"));
}

TEST(MakeClass, ChoosesTheMetaclassAsAClassStatementDoes) {
  Module m;
  m.run(R"py(
    class MetaA(type): pass
    class MetaB(type): pass
    class MetaSub(MetaA): pass
    class NotAMapping(type):
        @classmethod
        def __prepare__(mcs, name, bases):
            return 5 if bases else {}
    class WithA(metaclass=MetaA): pass
    class WithB(metaclass=MetaB): pass
    class WithSub(metaclass=MetaSub): pass
    class WithBad(metaclass=NotAMapping): pass

    def statement_outcome(code):
        try:
            namespace = dict(globals())
            exec(code, namespace)
            return 'made a %s' % type(namespace['X']).__name__
        except BaseException as e:
            return describe(e)
  )py");
  struct Case {
    const char* label;
    std::vector<const char*> bases;
    const char* statement;
  };
  const Case cases[] = {
      {"no bases", {}, "class X: pass"},
      {"one base", {"WithA"}, "class X(WithA): pass"},
      {"a more derived metaclass later", {"WithA", "WithSub"}, "class X(WithA, WithSub): pass"},
      {"a more derived metaclass first", {"WithSub", "WithA"}, "class X(WithSub, WithA): pass"},
      {"conflicting metaclasses", {"WithA", "WithB"}, "class X(WithA, WithB): pass"},
      {"__prepare__ giving a non-mapping", {"WithBad"}, "class X(WithBad): pass"},
      {"an instance as the base", {"5"}, "class X(5): pass"},
  };
  PyObject* g = m.globals();
  for (const Case& c : cases) {
    std::vector<Ref> bases;
    // Each base is evaluated in the module, so "5" gives an int instance rather than a class.
    for (const char* b : c.bases) bases.push_back(m.eval(b));
    std::string native = class_outcome([&] {
      // make_class takes its bases as a braced list, so the count picks the call. Two bases is the
      // most any case uses.
      switch (bases.size()) {
        case 0:
          return make_class(g, "X", {}, {});
        case 1:
          return make_class(g, "X", {bases[0]}, {});
        default:
          return make_class(g, "X", {bases[0], bases[1]}, {});
      }
    });
    Ref statement = str(c.statement);
    m.set("statement", statement);
    // The statement goes through a module global, so its text is never quoted into Python source.
    EXPECT_EQ(native, m.str("statement_outcome(statement)")) << c.label;
  }
}

TEST(MakeClass, RepeatedCreationLeavesBaseAndMemberCountsAsTheyWere) {
  Module m;
  m.run(R"py(
    class Base: pass
    member = object()
  )py");
  PyObject* g = m.globals();
  auto make = [g] {
    Ref base = load_global(g, "Base"_n);
    return make_class(g, "Made", {base},
                      {{"member", [g] { return load_global(g, "member"_n); }},
                       {"hello", [g] { return make_hello(g, "Made.hello"); }}});
  };
  // Collecting first frees any cycles left by earlier runs, so both counts are taken from a
  // settled heap.
  m.run("gc.collect(); before = (sys.getrefcount(Base), sys.getrefcount(member))");
  // Two hundred creations make a leak visible. One leaked reference per class would raise the
  // count by 200.
  for (int i = 0; i < 200; ++i) EXPECT_EQ(class_outcome(make), "made a type");
  m.run("gc.collect(); after = (sys.getrefcount(Base), sys.getrefcount(member))");
  EXPECT_EQ(m.str("after"), m.str("before"));
}

}  // namespace
}  // namespace hostpy_test
