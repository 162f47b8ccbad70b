// DalleMindset sends the requirement part of its prompt to the image
// generation operation and answers with a Markdown image of the result;
// DalleActor names it for the framework under the type value "dalle".
#include "drawsmith.hpp"

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// f"![Image]({address})"
Ref image_reply(PyObject* address) {
  Ref text = format(address, ""_n);
  Ref opened = add("![Image]("_n, text);
  return add(opened, ")"_n);
}

// answer(self, profile, prompt, context=None, **kwargs). It never suspends:
// the image call blocks, as the client's synchronous operation does.
Async answer(Frame& f) {
  auto [self, profile, prompt, context, kwargs] = f.args<5>();
  if (Ref pair = mindset::need_help(f, self)) co_return pair;
  Ref new_prompt = call(f.global("extract_requirements"_n), {prompt});
  Ref create = getattr(getattr(f.global("openai"_n), "Image"_n), "create"_n);
  Ref request = dict({{"prompt"_n, new_prompt}});
  merge_call_kwargs(request, kwargs, create);
  Ref image_result = call(create, {}, request);
  Ref image_url = getitem(at(getitem(image_result, "data"_n), 0), "url"_n);
  Ref reply = image_reply(image_url);
  Ref flat_cost = floating(0.02);
  Ref status = dict({{"finished_reason"_n, "stop"_n}, {"cost"_n, flat_cost}});
  co_return tuple({reply, status});
}

}  // namespace

Ref make_dalle_mindset(PyObject* globals) {
  return make_class(globals, "DalleMindset", {load_global(globals, "Mindset"_n)},
                    {{"answer", [&] { return mindset::make_answer(globals, answer); }}});
}

Ref make_dalle_actor(PyObject* globals) {
  return make_class(globals, "DalleActor", {load_global(globals, "Actor"_n)},
                    {
                        {"_type_value", [] { return Ref::borrow("dalle"_n); }},
                        {"_mindset_class", [&] { return load_global(globals, "DalleMindset"_n); }},
                    });
}

}  // namespace zem::drawsmith
