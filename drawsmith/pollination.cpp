// PollinationMindset has the chat model write a Markdown image whose address
// asks a prompt-in-the-URL image service for the picture; PollinationActor
// names it for the framework under the type value "pollination".
#include "drawsmith.hpp"

#ifndef ZEM_IMAGE_SERVICE_BASE
#error "ZEM_IMAGE_SERVICE_BASE must name the image service's scheme and host"
#endif

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

#define RESPONSE_PROMPT                                                                   \
  "Please describe the image to me, and I'll create a prompt that can be used for image " \
  "generation."

#define IMAGE_PROMPT_URL ZEM_IMAGE_SERVICE_BASE "/prompt/"

constexpr const char* kUserPrompt =
    "# URL syntax\n"
    "![Image](" IMAGE_PROMPT_URL
    "{description}?{params})\n"
    "\n"
    "## Prompt format\n"
    "{description} is: "
    "{sceneDetailed}%20{adjective}%20{charactersDetailed}%20{visualStyle}%20{genre}%20"
    "{artistReference}\n"
    "\n"
    "Make sure the prompt in the URL is URL-encoded. Do not quote the generated Markdown and do "
    "not put it in a code box.\n"
    "\n"
    "## Params\n"
    "{params} is: width={width}&height={height}&seed={seed}\n"
    "\n"
    "Do not ask the user for params they did not give; suggest reasonable ones that suit the "
    "content of the image instead. The seed serves to make variations of the same image.\n"
    "\n"
    "# Instructions\n"
    "Act as a prompt generator. The user describes an image, and you create a prompt that could "
    "be used for image generation. Once the image is described, give a 5-word summary and then "
    "the Markdown image, without a code box or quotes.\n"
    "\n"
    "# Example interaction:\n"
    "Assistant: " RESPONSE_PROMPT
    "\n"
    "User: A desert landscape in Morocco\n"
    "Assistant: High-exposure sand dunes at night in the Moroccan desert, 4k resolution, highly "
    "detailed illustration. By Lena Varga and Tomas Reed\n"
    "![Image](" IMAGE_PROMPT_URL
    "High-exposure%20sand%20dunes%20at%20night%20in%20the%20Moroccan%20desert%2C%204k%20"
    "resolution%2C%20highly%20detailed%20illustration.%20By%20Lena%20Varga%20and%20Tomas%20Reed"
    "?width=768&height=384)\n"
    "\n"
    "Assistant: " RESPONSE_PROMPT
    "\n"
    "User: A schematic of a skyscraper\n"
    "Assistant: Patent filing schematic of a skyscraper, detailed intricate illustration. By "
    "Ada Quill\n"
    "![Image](" IMAGE_PROMPT_URL
    "Patent%20filing%20schematic%20of%20a%20skyscraper%2C%20detailed%20intricate%20illustration."
    "%20By%20Ada%20Quill?width=256&height=768)\n";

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
                        {"user_prompt", [] { return str(kUserPrompt); }},
                        {"response_prompt", [] { return str(RESPONSE_PROMPT); }},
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
