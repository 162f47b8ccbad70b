// DalleMindset sends the requirement part of its prompt to the image
// generation operation and answers with a Markdown image of the result;
// DalleActor names it for the framework under the type value "dalle".
#include "drawsmith.hpp"
#include "mindset/current_client.hpp"

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// f"![Image]({address})"
Ref image_reply(Borrowed address) {
  Ref text = format(address, ""_n);
  Ref opened = add("![Image]("_n, text);
  return add(opened, ")"_n);
}

// (f"![Image]({image_url})", {"finished_reason": "stop", "cost": 0.02})
Ref image_answer(Borrowed image_url) {
  Ref reply = image_reply(image_url);
  Ref flat_cost = floating(0.02);
  Ref status = dict({{"finished_reason"_n, "stop"_n}, {"cost"_n, flat_cost}});
  return tuple({reply, status});
}

// answer(self, profile, prompt, context=None, **kwargs): openai.Image.create(
// prompt=extract_requirements(prompt), **kwargs), or, where openai.Image is the
// current package's placeholder, client.images.generate(...) with the same
// arguments, fitted to it (mindset::client_options), on its async client.
// Through the 0.x client it never suspends: the image call blocks, as that
// client's synchronous operation does. The current client's request is awaited.
Async answer(Args<5> f) {
  if (Ref pair = mindset::need_help(f, f[0])) co_return pair;
  bool through_client = false;
  Local image_result = [&] {
    auto [self, profile, prompt, context, kwargs] = f.args();
    Ref new_prompt = f.global("extract_requirements"_n)({prompt});
    Ref openai = f.global("openai"_n);
    Ref image = openai.attr("Image"_n);
    through_client = mindset::is_removed_api(image);
    if (!through_client)
      return image.attr("create"_n)({kw("prompt"_n, new_prompt), spread(kwargs)});
    Ref generate = mindset::loop_client(openai).attr("images"_n).attr("generate"_n);
    Ref request = dict({{"prompt"_n, new_prompt}});
    merge_call_kwargs(request, kwargs, generate);
    return call(generate, {}, mindset::client_options(generate, std::move(request), 1));
  }();
  if (!through_client) co_return image_answer(image_result["data"_n][0]["url"_n]);
  image_result = co_await await(std::move(image_result));
  co_return image_answer(image_result.attr("data"_n)[0].attr("url"_n));
}

}  // namespace

Ref make_dalle_mindset(PyObject* globals) {
  return make_class(globals, "DalleMindset", {load_global(globals, "Mindset"_n)},
                    {{"answer", [&] { return mindset::make_answer<answer>(globals); }}});
}

Ref make_dalle_actor(PyObject* globals) {
  return make_class(globals, "DalleActor", {load_global(globals, "Actor"_n)},
                    {
                        {"_type_value", [] { return Ref::borrow("dalle"_n); }},
                        {"_mindset_class", [&] { return load_global(globals, "DalleMindset"_n); }},
                    });
}

}  // namespace zem::drawsmith
