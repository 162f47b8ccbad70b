// The chat stream's pure layers: bytes to lines, lines to events, an event's
// data to what the answer reads. No interpreter: the expectations are the
// current openai client's, written out.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "zem_actor_openai/sse/chunk_json.hpp"
#include "zem_actor_openai/sse/sse.hpp"

namespace {

using namespace std::string_literals;
using namespace std::string_view_literals;
using zem::sse::ChunkReading;
using zem::sse::EventDecoder;
using zem::sse::Framing;
using zem::sse::LineSplitter;

using Lines = std::vector<std::string>;

// Feeds each read to a splitter of the given framing and collects every line. The sink always
// returns true, so no read is cut short, and the lines come back in the order they were handed
// over.
Lines split(Framing framing, const std::vector<std::string_view>& reads) {
  LineSplitter splitter(framing);
  Lines lines;
  auto sink = [&](std::string_view line) {
    lines.emplace_back(line);
    return true;
  };
  // The result of feed is not looked at, because this sink never asks the splitter to stop.
  for (std::string_view read : reads) splitter.feed(read, sink);
  // finish hands over whatever is still held after the last read, such as "data: tail" with no
  // line end in the "no end at the close" case. With gathered framing it can also be lines that
  // were complete but not yet handed over.
  splitter.finish(sink);
  return lines;
}

// The stream cut into reads at the given offsets.
std::vector<std::string_view> cut(std::string_view s, const std::vector<std::size_t>& at) {
  // Each offset ends one read and starts the next, so n offsets give n+1 reads. Offsets must be
  // ascending and no larger than s.size(). For example, cut("abcd", {1, 3}) gives "a", "bc", "d",
  // and a repeated offset gives an empty read.
  std::vector<std::string_view> reads;
  std::size_t from = 0;
  for (std::size_t to : at) {
    reads.push_back(s.substr(from, to - from));
    from = to;
  }
  reads.push_back(s.substr(from));
  return reads;
}

// Every way to cut s once and twice, and one byte per read.
std::vector<std::vector<std::string_view>> every_cut(std::string_view s) {
  // All pairs a <= b give three reads each, with empty reads where a or b sits at an end. A stream
  // of n bytes gives (n+1)(n+2)/2 such ways; for n = 2 that is 6, plus the one-byte-per-read way.
  std::vector<std::vector<std::string_view>> ways;
  for (std::size_t a = 0; a <= s.size(); ++a)
    for (std::size_t b = a; b <= s.size(); ++b) ways.push_back(cut(s, {a, b}));
  std::vector<std::size_t> bytes;
  // The offsets run from 0 to s.size() inclusive, so this way has an empty first read and an empty
  // last read around the single bytes.
  for (std::size_t i = 0; i <= s.size(); ++i) bytes.push_back(i);
  ways.push_back(cut(s, bytes));
  return ways;
}

// Wraps each read in brackets and writes CR and LF as \r and \n, so a failing assertion shows
// where the cuts fall against the line ends.
std::string show(const std::vector<std::string_view>& reads) {
  std::string out;
  for (std::string_view r : reads) {
    out += '[';
    for (char c : r) out += c == '\r' ? "\\r"s : c == '\n' ? "\\n"s : std::string(1, c);
    out += ']';
  }
  return out;
}

// One stream with the lines both framings must give for it; label names the case in failure
// messages.
struct LineCase {
  const char* label;
  std::string stream;
  Lines lines;
};

// Both framings give these lines however the stream is cut into reads.
TEST(Lines, EveryLineEndAndEveryCutGiveTheSameLines) {
  // "empty lines only" mixes all three ends, LF, CRLF and CR, so it gives three empty lines and no
  // text.
  const LineCase cases[] = {
      {"LF", "data: a\n\ndata: b\n\n", {"data: a", "", "data: b", ""}},
      {"CRLF", "data: a\r\n\r\ndata: b\r\n\r\n", {"data: a", "", "data: b", ""}},
      {"CR", "data: a\r\rdata: b\r\r", {"data: a", "", "data: b", ""}},
      {"mixed ends", "a\r\nb\rc\n\r\n", {"a", "b", "c", ""}},
      {"no end at the close", "data: a\n\ndata: tail", {"data: a", "", "data: tail"}},
      {"multi-byte characters", "data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\n\n",
       {"data: \xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", ""}},
      {"empty lines only", "\n\r\n\r", {"", "", ""}},
      {"nothing", "", {}},
  };
  // Each case runs under both framings and under every cut, so a difference in framing or in read
  // boundaries shows up as a changed line list.
  for (const auto& c : cases) {
    for (Framing framing : {Framing::kGathered, Framing::kIncremental}) {
      for (const auto& reads : every_cut(c.stream)) {
        ASSERT_EQ(split(framing, reads), c.lines)
            << c.label << ", framing " << static_cast<int>(framing) << ", reads " << show(reads);
      }
    }
  }
}

// The one place the framings differ: the 2.x decoder cuts after "\r\r" at
// the end of a read, so an LF opening the next read is an empty line of its own.
TEST(Lines, GatheredFramingCutsAfterTwoCarriageReturns) {
  // The first read of cut(s, {9}) is "data: a\r\r", which ends exactly on the two CRs. In the
  // whole stream, the LF after the second CR only closes that CR's line end.
  std::string s = "data: a\r\r\ndata: b\n\n";
  Lines whole = {"data: a", "", "data: b", ""};
  EXPECT_EQ(split(Framing::kGathered, {s}), whole);
  // Incremental framing remembers the CR across the cut, so the LF at the start of the second read
  // is skipped and the lines match the whole stream.
  EXPECT_EQ(split(Framing::kIncremental, cut(s, {9})), whole);
  Lines extra = {"data: a", "", "", "data: b", ""};
  // Gathered framing cuts after "\r\r", so the LF that opens the second read makes a third, empty
  // line.
  EXPECT_EQ(split(Framing::kGathered, cut(s, {9})), extra);
  // A lone CR before the cut joins the LF: nothing was cut.
  EXPECT_EQ(split(Framing::kGathered, cut("data: a\r\ndata: b\n\n", {8})),
            (Lines{"data: a", "data: b", ""}));
}

// The 2.x decoder hands lines over only when a piece is cut; the 3.x one as
// each line ends. What a consumer has seen when the connection fails differs.
TEST(Lines, WhenLinesAreHandedOver) {
  // The blank line here is "\r\n" after "data: a\n". The data never ends in "\n\n", "\r\r" or
  // "\r\n\r\n", so gathered framing has nothing to hand over by the end of the read.
  std::string s = "data: a\n\r\ndata: b\n";
  // The expected lines are what the sink has seen after feed alone, with no finish call.
  for (auto [framing, seen] : {std::pair{Framing::kGathered, Lines{}},
                               std::pair{Framing::kIncremental, Lines{"data: a", "", "data: b"}}}) {
    LineSplitter splitter(framing);
    Lines lines;
    splitter.feed(s, [&](std::string_view line) {
      lines.emplace_back(line);
      return true;
    });
    EXPECT_EQ(lines, seen) << static_cast<int>(framing);
  }
}

// The sink returns false on "stop", so feed returns false. Neither the empty line after "stop" nor
// "never" reaches the sink, under either framing.
TEST(Lines, StoppingLeavesTheRestUnread) {
  for (Framing framing : {Framing::kGathered, Framing::kIncremental}) {
    LineSplitter splitter(framing);
    Lines lines;
    auto sink = [&](std::string_view line) {
      lines.emplace_back(line);
      return line != "stop";
    };
    EXPECT_FALSE(splitter.feed("a\n\nstop\n\nnever\n\n", sink));
    EXPECT_EQ(lines, (Lines{"a", "", "stop"}));
  }
}

// The client's two line decoders, written out as their Python reads, one read at a time.
Lines python_splitlines(std::string_view s, bool keepends) {
  // Splits at CR, LF and CRLF only, which are the line boundaries Python's bytes.splitlines uses.
  // A final line end gives no empty last line, and an empty string gives no lines. With keepends,
  // each piece keeps its end bytes.
  Lines out;
  std::size_t start = 0;
  while (start < s.size()) {
    std::size_t end = start;
    while (end < s.size() && s[end] != '\r' && s[end] != '\n') ++end;
    // next is the first byte after the line end, or the end of s when the last line has no end.
    std::size_t next = end == s.size() ? end : end + 1;
    // A CR and an LF count as one end only when both are in this string. A CR that ends a read and
    // an LF that opens the next one are split separately.
    if (end < s.size() && s[end] == '\r' && next < s.size() && s[next] == '\n') ++next;
    out.emplace_back(s.substr(start, (keepends ? next : end) - start));
    start = next;
  }
  return out;
}

// data gathers the pieces of the reads. Whenever it ends in a blank line, all of it is split and
// handed over at once and it is emptied. For example, the read "a\n\nb" hands over "a" and ""
// after its second piece and keeps "b".
struct GatheredModel {  // 2.x: _aiter_chunks, then chunk.splitlines()
  std::string data;
  Lines feed(std::string_view read) {
    Lines lines;
    for (const std::string& piece : python_splitlines(read, true)) {
      data += piece;
      auto ends = [&](std::string_view tail) {
        return data.size() >= tail.size() && data.compare(data.size() - tail.size(), tail.size(), tail) == 0;
      };
      if (ends("\r\r") || ends("\n\n") || ends("\r\n\r\n")) {
        for (const std::string& l : python_splitlines(data, false)) lines.push_back(l);
        data.clear();
      }
    }
    return lines;
  }
  // What is left when the stream closes is split without line ends. This is how a last line with
  // no end is still given.
  Lines finish() { return data.empty() ? Lines{} : python_splitlines(data, false); }
};

// buffer holds the text of a line not yet ended, across reads. skip_lf is set after a CR so that
// an LF directly after it counts as part of the same line end, even when it opens the next read.
struct IncrementalModel {  // 3.x: _SSELineDecoder
  std::string buffer;
  bool skip_lf = false;
  Lines feed(std::string_view chunk) {
    Lines lines;
    std::size_t start = 0;
    for (std::size_t end = 0; end < chunk.size(); ++end) {
      if (chunk[end] != '\r' && chunk[end] != '\n') continue;
      // end == start means nothing has come between the CR and this LF in this read. The LF is
      // then swallowed instead of ending an empty line.
      if (skip_lf && end == start && chunk[end] == '\n') {
        skip_lf = false;
        start = end + 1;
        continue;
      }
      skip_lf = false;
      // Text already held from earlier reads is joined to this read's part of the line before the
      // line is handed over.
      buffer.append(chunk.substr(start, end - start));
      lines.push_back(buffer);
      buffer.clear();
      // Only a CR sets skip_lf. An LF that ends a line leaves it cleared, so a following LF is a
      // line of its own.
      skip_lf = chunk[end] == '\r';
      start = end + 1;
    }
    // Text left after the last line end starts a new unfinished line. Text after a CR also means a
    // later LF is no longer next to that CR, so skip_lf is cleared.
    if (start < chunk.size()) {
      skip_lf = false;
      buffer.append(chunk.substr(start));
    }
    return lines;
  }
  // finish gives the held text as one last line, or nothing when no text is held.
  Lines finish() { return buffer.empty() ? Lines{} : Lines{buffer}; }
};

// Random streams of line ends, text, a two-byte character and every other
// character Python calls whitespace or a line boundary (the separators \x1c to
// \x1f, \v, \f, NEL, NBSP, the line and paragraph separators), cut at random:
// the same lines as the client's decoders, which split bytes at CR and LF only,
// handed over at the same reads.
TEST(Lines, AsTheClientsDecodersOnRandomStreams) {
  // The lone halves of a two-byte character let a multi-byte character be split or left incomplete
  // across reads. The splitters must still cut at CR and LF bytes alone.
  const std::string_view alphabet[] = {
      "a",  ":",    "\r",   "\n",   "\xC3", "\xA9",       "\xC3\xA9",    "\x1c",        "\x1d",
      "\x1e", "\x1f", "\v",   "\f",   " ",    "\t",        "\xC2\x85",    "\xC2\xA0",    "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE3\x80\x80"};
  constexpr std::size_t letters = sizeof alphabet / sizeof alphabet[0];
  std::uint32_t seed = 12345;
  // A fixed seed makes every run draw the same streams and cuts. Each draw is a value from 0 to
  // 32767.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  for (int round = 0; round < 40000; ++round) {
    std::string s;
    // Each stream has up to 23 letters, and some of them are several bytes long.
    for (std::size_t n = next() % 24; n > 0; --n) s += alphabet[next() % letters];
    std::vector<std::size_t> at;
    // Up to four offsets, each from 0 to s.size(). They are sorted because cut needs ascending
    // offsets, and a repeated offset yields an empty read.
    for (std::size_t n = next() % 5; n > 0; --n) at.push_back(next() % (s.size() + 1));
    std::sort(at.begin(), at.end());
    auto reads = cut(s, at);
    for (Framing framing : {Framing::kGathered, Framing::kIncremental}) {
      GatheredModel gathered;
      IncrementalModel incremental;
      LineSplitter splitter(framing);
      for (std::string_view read : reads) {
        Lines got;
        splitter.feed(read, [&](std::string_view l) {
          got.emplace_back(l);
          return true;
        });
        // Lines are compared after every read, not only at the end, so when lines are handed over
        // must match as well as which lines.
        Lines want = framing == Framing::kGathered ? gathered.feed(read) : incremental.feed(read);
        ASSERT_EQ(got, want) << "framing " << static_cast<int>(framing) << ", reads " << show(reads);
      }
      Lines got;
      splitter.finish([&](std::string_view l) {
        got.emplace_back(l);
        return true;
      });
      // The lines still held at the close must also match the model's finish.
      ASSERT_EQ(got, framing == Framing::kGathered ? gathered.finish() : incremental.finish())
          << "at the end, framing " << static_cast<int>(framing) << ", reads " << show(reads);
    }
  }
}

