// What an event's data tells the answer, read without building it: the
// chunk's first choice's content or finish reason. The reader decides only
// where its answer is certainly the host's json.loads followed by the
// client's typed chunk; anything else (invalid JSON, an "error" key, an
// unusual shape) is handed back undecided, for the host to read in full.
#pragma once

#include <string>
#include <string_view>

namespace zem::sse {

// A JSON string's text: the raw bytes between its quotes, and whether they
// hold an escape.
struct JsonText {
  std::string_view raw;
  bool escaped = false;
};

struct ChunkReading {
  enum Kind {
    kUndecided,  // the host reads this data
    kNoChoice,   // "choices" is an empty array
    kContent,    // the first choice's delta has "content"
    kFinish,     // it has none
  } kind = kUndecided;
  bool null = false;  // kContent or kFinish: the value is null (or a finish reason absent)
  JsonText text;      // the value's text when it is a string
};

// Reads an event's data. It holds valid UTF-8.
ChunkReading read_chunk(std::string_view data) noexcept;

// A JSON string's text as the host's decoder gives it, in UTF-8; a lone
// surrogate escape (\ud800 alone) is written as its 3-byte form and
// `surrogates` set, so the host decodes it with "surrogatepass". The raw text
// must have passed read_chunk.
void unescape(std::string_view raw, std::string& out, bool& surrogates);

}  // namespace zem::sse
