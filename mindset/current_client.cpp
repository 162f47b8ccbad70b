/*
 * Keeps one openai async client per running event loop and adapts a call's keywords to that
 * client. The client lives in a small GC-tracked holder object stored as an attribute of the loop.
 * The holder is handed to the loop's firstiter async-generator hook, so the loop's shutdown later
 * calls its aclose(), which hands the client over and returns client.close(). loop_client reads
 * the holder back by its "client" attribute and makes a fresh client when none is held or the held
 * one is closed. init_current_client must run before loop_client, since new_holder allocates from
 * the type it creates.
 */
#include "current_client.hpp"

#include <structmember.h>

#include <cstddef>
#include <utility>

namespace zem::mindset {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// What the loop keeps: the client, until the loop's shutdown takes it.
struct LoopClient {
  PyObject_HEAD
  PyObject* client;    // the AsyncOpenAI; null once aclose() took it
  PyObject* weakrefs;  // the loop's set of async generators holds the holder weakly
};

PyTypeObject* loop_client_type = nullptr;

LoopClient* as_holder(PyObject* self) { return reinterpret_cast<LoopClient*>(self); }

// aclose(): client.close(), awaited by the loop's shutdown_asyncgens().
PyObject* holder_aclose(PyObject* self, PyObject*) {
  return boundary([self] {
    // Exchanging to null means a second aclose() finds no client and takes the branch below, so
    // the client is closed at most once.
    Ref client = Ref::steal_or_null(std::exchange(as_holder(self)->client, nullptr));
    if (!client) {
      Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
      Ref zero = integer(0);
      // asyncio.sleep(0) still hands the caller an awaitable when there is nothing left to close.
      return call(getattr(asyncio, "sleep"_n), {zero});
    }
    return call(getattr(client, "close"_n));
  });
}

// The client, or None once closed: read by attribute, since the other
// module's holder (a type of its own) may be the one on the loop.
PyObject* holder_client(PyObject* self, void*) {
  // A new reference is returned in both cases, as getters must.
  PyObject* client = as_holder(self)->client;
  if (client == nullptr) client = Py_None;
  Py_INCREF(client);
  return client;
}

int holder_traverse(PyObject* self, visitproc visit, void* arg) {
  // Instances of a heap type own a reference to it, so the collector must see the type as well.
  Py_VISIT(Py_TYPE(self));
  Py_VISIT(as_holder(self)->client);
  return 0;
}

int holder_clear(PyObject* self) {
  Py_CLEAR(as_holder(self)->client);
  return 0;
}

void holder_dealloc(PyObject* self) {
  PyObject_GC_UnTrack(self);
  // Weak references are cleared while the object is still whole, before its client is dropped.
  if (as_holder(self)->weakrefs != nullptr) PyObject_ClearWeakRefs(self);
  holder_clear(self);
  // The type is read before the memory is freed and released only afterwards, because this
  // instance holds the reference that may keep it alive.
  PyTypeObject* tp = Py_TYPE(self);
  PyObject_GC_Del(self);
  Py_DECREF(tp);
}

PyMethodDef holder_methods[] = {
    {"aclose", holder_aclose, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

PyGetSetDef holder_getset[] = {
    {"client", holder_client, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// PyType_FromSpec learns where the weak-reference list lies from this special member; without it
// the holder could not be weakly referenced.
PyMemberDef holder_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(LoopClient, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

PyType_Slot holder_slots[] = {
    {Py_tp_traverse, reinterpret_cast<void*>(holder_traverse)},
    {Py_tp_clear, reinterpret_cast<void*>(holder_clear)},
    {Py_tp_dealloc, reinterpret_cast<void*>(holder_dealloc)},
    {Py_tp_methods, holder_methods},
    {Py_tp_getset, holder_getset},
    {Py_tp_members, holder_members},
    {0, nullptr},
};

PyType_Spec holder_spec = {"zem_actor_openai.loop_client", sizeof(LoopClient), 0,
                           Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC, holder_slots};

Ref new_holder(Borrowed client) {
  // PyObject_GC_New leaves the fields unset, so both are filled before tracking, where traverse
  // would read them.
  auto* holder = PyObject_GC_New(LoopClient, loop_client_type);
  if (holder == nullptr) raise();
  Py_INCREF(client.get());
  holder->client = client.get();
  holder->weakrefs = nullptr;
  PyObject_GC_Track(holder);
  return Ref::steal(reinterpret_cast<PyObject*>(holder));
}

Ref sys_function(const char* name) {
  PyObject* function = PySys_GetObject(name);  // borrowed; null without an error when missing
  // A missing sys function comes back as null with no error set, so a RuntimeError is raised here.
  if (function == nullptr) raise(PyExc_RuntimeError, "lost sys.%s", name);
  return Ref::borrow(function);
}

}  // namespace

bool is_removed_api(PyObject* o) {
  // PySys_GetObject gives a borrowed reference, hence borrow; null here yields false rather than
  // an error.
  Ref modules = Ref::borrow(PySys_GetObject("modules"));
  if (!modules) return false;
  Ref old_api = get(modules, "openai.lib._old_api"_n, Py_None);
  if (old_api.get() == Py_None) return false;  // the 0.x package, or none imported yet
  Ref placeholder = getattr(old_api, "APIRemovedInV1Proxy"_n);
  // Compares the exact type object, so a subclass or a proxy faking __class__ does not match.
  return reinterpret_cast<PyObject*>(Py_TYPE(o)) == placeholder.get();
}

Ref loop_client(PyObject* openai) {
  Ref asyncio = Ref::steal(PyImport_ImportModule("asyncio"));
  Ref loop = call(getattr(asyncio, "get_running_loop"_n));
  PyObject* attribute = "_zem_actor_openai_client"_n;
  // Reads the holder only through its "client" attribute, so a holder of the other module's own
  // type works the same.
  if (Ref held = optional_attr(loop, attribute)) {
    Ref client = getattr(held, "client"_n);
    // None means the held client was already closed, so execution falls through and a new client
    // with a new holder replaces it.
    if (client.get() != Py_None) return client;
  }
  Ref client = call(getattr(openai, "AsyncOpenAI"_n));
  Ref holder = new_holder(client);
  // Overwrites any closed holder left on the loop.
  setattr(loop, attribute, holder);
  Ref hooks = call(sys_function("get_asyncgen_hooks"));
  Ref firstiter = getattr(hooks, "firstiter"_n);
  // No hook: a loop that does not close async generators; the collector closes the client.
  if (firstiter.get() != Py_None) call(firstiter, {holder});
  return client;
}

Ref client_options(Borrowed method, Ref kwargs, Py_ssize_t fixed) {
  // When kwargs holds exactly the fixed entries, there are no options to sort; with fixed 3 and a
  // size of 3, kwargs comes back unchanged.
  if (PyDict_Size(kwargs) == fixed) return kwargs;
  // Giving both names is a TypeError; request_timeout alone is moved under the key timeout.
  if (check(PyDict_Contains(kwargs, "request_timeout"_n))) {
    if (check(PyDict_Contains(kwargs, "timeout"_n)))
      raise(PyExc_TypeError, "request_timeout and timeout are the same option: give one");
    Ref timeout = getitem(kwargs, "request_timeout"_n);
    check(PyDict_DelItem(kwargs, "request_timeout"_n));
    setitem(kwargs, "timeout"_n, timeout);
  }
  // The names it takes as keywords, read once per answer; none to sort when it takes **kwargs.
  Ref inspect = Ref::steal(PyImport_ImportModule("inspect"));
  Ref kinds = getattr(inspect, "Parameter"_n);
  Ref var_keyword = getattr(kinds, "VAR_KEYWORD"_n);
  Ref positional_or_keyword = getattr(kinds, "POSITIONAL_OR_KEYWORD"_n);
  Ref keyword_only = getattr(kinds, "KEYWORD_ONLY"_n);
  Ref signature = call(getattr(inspect, "signature"_n), {method});
  Ref values = getattr(getattr(signature, "parameters"_n), "values"_n);
  Ref listed = call(values);
  Ref parameters = Ref::steal(PySequence_List(listed));
  Ref taken = Ref::steal(PySet_New(nullptr));
  for (Py_ssize_t i = 0; i < PyList_Size(parameters); ++i) {
    Borrowed parameter = PyList_GetItem(parameters, i);
    Ref kind = getattr(parameter, "kind"_n);
    // A **kwargs parameter accepts every name, so kwargs is returned as it stands, request_timeout
    // already renamed.
    if (kind.get() == var_keyword.get()) return kwargs;
    // Positional-only and *args parameters cannot receive keywords, so only these two kinds count
    // as taken.
    if (kind.get() == positional_or_keyword.get() || kind.get() == keyword_only.get()) {
      Ref name = getattr(parameter, "name"_n);
      check(PySet_Add(taken, name));
    }
  }
  Ref sent = dict(), extra = dict();
  // A snapshot list is iterated instead of the dict itself, since running host code could change
  // the dict during the walk.
  Ref items = Ref::steal(PyDict_Items(kwargs));  // held: a key's hash may run host code
  for (Py_ssize_t i = 0; i < PyList_Size(items); ++i) {
    PyObject* item = PyList_GetItem(items, i);
    PyObject* key = PyTuple_GetItem(item, 0);
    // Each entry goes to sent when its key is taken and to extra otherwise; the fixed entries are
    // sorted the same way.
    setitem(check(PySet_Contains(taken, key)) ? sent : extra, key, PyTuple_GetItem(item, 1));
  }
  // When every option is taken, kwargs is returned as it is.
  if (PyDict_Size(extra) == 0) return kwargs;
  Ref given = get(sent, "extra_body"_n, Py_None);
  // The caller's extra_body is copied through dict(), so the caller's mapping is left untouched.
  // Extra entries are applied after it and win on a shared key: extra_body {"a": 1} with an
  // untaken b=2 gives {"a": 1, "b": 2}.
  Ref body = given.get() == Py_None ? dict() : call(builtin::dict, {given});
  check(PyDict_Update(body, extra));
  setitem(sent, "extra_body"_n, body);
  return sent;
}

void init_current_client() {
  // Repeated calls keep the first type.
  if (loop_client_type != nullptr) return;
  loop_client_type =
      reinterpret_cast<PyTypeObject*>(Ref::steal(PyType_FromSpec(&holder_spec)).release());
}

}  // namespace zem::mindset
