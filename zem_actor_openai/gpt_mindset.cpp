// GptMindset: the chat-completion mindset. It builds the conversation, streams
// the reply to standard output as it arrives, and prices the exchange.
#include "actor.hpp"

#include <memory>

#include "hostpy/echo.hpp"
#include "hostpy/errors.hpp"
#include "mindset/current_client.hpp"
#include "raw_chat.hpp"

namespace zem::actor {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

Ref price_row(double in, double out, long token) {
  Ref in_price = floating(in), out_price = floating(out), limit = integer(token);
  return dict({{"in"_n, in_price}, {"out"_n, out_price}, {"token"_n, limit}});
}

// Prices per 1000 tokens of request and of reply, and each model's token limit.
Ref model_table() {
  Ref gpt35 = price_row(0.0015, 0.002, 4000);
  Ref gpt35_16k = price_row(0.003, 0.004, 16000);
  Ref gpt4 = price_row(0.03, 0.06, 8000);
  Ref gpt4_32k = price_row(0.06, 0.12, 32000);
  return dict({{"gpt-3.5-turbo"_n, gpt35},
               {"gpt-3.5-turbo-16k"_n, gpt35_16k},
               {"gpt-4"_n, gpt4},
               {"gpt-4-32k"_n, gpt4_32k}});
}

Ref chat_message(Borrowed role, Borrowed content) {
  return dict({{"role"_n, role}, {"content"_n, content}});
}

// _build_request(cls, system, message, context=None)
Ref build_request(Args<4> f) {
  auto [cls, system, message, context] = f.args();
  Ref built_request = list({chat_message("system"_n, system)});
  Ref built_message = Ref::borrow(system);
  Ref dialogs = iterate(truthy(context) ? Ref::borrow(context) : list());
  while (Ref dialog = next(dialogs)) {
    append(built_request, chat_message("user"_n, dialog["user"_n]));
    append(built_request, chat_message("assistant"_n, dialog["assistant"_n]));
    // Joined left to right, each value read again, as the host's `+` chain does.
    built_message = add(built_message, "\n"_n);
    built_message = add(built_message, dialog["user"_n]);
    built_message = add(built_message, "\n"_n);
    built_message = add(built_message, dialog["assistant"_n]);
  }
  append(built_request, chat_message("user"_n, message));
  built_message = add(built_message, "\n"_n);
  built_message = add(built_message, message);
  return tuple({built_request, built_message});
}

// __init__(self, model, **kwargs)
Ref init(Args<3> f) {
  auto [self, model, kwargs] = f.args();
  super_(f, self).attr("__init__"_n)({spread(kwargs)});
  setattr(self, "model"_n, model);
  setattr(self, "extra_params"_n, kwargs);
  return none();
}

// len(encoding.encode(text)). Text that holds a special token's text (such as
// "<|endoftext|>") is refused by the plain call and then counted as ordinary text.
Py_ssize_t token_count(Borrowed encoding, Borrowed text) {
  Ref tokens = except(
      PyExc_ValueError, [&] { return encoding.attr("encode"_n)({text}); },
      [&] {
        Ref nothing_special = tuple({});
        return encoding.attr("encode"_n)({text, kw("disallowed_special"_n, nothing_special)});
      });
  return length(tokens);
}

// The price of a text: row[price_key] * token count / 1000, in that order.
Ref price(Borrowed model_setting, PyObject* price_key, Borrowed encoding, Borrowed text) {
  Ref unit_price = model_setting[price_key];
  Ref count = integer(token_count(encoding, text));
  Ref thousand = integer(1000);
  return true_divide(multiply(unit_price, count), thousand);
}

// Whether `choices` holds no choice: `isinstance(choices, list) and not
// choices`, a subclass's own truth deciding.
bool no_choice(const Ref& choices) {
  if (PyList_CheckExact(choices.get())) return PyList_Size(choices) == 0;
  return check(PyObject_IsInstance(choices, builtin::list)) && !truthy(choices);
}

// One dict chunk of the 0.x package's stream: its delta is kept and its text
// echoed as it arrives; a chunk without text carries the finish reason.
void take_dict_chunk(PyObject* globals, const Ref& chunk, PyObject* deltas,
                     Ref& finished_reason) {
  Ref choices = chunk["choices"_n];
  if (no_choice(choices)) return;
  Ref chunk_message = choices[0]["delta"_n];
  if (contains(chunk_message, "content"_n)) {
    Ref fragment = chunk_message["content"_n];
    if (fragment.get() == Py_None) return;
    append(deltas, chunk_message);
    Ref print = load_global(globals, "print"_n);
    print_without_end(print, fragment);
  } else {
    finished_reason = chunk["choices"_n][0]["finish_reason"_n];
  }
}

// How the stream is read: the 0.x package's dict chunks, the current
// client's typed chunks, or its raw response's events.
enum class Route { kDicts, kTyped, kRaw };

// The current client's request: its awaitable, and on the raw route the pair
// (manager, client) and the reader.
struct ClientRequest {
  Ref awaitable;
  Ref raw_refs;
  std::unique_ptr<RawChat> chat;
};

// client.chat.completions.create(model=..., messages=..., stream=True,
// **self.extra_params) on the running loop's client. Where the client decodes
// its events with the package's own decoder, the request goes through its
// raw-response interface (with_streaming_response) and the awaitable is the
// manager's __aenter__().
ClientRequest client_request(Borrowed openai, Borrowed self, Borrowed built_request) {
  Ref client = mindset::loop_client(openai);
  Ref completions = client.attr("chat"_n).attr("completions"_n);
  Ref create = completions.attr("create"_n);
  Ref model = self.attr("model"_n);
  Ref request = dict({{"model"_n, model}, {"messages"_n, built_request}, {"stream"_n, Py_True}});
  // Errors in the options name the operation the user knows, whichever interface sends it.
  merge_call_kwargs(request, self.attr("extra_params"_n), create);
  request = mindset::client_options(create, std::move(request), 3);
  RawPlan plan = raw_plan(openai, client, completions, create);
  log_route(plan.usable ? "raw" : "typed");
  if (!plan.usable) return {call(create, {}, request), Ref(), nullptr};
  // Everything that can fail without the host's help first: no request
  // object is made that would not be awaited.
  std::unique_ptr<RawChat> reader(new RawChat(plan.framing));
  Ref manager = completions.attr("with_streaming_response"_n).attr("create"_n)({spread(request)});
  Ref refs = tuple({manager, client});
  Ref enter = manager.attr("__aenter__"_n)();
  return {std::move(enter), std::move(refs), std::move(reader)};
}

// The raw route's pair (manager, client), then (manager, client, response,
// body iterator).
PyObject* raw_ref(PyObject* raw_refs, Py_ssize_t i) { return PyTuple_GetItem(raw_refs, i); }

// The raw route once its response is there: the response and the body's byte
// iterator (response.http_response.aiter_bytes()) join the pair, and the
// iterator is given. Held there, the iterator outlives the response's release:
// dropped while the response is open, a loop without a finalizer for async
// generators would close it synchronously, which cannot release the connection.
Ref open_body(Local& raw_refs, Borrowed response) {
  Ref http_response = response.attr("http_response"_n);
  Ref body = http_response.attr("aiter_bytes"_n)();
  raw_refs = tuple({raw_ref(raw_refs, 0), raw_ref(raw_refs, 1), http_response, body});
  return body;
}

// Whether the raw route awaits the response's release after `failure`: for
// errors and cancellation, not for a close or an interrupt.
bool releases_response(PyObject* failure) {
  return !PyErr_GivenExceptionMatches(failure, PyExc_GeneratorExit) &&
         !PyErr_GivenExceptionMatches(failure, PyExc_KeyboardInterrupt) &&
         !PyErr_GivenExceptionMatches(failure, PyExc_SystemExit);
}

// The raw route's way out, one awaitable at a time: after "[DONE]" the
// client's drain of the body, then the manager's __aexit__ with the failure
// that ended the reading, if any. An empty handle when nothing is left.
Ref raw_exit_step(int step, bool done, PyObject* raw_refs, PyObject* failure) {
  if (step == 0) return done ? drain_after_done(raw_ref(raw_refs, 2)) : Ref();
  return exit_call(raw_ref(raw_refs, 0), failure);
}

// answer(self, profile, prompt, context=None, **kwargs)
//
// Where it departs from the literal steps, on purpose:
// - The price row and the encoding are read after the request is built and
//   before it is sent, not after the stream: a model that cannot be priced
//   fails before the request costs anything, and the build's own errors stay.
// - A reply holding a special token's text ("<|endoftext|>") is counted as
//   ordinary text on a second try (token_count): the plain encode refuses it,
//   losing a reply already streamed and paid for.
// - Chunks with no choice (hosted deployments' filter results, the closing usage
//   chunk) and deltas whose content is null (tool calls) are skipped: read
//   literally they raise IndexError, or TypeError at the join.
// - Where openai.ChatCompletion is the current package's placeholder, the same
//   request goes through the running loop's async client: the literal call
//   only raises the package's "removed" error.
// - On that path, where the client decodes its events with its own decoder,
//   the raw response's events are read natively (the raw route): the same
//   chunks and errors, without a typed object per chunk.
Async answer(Args<5> f) {
  // Each step that does not suspend runs in a lambda of its own: the values it
  // works with, the bound arguments among them, then live on the stack, not in
  // every suspended answer's frame.
  if (Ref pair = mindset::need_help(f, f[0])) co_return pair;
  Local model_setting, encoding;
  Local built_message;
  // The dict route's deltas, joined after the stream; the other routes' texts.
  Local fragments;
  Local finished_reason = Ref::borrow(""_n);
  Route route = Route::kDicts;
  // The raw route's state; its reader on the heap, so the frame of every
  // suspended answer grows by a pointer only.
  Local raw_refs;
  std::unique_ptr<RawChat> chat;
  // The request's awaitable, then what it gives.
  Local stream = [&] {
    auto [self, profile, prompt, context, kwargs] = f.args();
    Ref built_request;
    unpack(self.attr("_build_request"_n)(
               {kw("system"_n, profile), kw("message"_n, prompt), kw("context"_n, context)}),
           built_request, built_message);
    // self.model_table[self.model], tiktoken.encoding_for_model(self.model)
    model_setting = self.attr("model_table"_n)[self.attr("model"_n)];
    encoding = f.global("tiktoken"_n).attr("encoding_for_model"_n)({self.attr("model"_n)});
    fragments = list();
    Ref openai = f.global("openai"_n);
    Ref chat_completion = openai.attr("ChatCompletion"_n);
    if (!mindset::is_removed_api(chat_completion)) {
      log_route("0.x");
      return chat_completion.attr("acreate"_n)({kw("model"_n, self.attr("model"_n)),
                                                kw("messages"_n, built_request),
                                                kw("stream"_n, Py_True),
                                                spread(self.attr("extra_params"_n))});
    }
    ClientRequest request = client_request(openai, self, built_request);
    raw_refs = std::move(request.raw_refs);
    chat = std::move(request.chat);
    route = chat ? Route::kRaw : Route::kTyped;
    return std::move(request.awaitable);
  }();
  stream = co_await await(std::move(stream));
  bool done = false, failed = false;
  try {
    // async with manager as response: whatever ends the reading, the
    // response is released below, but for the coroutine's close.
    if (route == Route::kRaw) stream = open_body(raw_refs, stream);
    AsyncFor items(stream);
    for (;;) {
      Ref item;
      try {
        item = co_await items.next();
      } catch (const Error&) {
        if (route == Route::kRaw) map_read_error(raw_ref(raw_refs, 2));
        throw;
      }
      if (route == Route::kRaw) {
        done = [&] {  // true once "[DONE]" ended the stream: nothing after it is read
          RawTargets targets{f.globals(), raw_ref(raw_refs, 1), raw_ref(raw_refs, 2), fragments,
                             finished_reason};
          if (item) return chat->take(targets, item);
          chat->finish(targets);
          return false;
        }();
        if (done || !item) break;
      } else if (!item) {
        break;
      } else if (route == Route::kTyped) {
        take_typed_chunk(f.globals(), item, fragments, finished_reason);
      } else {
        take_dict_chunk(f.globals(), item, fragments, finished_reason);
      }
    }
  } catch (...) {
    if (route != Route::kRaw) throw;
    set_error_from_current_exception();  // a failed C++ allocation, too, releases the response
    failed = true;
    stream = fetch_exception();
  }
  if (route == Route::kRaw) {
    // From here on `stream` holds the failure that ended the reading, if any.
    if (!failed) stream = Ref();
    // A closed coroutine cannot wait, and an interrupt (KeyboardInterrupt,
    // SystemExit) must reach the loop at once: the body's generators are then
    // left to the loop's finalizer, as the typed stream's are.
    if (failed && !releases_response(stream)) {
      restore_exception(std::move(stream));
      raise();
    }
    for (int step = 0; step < 2; ++step) {
      Ref awaitable = raw_exit_step(step, done && !failed, raw_refs, stream.get());
      if (!awaitable) continue;
      Ref result;
      try {
        result = co_await await(std::move(awaitable));
      } catch (const Error&) {
        if (step == 1) throw;
        Ref drain_failure = fetch_exception();
        if (!releases_response(drain_failure)) {
          restore_exception(std::move(drain_failure));
          throw;
        }
        failed = true;  // the drain failed: the manager hears of it
        stream = std::move(drain_failure);
        continue;
      }
      if (step == 1 && failed && !truthy(result)) {
        restore_exception(std::move(stream));
        raise();
      }
    }
  }
  co_return [&] {
    // full_reply_content = "".join(m.get("content", "") for m in total_messages)
    Ref texts = list();
    if (route == Route::kDicts) {
      Ref deltas = iterate(fragments);
      while (Ref delta = next(deltas)) append(texts, get(delta, "content"_n, ""_n));
    } else {
      texts = Ref::borrow(fragments);
    }
    Ref full_reply_content = join(""_n, texts);
    Ref input_cost = price(model_setting, "in"_n, encoding, built_message);
    Ref output_cost = price(model_setting, "out"_n, encoding, full_reply_content);
    Ref cost = add(input_cost, output_cost);
    Ref status = dict({{"finished_reason"_n, finished_reason}, {"cost"_n, cost}});
    return tuple({full_reply_content, status});
  }();
}

constexpr const char* kAnswerDoc =
    "Answer the question with given parameters\n"
    "\n"
    "        Args:\n"
    "            profile: System Roles\n"
    "            prompt: message to be sent\n"
    "            context: chat context\n"
    "            **kwargs: other parameters\n"
    "        ";

}  // namespace

