/*
 * Links each Local made during a body's run into that body's circular list and walks the list for
 * the cycle collector; checked builds also compare a suspended frame's non-empty Refs with its
 * Locals and stop the process when they differ.
 */
#include "local.hpp"

#include <cstdio>

namespace hostpy {

constinit thread_local LocalLink* running_locals = nullptr;

void Local::link() noexcept {
  LocalLink* head = running_locals;
  // Splices this Local in just before the head, which puts it at the list's tail: an empty head
  // (prev = next = head) becomes head <-> this.
  if (head == nullptr) return;  // not in a body: an ordinary handle
  LocalLink* self = this;
  self->prev = head->prev;
  self->next = head;
  head->prev->next = self;
  head->prev = self;
}

int Local::traverse(const LocalLink& head, visitproc visit, void* arg) {
  // The list is circular, so the walk ends when it comes back to the head.
  for (const LocalLink* l = head.next; l != &head; l = l->next)
    Py_VISIT(static_cast<const Local*>(l)->get());
  return 0;
}

#if HOSTPY_BODY_CHECKS
long Local::count_in(const LocalLink& head, const FrameRefs& refs) {
  long n = 0;
  for (const LocalLink* l = head.next; l != &head; l = l->next) {
    const Ref& value = *static_cast<const Local*>(l);
    if (value && refs.holds(&value)) ++n;
  }
  return n;
}

void check_frame_refs(const FrameRefs& refs, const LocalLink& locals, PyObject* qualname) noexcept {
  long kept = Local::count_in(locals, refs);
  // A count above `kept` means some non-empty plain Ref sits in the frame across this suspension.
  if (refs.count == kept) return;
  PyObject *type, *value, *tb;
  // The pending error is taken off first so the name conversion can run; if that conversion fails,
  // the message falls back to "a native coroutine".
  PyErr_Fetch(&type, &value, &tb);
  PyObject* name = PyUnicode_AsUTF8String(qualname);
  char message[512];
  std::snprintf(message, sizeof message,
                "body rule broken in %s: %ld non-empty Ref(s) in its frame at a co_await, "
                "%ld of them Locals; a value kept across a co_await must be a Local "
                "(hostpy/local.hpp)",
                name ? PyBytes_AsString(name) : "a native coroutine", refs.count, kept);
  Py_FatalError(message);
}
#endif

}  // namespace hostpy
