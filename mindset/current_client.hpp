// The openai package from 1.0 on keeps the 0.x names (openai.ChatCompletion,
// openai.Image) only as placeholders that raise when called; where it is the
// one installed, both modules' answers go through its async client instead.
//
// One client per running event loop, shared by every answer on that loop in
// either module: made (from the environment, as the package documents) by the
// loop's first such answer and kept in an attribute of the loop itself, so it
// never outlives the loop. Its holder is registered through the loop's hook
// for new async generators (sys.get_asyncgen_hooks().firstiter), so the
// loop's shutdown_asyncgens(), which asyncio.run awaits before closing the
// loop, awaits the holder's aclose() and the client closes its connections
// while the loop can still await. A loop closed without that step goes to the
// collector with its client, as abandoned answers do.
#pragma once

#include "hostpy/runtime.hpp"

namespace zem::mindset {

// True when `o`, a 0.x name as read from the openai module, is the current
// package's removed-API placeholder; its type is read, not its __class__.
bool is_removed_api(PyObject* o);

// openai.AsyncOpenAI() of the running event loop, made on the loop's first use.
hostpy::Ref loop_client(PyObject* openai);

// The current client's keywords for `method` from a call's merged `kwargs`,
// whose first `fixed` entries are the request's own: request_timeout is the
// client's timeout, and each option `method` does not take as a keyword (by
// its signature) goes into extra_body under its own name, after the entries
// of the caller's extra_body. The 0.x client sent every option as a field.
hostpy::Ref client_options(hostpy::Borrowed method, hostpy::Ref kwargs, Py_ssize_t fixed);

// Creates the holder's type; once per module that uses loop_client.
void init_current_client();

}  // namespace zem::mindset
