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

// How the stream is read: the 0.x package's dict chunks, the current
// client's typed chunks, or its raw response's events.
enum class Route { kDicts, kTyped, kRaw };

// The current client's request: its awaitable, and on the raw route the
// response's part, whose manager's __aenter__() the awaitable is.
struct ClientRequest {
  Ref awaitable;
  std::unique_ptr<RawResponse> raw;
};

// client.chat.completions.create(model=..., messages=..., stream=True,
// **self.extra_params) on the running loop's client. Where the client decodes
// its events with the package's own decoder, the request goes through its
// raw-response interface (with_streaming_response).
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
  if (!plan.usable) return {call(create, {}, request), nullptr};
  // Everything that can fail without the host's help first: no request
  // object is made that would not be awaited.
  std::unique_ptr<RawResponse> raw(new RawResponse(client, plan.framing));
  Ref manager = completions.attr("with_streaming_response"_n).attr("create"_n)({spread(request)});
  Ref enter = raw->enter(manager);
  return {std::move(enter), std::move(raw)};
}

// The request's awaitable: openai.ChatCompletion.acreate(model=...,
// messages=..., stream=True, **self.extra_params) on the 0.x package, else
// the current client's.
Ref request(Borrowed openai, Borrowed self, Borrowed built_request, Route& route,
            std::unique_ptr<RawResponse>& raw) {
  Ref chat_completion = openai.attr("ChatCompletion"_n);
  if (!mindset::is_removed_api(chat_completion)) {
    log_route("0.x");
    return chat_completion.attr("acreate"_n)({kw("model"_n, self.attr("model"_n)),
                                              kw("messages"_n, built_request),
                                              kw("stream"_n, Py_True),
                                              spread(self.attr("extra_params"_n))});
  }
  ClientRequest request = client_request(openai, self, built_request);
  raw = std::move(request.raw);
  route = raw ? Route::kRaw : Route::kTyped;
  return std::move(request.awaitable);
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
  // Steps that do not suspend run in lambdas (the body rule, hostpy/local.hpp):
  // the bound arguments stay off every suspended answer's frame too.
  if (Ref pair = mindset::need_help(f, f[0])) co_return pair;
  Local model_setting, encoding, built_message;
  Reply reply;
  Route route = Route::kDicts;
  std::unique_ptr<RawResponse> raw;  // the raw route's response
  // The request's awaitable, then what it gives, then on the raw route the body.
  Local stream = [&] {
    auto [self, profile, prompt, context, kwargs] = f.args();
    Ref built_request;
    unpack(self.attr("_build_request"_n)(
               {kw("system"_n, profile), kw("message"_n, prompt), kw("context"_n, context)}),
           built_request, built_message);
    // self.model_table[self.model], tiktoken.encoding_for_model(self.model)
    model_setting = self.attr("model_table"_n)[self.attr("model"_n)];
    encoding = f.global("tiktoken"_n).attr("encoding_for_model"_n)({self.attr("model"_n)});
    return request(f.global("openai"_n), self, built_request, route, raw);
  }();
  stream = co_await await(std::move(stream));
  // On the raw route, `async with manager as response`: whatever ends the
  // reading is kept for the response's release below.
  try {
    if (raw) stream = Ref::borrow(raw->open(stream));
    if (raw && raw->wire()) {  // the body read from the connection
      for (bool end = raw->wire_begin(f.globals(), reply); !end;) {
        Ref data;
        try {
          data = raw->wire_read();
          while (!raw->wire_ready()) data = raw->wire_read(co_await await(std::move(data)));
        } catch (const Error&) {
          raw->read_failed();
          throw;
        }
        end = raw->wire_take(f.globals(), reply, data);
      }
    } else {
      AsyncFor items(stream);
      for (;;) {
        Ref item;
        try {
          item = co_await items.next();
        } catch (const Error&) {
          if (raw) raw->read_failed();
          throw;
        }
        if (!item) {
          if (raw) raw->finish(f.globals(), reply);
          break;
        }
        if (route == Route::kDicts) {
          reply.take_dict(f.globals(), item);
        } else if (route == Route::kTyped) {
          reply.take_typed(f.globals(), item);
        } else if (raw->take(f.globals(), reply, item)) {
          break;  // "[DONE]": nothing after it is read
        }
      }
    }
  } catch (...) {
    if (!raw) throw;
    raw->fail();
  }
  if (raw) {  // the release: the drain after "[DONE]", then __aexit__
    while (Ref read = raw->drain_read()) {
      Ref data;
      try {
        data = std::move(read);
        while (!raw->wire_ready()) data = raw->wire_read(co_await await(std::move(data)));
      } catch (const Error&) {
        raw->drain_failed();
        break;
      }
      raw->drain_take(data);
    }
    if (Ref drain = raw->drain()) {
      try {
        co_await await(std::move(drain));
      } catch (const Error&) {
        raw->fail();
      }
    }
    co_await raw->exit();
  }
  co_return [&] {
    // full_reply_content = "".join(m.get("content", "") for m in total_messages)
    Ref full_reply_content = reply.join();
    Ref input_cost = price(model_setting, "in"_n, encoding, built_message);
    Ref output_cost = price(model_setting, "out"_n, encoding, full_reply_content);
    Ref cost = add(input_cost, output_cost);
    Ref status = dict({{"finished_reason"_n, reply.finished_reason()}, {"cost"_n, cost}});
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
