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
Ref build_request(Frame& f) {
  auto [cls, system, message, context] = f.args<4>();
  Ref built_request = list({chat_message("system"_n, system)});
  Ref built_message = Ref::borrow(system);
  Ref dialogs = iterate(truthy(context) ? Ref::borrow(context) : list());
  while (Ref dialog = next(dialogs)) {
    append(built_request, chat_message("user"_n, getitem(dialog, "user"_n)));
    append(built_request, chat_message("assistant"_n, getitem(dialog, "assistant"_n)));
    // Joined left to right, each value read again, as the host's `+` chain does.
    built_message = add(built_message, "\n"_n);
    built_message = add(built_message, getitem(dialog, "user"_n));
    built_message = add(built_message, "\n"_n);
    built_message = add(built_message, getitem(dialog, "assistant"_n));
  }
  append(built_request, chat_message("user"_n, message));
  built_message = add(built_message, "\n"_n);
  built_message = add(built_message, message);
  return tuple({built_request, built_message});
}

// __init__(self, model, **kwargs)
Ref init(Frame& f) {
  auto [self, model, kwargs] = f.args<3>();
  Ref base = call(f.global("super"_n), {f.defining_class(), self});
  call(getattr(base, "__init__"_n), {}, dict_copy(kwargs));
  setattr(self, "model"_n, model);
  setattr(self, "extra_params"_n, kwargs);
  return none();
}

// len(encoding.encode(text)). Text that holds a special token's text (such as
// "<|endoftext|>") is refused by the plain call and then counted as ordinary text.
Py_ssize_t token_count(PyObject* encoding, PyObject* text) {
  Ref tokens = except(
      PyExc_ValueError, [&] { return call(getattr(encoding, "encode"_n), {text}); },
      [&] {
        Ref nothing_special = tuple({});
        Ref kwargs = dict({{"disallowed_special"_n, nothing_special}});
        return call(getattr(encoding, "encode"_n), {text}, kwargs);
      });
  return length(tokens);
}

// The price of a text: row[price_key] * token count / 1000, in that order.
Ref price(PyObject* model_setting, PyObject* price_key, PyObject* encoding, PyObject* text) {
  Ref unit_price = getitem(model_setting, price_key);
  Ref count = integer(token_count(encoding, text));
  Ref thousand = integer(1000);
  return true_divide(multiply(unit_price, count), thousand);
}

// The steps of answer that never suspend are plain functions, so their
// working values live on the stack, not in every suspended answer's frame.

// self._build_request(system=profile, message=prompt, context=context)
Ref build_request_of(PyObject* self, PyObject* profile, PyObject* prompt, PyObject* context) {
  Ref build_kwargs = dict({{"system"_n, profile}, {"message"_n, prompt}, {"context"_n, context}});
  return call(getattr(self, "_build_request"_n), {}, build_kwargs);
}

// openai.ChatCompletion.acreate(model=..., messages=..., stream=True, **self.extra_params)
Ref request_stream(PyObject* chat_completion, PyObject* self, Ref built_request) {
  Ref acreate = getattr(chat_completion, "acreate"_n);
  Ref model = getattr(self, "model"_n);
  Ref request = dict({{"model"_n, model}, {"messages"_n, built_request}, {"stream"_n, Py_True}});
  merge_call_kwargs(request, getattr(self, "extra_params"_n), acreate);
  return call(acreate, {}, request);
}

// The same request through the current openai package's async client of the
// running loop: client.chat.completions.create(model=..., messages=...,
// stream=True, **self.extra_params). Where the client decodes its events with
// the package's own decoder, the request goes through its raw-response
// interface (with_streaming_response): `raw_refs` is set to the pair
// (context manager, client), `chat` to the reader, and the awaitable given is
// the manager's __aenter__(). Otherwise it is the typed stream's, its chunks
// read by take_typed_chunk.
Ref request_through_client(PyObject* openai, PyObject* self, Ref built_request, Ref& raw_refs,
                           std::unique_ptr<RawChat>& chat) {
  Ref client = mindset::loop_client(openai);
  Ref completions = getattr(getattr(client, "chat"_n), "completions"_n);
  Ref create = getattr(completions, "create"_n);
  Ref model = getattr(self, "model"_n);
  Ref request = dict({{"model"_n, model}, {"messages"_n, built_request}, {"stream"_n, Py_True}});
  // Errors in the options name the operation the user knows, whichever interface sends it.
  merge_call_kwargs(request, getattr(self, "extra_params"_n), create);
  RawPlan plan = raw_plan(client);
  if (!plan.usable) return call(create, {}, request);
  // Everything that can fail without the host's help first: no request
  // object is made that would not be awaited.
  std::unique_ptr<RawChat> reader(new RawChat(plan.framing));
  Ref streaming = getattr(completions, "with_streaming_response"_n);
  Ref manager = call(getattr(streaming, "create"_n), {}, request);
  Ref refs = tuple({manager, client});
  Ref enter = call(getattr(manager, "__aenter__"_n));
  raw_refs = std::move(refs);
  chat = std::move(reader);
  return enter;
}

