// What an answer's stream gives, whichever route reads it: each text echoed
// as it arrives and kept for the join, and the finish reason.
#pragma once

#include "hostpy/runtime.hpp"

namespace zem::actor {

class Reply {
 public:
  Reply();

  // One dict chunk of the 0.x package's stream: its delta is kept and its
  // text echoed; a chunk without text carries the finish reason.
  void take_dict(PyObject* globals, hostpy::Borrowed chunk);
  // One typed chunk of the current client's stream: a delta whose content
  // the service sent, null included, is a content chunk (the model's set
  // fields tell sent from defaulted); its text is kept.
  void take_typed(PyObject* globals, hostpy::Borrowed chunk);
  // The raw route's reading of an event, decided natively: a text, or the
  // finish reason.
  void take_text(PyObject* globals, hostpy::Ref fragment);
  void take_finish(hostpy::Ref reason) { finished_reason_ = std::move(reason); }

  // "".join of the texts; on the 0.x route, of each delta's "content" ("" if none).
  hostpy::Ref join() const;
  PyObject* finished_reason() const noexcept { return finished_reason_.get(); }

 private:
  hostpy::Local fragments_;  // texts, or the 0.x route's deltas
  hostpy::Local finished_reason_;
  bool deltas_ = false;
};

}  // namespace zem::actor