// One typed chunk of the current client's stream, by take_chunk's rules: a
// delta whose content the service sent, null included, is a content chunk
// (the model's set fields tell sent from defaulted); its text is kept.
void take_typed_chunk(PyObject* globals, Borrowed chunk, PyObject* fragments, Ref& finished_reason) {
  Ref choices = chunk.attr("choices"_n);
  if (length(choices) == 0) return;
  Ref delta = choices[0].attr("delta"_n);
  if (contains(delta.attr("model_fields_set"_n), "content"_n)) {
    Ref fragment = delta.attr("content"_n);
    if (fragment.get() == Py_None) return;
    append(fragments, fragment);
    Ref print = load_global(globals, "print"_n);
    print_without_end(print, fragment);
  } else {
    finished_reason = chunk.attr("choices"_n)[0].attr("finish_reason"_n);
  }
}

Ref make_gpt_mindset(PyObject* globals) {
  Ref base = load_global(globals, "Mindset"_n);
  return make_class(
      globals, "GptMindset", {base},
      {
          {"model_table", model_table},
          {"_build_request",
           [&] {
             Ref fn = make_function(globals, define<build_request>("_build_request",
                                                                   {{"cls"},
                                                                    {"system", builtin::str},
                                                                    {"message", builtin::str},
                                                                    {"context", builtin::list,
                                                                     Py_None}}));
             return load_global(globals, "classmethod"_n)({fn});
           }},
          {"__init__",
           [&] {
             return make_function(
                 globals, define<init>("__init__", {{"self"},
                                                    {"model", builtin::str},
                                                    var_keyword("kwargs")}));
           }},
          {"answer", [&] { return mindset::make_answer<answer>(globals, kAnswerDoc); }},
      });
}

}  // namespace zem::actor