// (self.model_table[self.model], tiktoken.encoding_for_model(self.model)):
// obtained before the request, so a model that cannot be priced costs nothing.
Ref pricing_for(const Frame& f, PyObject* self) {
  // One statement per step: C++ leaves the order of argument evaluation open,
  // and the host reads the container before the key, the callee before its argument.
  Ref model_table = getattr(self, "model_table"_n);
  Ref model_setting = getitem(model_table, getattr(self, "model"_n));
  Ref encoding_for_model = getattr(f.global("tiktoken"_n), "encoding_for_model"_n);
  Ref encoding = call(encoding_for_model, {getattr(self, "model"_n)});
  return tuple({model_setting, encoding});
}

// One chunk of the stream: a fragment is kept and echoed as it arrives; a
// chunk without one carries the finish reason.
void take_chunk(const Frame& f, PyObject* chunk, PyObject* total_messages, Ref& finished_reason) {
  Ref choices = getitem(chunk, "choices"_n);
  // No choice at all: hosted deployments' filter results, or the closing usage chunk.
  // `isinstance(choices, list) and not choices`: a subclass's own truth decides.
  if (PyList_CheckExact(choices.get())) {
    if (PyList_Size(choices) == 0) return;
  } else if (check(PyObject_IsInstance(choices, reinterpret_cast<PyObject*>(&PyList_Type))) &&
             !truthy(choices)) {
    return;
  }
  Ref chunk_message = getitem(at(choices, 0), "delta"_n);
  if (contains(chunk_message, "content"_n)) {
    Ref fragment = getitem(chunk_message, "content"_n);
    if (fragment.get() == Py_None) return;  // a tool-call delta: no text
    append(total_messages, chunk_message);
    Ref print = f.global("print"_n);
    print_without_end(print, fragment);
  } else {
    finished_reason = getitem(at(getitem(chunk, "choices"_n), 0), "finish_reason"_n);
  }
}

// The answer pair for the reply, priced from its token counts.
Ref price_reply(PyObject* pricing, PyObject* built_message, PyObject* full_reply_content,
                PyObject* finished_reason) {
  Ref model_setting, encoding;
  unpack(pricing, model_setting, encoding);
  Ref input_cost = price(model_setting, "in"_n, encoding, built_message);
  Ref output_cost = price(model_setting, "out"_n, encoding, full_reply_content);
  Ref cost = add(input_cost, output_cost);
  Ref status = dict({{"finished_reason"_n, finished_reason}, {"cost"_n, cost}});
  return tuple({full_reply_content, status});
}

// The reply joined once, after the stream, and priced.
Ref priced_reply(PyObject* pricing, PyObject* built_message, PyObject* total_messages,
                 PyObject* finished_reason) {
  Ref fragments = list();
  Ref messages = iterate(total_messages);
  while (Ref message = next(messages)) append(fragments, get(message, "content"_n, ""_n));
  Ref full_reply_content = join(""_n, fragments);
  return price_reply(pricing, built_message, full_reply_content, finished_reason);
}

// How the stream is read: the 0.x package's dict chunks, the current
// client's typed chunks, or its raw response's events.
enum class Route { kDicts, kTyped, kRaw };

// answer's steps up to the request: the pricing, the built message and the
// reply's list are filled in, and the request's awaitable given. The request
// itself is handed over, so a suspended answer keeps only what it still needs.
// Where openai.ChatCompletion is the current package's placeholder, the request
// goes through its client.
HostAwaiter request_reply(Frame& f, Ref& pricing, Ref& built_message, Ref& total_messages,
                          Route& route, Ref& raw_refs, std::unique_ptr<RawChat>& chat) {
  auto [self, profile, prompt, context, kwargs] = f.args<5>();
  pricing = pricing_for(f, self);
  Ref built_request;
  unpack(build_request_of(self, profile, prompt, context), built_request, built_message);
  total_messages = list();
  Ref openai = f.global("openai"_n);
  Ref chat_completion = getattr(openai, "ChatCompletion"_n);
  if (!mindset::is_removed_api(chat_completion)) {
    route = Route::kDicts;
    return await(request_stream(chat_completion, self, std::move(built_request)));
  }
  Ref awaitable = request_through_client(openai, self, std::move(built_request), raw_refs, chat);
  route = chat ? Route::kRaw : Route::kTyped;
  return await(std::move(awaitable));
}

// The raw route's pair (manager, client), then (manager, client, response).
PyObject* raw_ref(PyObject* raw_refs, Py_ssize_t i) { return PyTuple_GetItem(raw_refs, i); }

// The raw route once its response is there: the response joins the pair and
// the body's byte iterator (response.http_response.aiter_bytes()) is given.
Ref open_body(Ref& raw_refs, PyObject* response) {
  Ref http_response = getattr(response, "http_response"_n);
  raw_refs = tuple({raw_ref(raw_refs, 0), raw_ref(raw_refs, 1), http_response});
  return call(getattr(http_response, "aiter_bytes"_n));
}

