/*
 * Gathers an answer's stream for every route: each text is appended to one list and echoed through
 * the module's print as it arrives, and a chunk without content sets the finish reason. The 0.x
 * route stores whole delta dicts and sets deltas_, so join() then reads each delta's "content".
 */
#include "reply.hpp"

#include "hostpy/echo.hpp"

namespace zem::actor {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

void echo(PyObject* globals, PyObject* fragment) {
  // print is looked up in the module's globals at each call, so a print replaced there is the one
  // used.
  Ref print = load_global(globals, "print"_n);
  print_without_end(print, fragment);
}

// Whether `choices` holds no choice: `isinstance(choices, list) and not
// choices`, a subclass's own truth deciding.
bool no_choice(const Ref& choices) {
  if (PyList_CheckExact(choices.get())) return PyList_Size(choices) == 0;
  return check(PyObject_IsInstance(choices, builtin::list)) && !truthy(choices);
}

}  // namespace

// The finish reason stays "" until a finishing chunk sets it.
Reply::Reply() : fragments_(list()), finished_reason_(Ref::borrow(""_n)) {}

void Reply::take_dict(PyObject* globals, Borrowed chunk) {
  deltas_ = true;
  Ref choices = chunk["choices"_n];
  if (no_choice(choices)) return;
  Ref chunk_message = choices[0]["delta"_n];
  if (contains(chunk_message, "content"_n)) {
    Ref fragment = chunk_message["content"_n];
    if (fragment.get() == Py_None) return;
    // The whole delta is kept, not the fragment; join() reads its "content" later.
    append(fragments_, chunk_message);
    echo(globals, fragment);
  } else {
    finished_reason_ = chunk["choices"_n][0]["finish_reason"_n];
  }
}

void Reply::take_typed(PyObject* globals, Borrowed chunk) {
  Ref choices = chunk.attr("choices"_n);
  if (length(choices) == 0) return;
  Ref delta = choices[0].attr("delta"_n);
  // A content the service sent, even null, is in the set fields; one left at its default sends the
  // chunk to the finish branch.
  if (contains(delta.attr("model_fields_set"_n), "content"_n)) {
    Ref fragment = delta.attr("content"_n);
    if (fragment.get() == Py_None) return;
    take_text(globals, std::move(fragment));
  } else {
    finished_reason_ = chunk.attr("choices"_n)[0].attr("finish_reason"_n);
  }
}

void Reply::take_text(PyObject* globals, Ref fragment) {
  append(fragments_, fragment);
  echo(globals, fragment);
}

Ref Reply::join() const {
  if (!deltas_) return hostpy::join(""_n, fragments_);
  Ref texts = list();
  Ref deltas = iterate(fragments_);
  while (Ref delta = next(deltas)) append(texts, get(delta, "content"_n, ""_n));
  return hostpy::join(""_n, texts);
}

}  // namespace zem::actor
