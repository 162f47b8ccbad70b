#include "local.hpp"

namespace hostpy {

constinit thread_local LocalLink* running_locals = nullptr;

void Local::link() noexcept {
  LocalLink* head = running_locals;
  if (head == nullptr) return;  // not in a body: an ordinary handle
  LocalLink* self = this;
  self->prev = head->prev;
  self->next = head;
  head->prev->next = self;
  head->prev = self;
}

int Local::traverse(const LocalLink& head, visitproc visit, void* arg) {
  for (const LocalLink* l = head.next; l != &head; l = l->next)
    Py_VISIT(static_cast<const Local*>(l)->get());
  return 0;
}

}  // namespace hostpy