// Defaulted equality and the stream operator below let ASSERT_EQ compare lists of events and print
// them when they differ.
struct Dispatched {
  std::string event, data;
  bool operator==(const Dispatched&) const = default;
};
using Events = std::vector<Dispatched>;

std::ostream& operator<<(std::ostream& os, const Dispatched& e) {
  return os << "{event=" << e.event << ", data=" << e.data << "}";
}

// Lines through the event decoder; a retry value counts when it is an int.
Events decode(const Lines& lines) {
  EventDecoder decoder;
  Events events;
  for (const std::string& line : lines) {
    // The event name and data are copied into strings, so the events can be compared by value
    // after later lines are decoded.
    if (decoder.line(line)) {
      events.push_back({std::string(decoder.event().event), std::string(decoder.event().data)});
    } else if (decoder.field() == EventDecoder::Field::kRetry &&
               zem::sse::python_int_text(decoder.field_value()) == zem::sse::IntText::kInt) {
      // In the cases below, an applied retry makes the next empty line dispatch an empty event:
      // "retry: 1_000" then "" gives {"", ""}.
      decoder.set_retry();
    }
  }
  return events;
}

TEST(Events, FieldsAsTheClientReadsThem) {
  struct Case {
    const char* label;
    Lines lines;
    Events events;
  };
  // Once an id is set, every empty line dispatches, even with no data, and "id:" clears it again.
  // Field names must match exactly, so neither "Data" nor "data " with a space counts as data.
  const Case cases[] = {
      {"one data line", {"data: {}", ""}, {{"", "{}"}}},
      {"multi-line data joined with LF", {"data: a", "data:b", "data:  c", ""}, {{"", "a\nb\n c"}}},
      {"comments and unknown fields ignored", {": ping", "data: a", "foo: bar", ":", ""}, {{"", "a"}}},
      {"a field without a colon", {"data", ""}, {{"", ""}}},
      {"empty line with nothing pending", {"", "", "data: a", "", ""}, {{"", "a"}}},
      {"event name kept with the event, then reset", {"event: x", "data: a", "", "data: b", ""},
       {{"x", "a"}, {"", "b"}}},
      {"an event name alone dispatches", {"event: x", ""}, {{"x", ""}}},
      {"an empty event name is none", {"event:", ""}, {}},
      {"the last id is kept, so every empty line dispatches", {"id: 7", "data: a", "", ""},
       {{"", "a"}, {"", ""}}},
      {"an empty id clears it", {"id: 7", "data: a", "", "id:", "", ""}, {{"", "a"}}},
      {"an id holding NUL is ignored", {"id: 7\0"s, "", ""}, {}},
      {"a retry that parses dispatches", {"retry: 1_000", ""}, {{"", ""}}},
      {"a retry that does not is ignored", {"retry: soon", "retry: 1__0", ""}, {}},
      {"a colon in the value stays", {"data: a:b", ""}, {{"", "a:b"}}},
      {"field names are exact", {"Data: a", "data : b", "data: c", ""}, {{"", "c"}}},
  };
  for (const auto& c : cases) EXPECT_EQ(decode(c.lines), c.events) << c.label;
}

