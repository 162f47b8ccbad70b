// One chat chunk's data read three ways, for callgrind (bench_sse_json.py):
//   loads   the host's json.loads, then the reads the answer makes on the dict
//           (the "error" check, choices[0].delta, "content" or finish_reason)
//   reader  the C++ reader, then the fragment made into a str
//   none    only the loop and the data's str (both others make it too)
// Usage: sse_json MODE EVENTS
#include <Python.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "zem_actor_openai/sse/chunk_json.hpp"

namespace {

// Chunks as the bundled server writes them: 8-character fragments, some with
// escapes and non-ASCII text, a role chunk first and a finish chunk last.
std::vector<std::string> events(long n) {
  const char* head =
      R"({"id":"chatcmpl-5e0b0d7a1c2f4e3d9a8b7c6d","object":"chat.completion.chunk",)"
      R"("created":1765765000,"model":"gpt-3.5-turbo","choices":[{"index":0,"delta":)";
  const char* tail = R"(,"logprobs":null,"finish_reason":null}]})";
  const char* fragments[] = {R"({"content":"The sea "})", R"({"content":"is calm,"})",
                             R"({"content":"\n\u00e9t\u00e9 "})", "{\"content\":\"caf\xC3\xA9 au\"}",
                             R"({"content":" \"lait\""})"};
  std::vector<std::string> out;
  out.push_back(std::string(head) + R"({"role":"assistant","content":""})" + tail);
  for (long i = 1; i + 1 < n; ++i) out.push_back(std::string(head) + fragments[i % 5] + tail);
  out.push_back(std::string(head) + "{}" + R"(,"logprobs":null,"finish_reason":"stop"}]})");
  return out;
}

long sink = 0;

void fail() {
  PyErr_Print();
  std::exit(1);
}

PyObject* item(PyObject* d, const char* key) {
  PyObject* v = PyDict_GetItemString(d, key);
  if (!v) fail();
  return v;
}

// The reads the answer makes on a decoded chunk.
void read_dict(PyObject* chunk) {
  if (PyObject* error = PyDict_GetItemString(chunk, "error"))
    if (PyObject_IsTrue(error)) fail();
  PyObject* choices = item(chunk, "choices");
  if (PyList_GET_SIZE(choices) == 0) return;
  PyObject* choice = PyList_GET_ITEM(choices, 0);
  PyObject* delta = item(choice, "delta");
  if (PyObject* content = PyDict_GetItemString(delta, "content")) {
    sink += content != Py_None;
  } else {
    sink += item(choice, "finish_reason") != Py_None;
  }
}

void read_native(const std::string& data) {
  zem::sse::ChunkReading r = zem::sse::read_chunk(data);
  if (r.kind == zem::sse::ChunkReading::kUndecided) std::abort();
  if (r.kind != zem::sse::ChunkReading::kContent || r.null) return;
  PyObject* text;
  if (r.text.escaped) {
    static std::string buffer;
    bool surrogates;
    zem::sse::unescape(r.text.raw, buffer, surrogates);
    text = PyUnicode_DecodeUTF8(buffer.data(), buffer.size(), surrogates ? "surrogatepass" : nullptr);
  } else {
    text = PyUnicode_DecodeUTF8(r.text.raw.data(), r.text.raw.size(), nullptr);
  }
  if (!text) fail();
  sink += PyUnicode_GetLength(text);
  Py_DECREF(text);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  std::string mode = argv[1];
  std::vector<std::string> data = events(std::atol(argv[2]));
  Py_InitializeEx(0);
  PyObject* json = PyImport_ImportModule("json");
  PyObject* loads = json ? PyObject_GetAttrString(json, "loads") : nullptr;
  if (!loads) fail();
  for (const std::string& d : data) {
    if (mode == "reader") {
      read_native(d);
      continue;
    }
    // The event's data as the client holds it: a str.
    PyObject* text = PyUnicode_DecodeUTF8(d.data(), d.size(), nullptr);
    if (!text) fail();
    if (mode == "loads") {
      PyObject* chunk = PyObject_CallFunctionObjArgs(loads, text, nullptr);
      if (!chunk) fail();
      read_dict(chunk);
      Py_DECREF(chunk);
    }
    Py_DECREF(text);
  }
  std::printf("%ld\n", sink);
  Py_DECREF(loads);
  Py_DECREF(json);
  return Py_FinalizeEx() < 0 ? 1 : 0;
}