// One step of the stream: a chunk of the dict or typed routes, or a read of
// the raw route's body (null at its end). False once the stream is over.
bool take_item(const Frame& f, Route route, PyObject* item, PyObject* raw_refs, RawChat* chat,
               PyObject* total_messages, Ref& finished_reason) {
  if (route == Route::kRaw) {
    RawTargets targets{f, raw_ref(raw_refs, 1), raw_ref(raw_refs, 2), total_messages,
                       finished_reason};
    if (item == nullptr) {
      chat->finish(targets);
      return false;
    }
    return !chat->take(targets, item);
  }
  if (item == nullptr) return false;
  if (route == Route::kTyped) {
    take_typed_chunk(f, item, total_messages, finished_reason);  // total_messages: texts
  } else {
    take_chunk(f, item, total_messages, finished_reason);
  }
  return true;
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
Async answer(Frame& f) {
  if (Ref pair = mindset::need_help(f, f[0])) co_return pair;
  Local pricing, built_message, total_messages;
  Local finished_reason = Ref::borrow(""_n);
  Route route = Route::kDicts;
  // The raw route's state; its reader on the heap, so the frame of every
  // suspended answer grows by a pointer only.
  Local raw_refs;
  std::unique_ptr<RawChat> chat;
  Local streamed_result =
      co_await request_reply(f, pricing, built_message, total_messages, route, raw_refs, chat);
  bool done = false, failed = false;
  try {
    // async with manager as response: whatever ends the reading, the
    // response is released below, but for the coroutine's close.
    if (route == Route::kRaw) streamed_result = open_body(raw_refs, streamed_result);
    AsyncFor items(streamed_result);
    for (;;) {
      Ref item;
      try {
        item = co_await items.next();
      } catch (const Error&) {
        if (route == Route::kRaw) map_read_error(raw_ref(raw_refs, 2));
        throw;
      }
      if (!take_item(f, route, item, raw_refs, chat.get(), total_messages, finished_reason)) {
        done = item != nullptr;
        break;
      }
    }
  } catch (...) {
    if (route != Route::kRaw) throw;
    set_error_from_current_exception();  // a failed C++ allocation, too, releases the response
    failed = true;
    streamed_result = fetch_exception();
  }
  if (route == Route::kRaw) {
    // From here on streamed_result holds the failure that ended the reading, if any.
    if (!failed) streamed_result = Ref();
    // A closed coroutine cannot wait, and an interrupt (KeyboardInterrupt,
    // SystemExit) must reach the loop at once: the body's generators are then
    // left to the loop's finalizer, as the typed stream's are.
    if (failed && !releases_response(streamed_result)) {
      restore_exception(std::move(streamed_result));
      raise();
    }
    for (int step = 0; step < 2; ++step) {
      Ref awaitable = raw_exit_step(step, done && !failed, raw_refs, streamed_result.get());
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
        streamed_result = std::move(drain_failure);
        continue;
      }
      if (step == 1 && failed && !truthy(result)) {
        restore_exception(std::move(streamed_result));
        raise();
      }
    }
  }
  if (route == Route::kDicts)
    co_return priced_reply(pricing, built_message, total_messages, finished_reason);
  Ref full_reply_content = join(""_n, total_messages);
  co_return price_reply(pricing, built_message, full_reply_content, finished_reason);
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
void take_typed_chunk(const Frame& f, PyObject* chunk, PyObject* fragments, Ref& finished_reason) {
  Ref choices = getattr(chunk, "choices"_n);
  if (length(choices) == 0) return;
  Ref delta = getattr(at(choices, 0), "delta"_n);
  if (contains(getattr(delta, "model_fields_set"_n), "content"_n)) {
    Ref fragment = getattr(delta, "content"_n);
    if (fragment.get() == Py_None) return;
    append(fragments, fragment);
    Ref print = f.global("print"_n);
    print_without_end(print, fragment);
  } else {
    finished_reason = getattr(at(getattr(chunk, "choices"_n), 0), "finish_reason"_n);
  }
}

Ref make_gpt_mindset(PyObject* globals) {
  auto* str_type = reinterpret_cast<PyObject*>(&PyUnicode_Type);
  auto* list_type = reinterpret_cast<PyObject*>(&PyList_Type);
  Ref base = load_global(globals, "Mindset"_n);
  return make_class(
      globals, "GptMindset", {base},
      {
          {"model_table", model_table},
          {"_build_request",
           [&] {
             Ref fn = make_function(globals, {.name = "_build_request",
                                              .params = {{"cls"},
                                                         {"system", str_type},
                                                         {"message", str_type},
                                                         {"context", list_type, Py_None}},
                                              .sync = build_request});
             return call(load_global(globals, "classmethod"_n), {fn});
           }},
          {"__init__",
           [&] {
             return make_function(globals,
                                  {.name = "__init__",
                                   .params = {{"self"}, {"model", str_type}, var_keyword("kwargs")},
                                   .sync = init});
           }},
          {"answer", [&] { return mindset::make_answer(globals, answer, kAnswerDoc); }},
      });
}

}  // namespace zem::actor