// ASCII whitespace around the number is stripped. One sign is allowed, leading zeros are allowed,
// and underscores only between digits. Non-ASCII digits or non-ASCII whitespace give kAsk and not
// an answer.
TEST(Events, RetryTextAsPythonIntReadsIt) {
  using zem::sse::IntText;
  struct Case {
    std::string_view text;
    IntText expected;
  } cases[] = {
      {"5", IntText::kInt},         {" -5\t", IntText::kInt},      {"+0_0", IntText::kInt},
      {"007", IntText::kInt},       {"\v1\f\r\n", IntText::kInt},  {"", IntText::kNotInt},
      // str.isspace() holds for the separators, but int() strips only the ASCII
      // whitespace of Py_ISSPACE around ASCII text.
      {"\x1c" "1", IntText::kNotInt}, {"1\x1f", IntText::kNotInt}, {"5 \x1e", IntText::kNotInt},
      {"1\x7f", IntText::kNotInt},  {"1\0"sv, IntText::kNotInt},      {"- 1", IntText::kNotInt},
      {"-", IntText::kNotInt},      {"_1", IntText::kNotInt},      {"1_", IntText::kNotInt},
      {"1 2", IntText::kNotInt},    {"0x10", IntText::kNotInt},    {"1.0", IntText::kNotInt},
      {"\xd9\xa3", IntText::kAsk},  // ARABIC-INDIC DIGIT THREE: the host's call
      {"1\xc2\x85", IntText::kAsk}, // NEXT LINE, which int() strips: the host's call too
  };
  // Each text is printed when its reading differs.
  for (const auto& c : cases) EXPECT_EQ(zem::sse::python_int_text(c.text), c.expected) << c.text;
}

