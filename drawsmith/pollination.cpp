// PollinationMindset has the chat model write a Markdown image whose address
// asks a prompt-in-the-URL image service for the picture; PollinationActor
// names it for the framework under the type value "pollination".
#include "drawsmith.hpp"
#include "image_link_prompt.hpp"  // generated from image_link_prompt.txt

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// answer(self, profile, prompt, context=None, **kwargs). It keeps across
// attempts the context, the running cost and the extracted prompt; each
// attempt's reading runs in a lambda (the body rule, hostpy/local.hpp).
Async answer(Args<5> f) {
  // The caller's context is replaced before any use.
  Local context = [&] {
    Borrowed self = f[0];
    Ref user_prompt = self.attr("user_prompt"_n);
    Ref response_prompt = self.attr("response_prompt"_n);
    return list({dict({{"user"_n, user_prompt}, {"assistant"_n, response_prompt}})});
  }();
  long retry = 3;
  Local total_cost = integer(0);
  Local new_prompt = f.global("extract_requirements"_n)({f[2]});

  while (retry > 0) {
    --retry;
    Ref answered = co_await await([&] {
      // super().answer(profile, new_prompt, context, **kwargs)
      auto [self, profile, prompt, callers_context, kwargs] = f.args();
      return super_(f, self).attr("answer"_n)({profile, new_prompt, context, spread(kwargs)});
    }());
    // The pair to answer with, or none to try again.
    Ref pair = [&] {
      Borrowed self = f[0];
      Ref result, job_status;
      unpack(answered, result, job_status);
      if (truthy(equal(result, self.attr("sign_for_help"_n)))) return tuple({result, job_status});
      Ref zero = floating(0.0);
      Ref cost = job_status.attr("get"_n)({"cost"_n, zero});
      // `+=`: a running total that defines __iadd__ is updated in place.
      total_cost = inplace_add(total_cost, cost);
      PyObject* pattern = "!\\[Image\\]\\((.*?)\\)"_n;  // made once, as a literal is
      Ref match = f.global("re"_n).attr("search"_n)({pattern, result});
      if (!truthy(match)) return Ref();
      Ref one = integer(1);
      Ref image_url = match.attr("group"_n)({one});
      // Plain concatenation: the link is not formatted, unlike DalleMindset's.
      Ref reply = add(add("![Image]("_n, image_url), ")"_n);
      Ref finished_reason = job_status["finished_reason"_n];
      Ref status = dict({{"finished_reason"_n, finished_reason}, {"cost"_n, total_cost}});
      return tuple({reply, status});
    }();
    if (pair) co_return pair;
  }
  co_return [&] {
    Ref status = dict({{"finished_reason"_n, "failed"_n}, {"cost"_n, total_cost}});
    return tuple({""_n, status});
  }();
}

}  // namespace

Ref make_pollination_mindset(PyObject* globals) {
  return make_class(globals, "PollinationMindset", {load_global(globals, "GptMindset"_n)},
                    {
                        {"user_prompt", [] { return str(image_link::kUserPrompt); }},
                        {"response_prompt", [] { return str(image_link::kResponsePrompt); }},
                        {"answer", [&] { return mindset::make_answer<answer>(globals); }},
                    });
}

Ref make_pollination_actor(PyObject* globals) {
  return make_class(
      globals, "PollinationActor", {load_global(globals, "GptActor"_n)},
      {
          {"_type_value", [] { return Ref::borrow("pollination"_n); }},
          {"_mindset_class", [&] { return load_global(globals, "PollinationMindset"_n); }},
      });
}

}  // namespace zem::drawsmith