// Whole streams, every cut, both framings: the same events.
TEST(Events, EveryCutGivesTheSameEvents) {
  // "closed mid-event" ends with "data: b" and no blank line. finish hands that line over, but it
  // never dispatches, so only {"", "a"} is expected.
  struct Case {
    const char* label;
    std::string stream;
    Events events;
  };
  const Case cases[] = {
      {"LF", "data: {\"a\":1}\n\n: keep-alive\n\ndata: [DONE]\n\n",
       {{"", "{\"a\":1}"}, {"", "[DONE]"}}},
      {"CRLF with a multi-line event", "event: e\r\ndata: 1\r\ndata: 2\r\n\r\ndata: \xE2\x82\xAC\r\n\r\n",
       {{"e", "1\n2"}, {"", "\xE2\x82\xAC"}}},
      {"closed mid-event", "data: a\n\ndata: b", {{"", "a"}}},
  };
  for (const auto& c : cases) {
    for (Framing framing : {Framing::kGathered, Framing::kIncremental}) {
      for (const auto& reads : every_cut(c.stream)) {
        ASSERT_EQ(decode(split(framing, reads)), c.events) << c.label << " " << show(reads);
      }
    }
  }
}

// Overlong forms, surrogates, values above U+10FFFF, sequences cut short and stray or wrong
// continuation bytes are rejected. An embedded NUL is valid.
TEST(Utf8, StrictAsTheHostsDecoder) {
  struct Case {
    std::string bytes;
    bool valid;
  } cases[] = {
      {"plain ascii text, long enough for the fast path", true},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF", true},
      {"\xC0\x80", false},           // overlong NUL
      {"\xE0\x80\xAF", false},       // overlong
      {"\xED\xA0\x80", false},       // a surrogate
      {"\xF4\x90\x80\x80", false},   // above U+10FFFF
      {"abcdefgh\xE2\x82", false},   // cut short
      {"\x80", false},               // a lone continuation byte
      {"\xF0\x9F\x98\x41", false},   // a bad continuation
      {"\xFF", false},
      {"\0"s, true},
  };
  for (const auto& c : cases) EXPECT_EQ(zem::sse::valid_utf8(c.bytes), c.valid) << c.bytes;
}

// The expected reading. null tells a JSON null apart from a string, and text is compared after
// unescaping. surrogates is expected when a lone surrogate escape was written out as its
// three-byte form.
struct Reading {
  ChunkReading::Kind kind;
  bool null = false;
  std::string text;  // unescaped
  bool surrogates = false;
};

TEST(ChunkJson, ReadsTheFirstChoiceOrLeavesItToTheHost) {
  using K = ChunkReading;
  struct Case {
    const char* label;
    std::string data;
    Reading expected;
  };
  // Only the kind is checked for the undecided cases, so the other fields keep their defaults.
  const auto undecided = Reading{K::kUndecided};
  const Case cases[] = {
      {"content", R"({"id":"x","choices":[{"index":0,"delta":{"content":"Hi"},"finish_reason":null}]})",
       {K::kContent, false, "Hi"}},
      {"null content", R"({"choices":[{"delta":{"content":null,"role":"assistant"}}]})",
       {K::kContent, true}},
      {"finish reason", R"({"choices":[{"delta":{},"finish_reason":"stop"}]})",
       {K::kFinish, false, "stop"}},
      {"null finish reason", R"({"choices":[{"delta":{"role":"assistant"},"finish_reason":null}]})",
       {K::kFinish, true}},
      {"no finish reason: the model's default", R"({"choices":[{"delta":{}}]})",
       {K::kFinish, true}},
      {"content wins over a finish reason", R"({"choices":[{"delta":{"content":""},"finish_reason":"stop"}]})",
       {K::kContent, false, ""}},
      {"empty choices (a usage chunk)", R"({"choices":[],"usage":{"total_tokens":3}})", {K::kNoChoice}},
      {"whitespace everywhere", " \t\r\n{ \"choices\" : [ { \"delta\" : { \"content\" : \"a\" } } ] } \n",
       {K::kContent, false, "a"}},
      {"a repeated key: the last wins",
       R"({"choices":[],"choices":[{"delta":{"content":"a","content":null}}]})", {K::kContent, true}},
      {"other choices are not read", R"({"choices":[{"delta":{"content":"a"}},7,"x"]})",
       {K::kContent, false, "a"}},
      {"escapes", R"({"choices":[{"delta":{"content":"\"\\\/\b\f\n\r\t\u00e9\u20AC"}}]})",
       {K::kContent, false, "\"\\/\b\f\n\r\t\xC3\xA9\xE2\x82\xAC"}},
      {"a surrogate pair", R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})",
       {K::kContent, false, "\xF0\x9F\x98\x80"}},
      {"a lone high surrogate, then a non-surrogate escape",
       R"({"choices":[{"delta":{"content":"\ud83d\u0041"}}]})",
       {K::kContent, false, "\xED\xA0\xBD" "A", true}},
      {"a lone low surrogate", R"({"choices":[{"delta":{"content":"\ude00x"}}]})",
       {K::kContent, false, "\xED\xB8\x80x", true}},
      {"two high surrogates then a low one",
       R"({"choices":[{"delta":{"content":"\ud83d\ud83d\ude00"}}]})",
       {K::kContent, false, "\xED\xA0\xBD\xF0\x9F\x98\x80", true}},
      {"an escaped NUL", R"({"choices":[{"delta":{"content":"\u0000"}}]})",
       {K::kContent, false, "\0"s}},
      {"raw multi-byte text", "{\"choices\":[{\"delta\":{\"content\":\"\xE2\x82\xAC\"}}]}",
       {K::kContent, false, "\xE2\x82\xAC"}},
      {"numbers, literals and nesting elsewhere",
       R"({"a":[-0.5e+3,0,1E2,true,false,null,{"b":[[]]}],"choices":[{"delta":{"content":"z"}}]})",
       {K::kContent, false, "z"}},
      // Left to the host: its answer is not the reader's to give.
      {"an error key", R"({"error":{"message":"no"},"choices":[]})", undecided},
      {"a null error key", R"({"error":null,"choices":[]})", undecided},
      {"truncated", R"({"choices":[{"delta":{"content":"a"}})", undecided},
      {"extra data", R"({"choices":[]} {})", undecided},
      {"empty", "", undecided},
      {"not an object", R"([{"choices":[]}])", undecided},
      {"null", "null", undecided},
      {"no choices", R"({"id":"x"})", undecided},
      {"choices not a list", R"({"choices":{}})", undecided},
      {"first choice not an object", R"({"choices":[1]})", undecided},
      {"no delta", R"({"choices":[{"finish_reason":"stop"}]})", undecided},
      {"delta not an object", R"({"choices":[{"delta":"x"}]})", undecided},
      {"content a number", R"({"choices":[{"delta":{"content":1}}]})", undecided},
      {"finish reason a list", R"({"choices":[{"delta":{},"finish_reason":[]}]})", undecided},
      {"an escaped key", R"({"ch\u006fices":[]})", undecided},
      {"a key the model construction takes as its own", R"({"_fields_set":1,"choices":[]})", undecided},
      {"NaN", R"({"a":NaN,"choices":[]})", undecided},
      {"a leading zero", R"({"a":01,"choices":[]})", undecided},
      {"a bare fraction point", R"({"a":1.,"choices":[]})", undecided},
      {"a trailing comma", R"({"choices":[],})", undecided},
      {"a raw control character", "{\"choices\":[{\"delta\":{\"content\":\"a\nb\"}}]}", undecided},
      {"an unknown escape", R"({"choices":[{"delta":{"content":"\x"}}]})", undecided},
      {"a short unicode escape", R"({"choices":[{"delta":{"content":"\u12"}}]})", undecided},
      {"a byte-order mark", "\xEF\xBB\xBF{\"choices\":[]}", undecided},
      {"single quotes", R"({'choices':[]})", undecided},
      {"a very long number", "{\"a\":" + std::string(200, '9') + ",\"choices\":[]}", undecided},
      {"deep nesting", "{\"a\":" + std::string(100, '[') + std::string(100, ']') + ",\"choices\":[]}",
       undecided},
  };
  for (const auto& c : cases) {
    ChunkReading r = zem::sse::read_chunk(c.data);
    ASSERT_EQ(r.kind, c.expected.kind) << c.label;
    // kNoChoice and kUndecided carry no value to check.
    if (r.kind != K::kContent && r.kind != K::kFinish) continue;
    EXPECT_EQ(r.null, c.expected.null) << c.label;
    // A null value has no text to unescape.
    if (r.null) continue;
    std::string text;
    bool surrogates = false;
    zem::sse::unescape(r.text.raw, text, surrogates);
    EXPECT_EQ(text, c.expected.text) << c.label;
    EXPECT_EQ(surrogates, c.expected.surrogates) << c.label;
    // escaped must be true exactly when the raw text holds a backslash, so raw text without one
    // can be used as it stands.
    EXPECT_EQ(r.text.escaped, r.text.raw.find('\\') != std::string_view::npos) << c.label;
  }
}

}  // namespace
