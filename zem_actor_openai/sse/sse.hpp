// The chat stream's server-sent events, read from raw bytes as the current
// openai client reads them: lines, then events, then what an event's data
// says. Pure C++: no host calls, no I/O, so the same code serves the module
// and its tests.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace zem::sse {

// How the client frames lines. The 2.x decoder gathers reads until the bytes
// since its last cut end in "\r\r", "\n\n" or "\r\n\r\n", then splits that
// piece; the 3.x decoder splits as bytes arrive and joins a CR at the end of
// one read with an LF at the start of the next. They differ in when lines are
// seen (which matters when the connection fails) and in one case: a cut after
// "\r\r" followed by a read that starts with "\n" gives the 2.x decoder an
// extra empty line.
enum class Framing { kGathered, kIncremental };

// True when `bytes` is UTF-8 as the host's strict decoder accepts it
// (no overlong forms, no surrogates, nothing above U+10FFFF).
bool valid_utf8(std::string_view bytes) noexcept;

// Bytes to lines. A sink `bool(std::string_view line)` receives each line,
// without its ending, when the client would decode it; it returns false to
// stop, and nothing after that line is looked at. feed() and finish() return
// false once stopped.
class LineSplitter {
 public:
  explicit LineSplitter(Framing framing) noexcept : framing_(framing) {}

  template <class Sink>
  bool feed(std::string_view read, Sink&& sink);
  // The end of the stream: the last line without an ending, if any.
  template <class Sink>
  bool finish(Sink&& sink);

 private:
  template <class Sink>
  bool feed_incremental(std::string_view read, Sink& sink);
  template <class Sink>
  bool feed_gathered(std::string_view read, Sink& sink);
  // Every line of one gathered piece, as bytes.splitlines() gives them.
  template <class Sink>
  static bool split_piece(std::string_view piece, Sink& sink);
  // Whether the gathered bytes (held_ then read[from, to)) end in a cut mark.
  bool ends_in_cut(std::string_view read, std::size_t from, std::size_t to) const noexcept;

  Framing framing_;
  std::string held_;      // bytes of an unfinished line or piece, from earlier reads
  bool skip_lf_ = false;  // incremental: the last read ended with CR
};

// One dispatched event: what the client's ServerSentEvent carries that its
// stream reads. Views into the decoder, valid until its next line.
struct Event {
  std::string_view event;  // empty: no event name (the client's None)
  std::string_view data;   // data lines joined with "\n"
};

// Lines to events, by the client's rules: an empty line dispatches when an
// event name, data, a last event id or a retry is pending (the id is never
// reset, so once set every empty line dispatches); ":" starts a comment; a
// field is split at its first ":" and one leading space dropped from the
// value; "data" lines are joined with "\n"; unknown fields are ignored.
// Lines must be valid UTF-8 (the client decodes each before reading it).
class EventDecoder {
 public:
  enum class Field { kNone, kRetry };

  // Reads one line. True when it dispatched an event, then event() holds it.
  // A "retry" field's value is left to the caller, who says by
  // set_retry() whether it parsed as an integer: field() tells.
  bool line(std::string_view line);
  Field field() const noexcept { return field_; }
  std::string_view field_value() const noexcept { return field_value_; }
  void set_retry() noexcept { retry_ = true; }
  const Event& event() const noexcept { return dispatched_; }

 private:
  std::string event_, data_;
  std::size_t data_lines_ = 0;
  bool last_id_ = false;  // a non-empty last event id is held
  bool retry_ = false;
  bool dispatched_last_ = false;  // event_ and data_ still hold the event just dispatched
  Event dispatched_;
  Field field_ = Field::kNone;
  std::string_view field_value_;
};

// Python's int() on a str, for the text of a retry field, when the answer is
// plain: ASCII digits with an optional sign, single underscores between
// digits, and around them the ASCII whitespace int() strips (\t \n \v \f \r
// and space, not \x1c to \x1f). kAsk for anything that holds a non-ASCII
// byte (the host decides: it accepts other scripts' digits and spaces).
enum class IntText { kInt, kNotInt, kAsk };
IntText python_int_text(std::string_view value) noexcept;

// --- templates ----------------------------------------------------------------------------

namespace detail {
// string_view::substr without its throwing path, whose symbol needs a newer
// C++ runtime than manylinux2014's; callers keep `from` within `s`.
inline std::string_view slice(std::string_view s, std::size_t from,
                              std::size_t n = std::string_view::npos) noexcept {
  return std::string_view(s.data() + from, std::min(n, s.size() - from));
}
inline bool is_line_end(char c) noexcept { return c == '\r' || c == '\n'; }
// Index of the next CR or LF at or after `from`, or size.
inline std::size_t next_line_end(std::string_view s, std::size_t from) noexcept {
  const char* begin = s.data() + from;
  std::size_t n = s.size() - from;
  const void* lf = std::memchr(begin, '\n', n);
  std::size_t limit = lf ? static_cast<std::size_t>(static_cast<const char*>(lf) - begin) : n;
  const void* cr = std::memchr(begin, '\r', limit);
  return from + (cr ? static_cast<std::size_t>(static_cast<const char*>(cr) - begin) : limit);
}
}  // namespace detail

template <class Sink>
bool LineSplitter::feed(std::string_view read, Sink&& sink) {
  return framing_ == Framing::kIncremental ? feed_incremental(read, sink)
                                           : feed_gathered(read, sink);
}

template <class Sink>
bool LineSplitter::feed_incremental(std::string_view read, Sink& sink) {
  std::size_t start = 0;
  for (std::size_t end = detail::next_line_end(read, 0); end < read.size();
       end = detail::next_line_end(read, start)) {
    if (skip_lf_ && end == start && read[end] == '\n') {
      skip_lf_ = false;
      start = end + 1;
      continue;
    }
    skip_lf_ = read[end] == '\r';
    std::string_view line = detail::slice(read, start, end - start);
    start = end + 1;
    if (!held_.empty()) {
      held_.append(line);
      std::string whole = std::move(held_);
      held_.clear();
      if (!sink(std::string_view(whole))) return false;
    } else if (!sink(line)) {
      return false;
    }
  }
  if (start < read.size()) {
    skip_lf_ = false;
    held_.append(detail::slice(read, start));
  }
  return true;
}

template <class Sink>
bool LineSplitter::split_piece(std::string_view piece, Sink& sink) {
  std::size_t start = 0;
  while (start < piece.size()) {
    std::size_t end = detail::next_line_end(piece, start);
    if (!sink(detail::slice(piece, start, end - start))) return false;
    if (end < piece.size() && piece[end] == '\r' && end + 1 < piece.size() &&
        piece[end + 1] == '\n')
      ++end;
    start = end + 1;
  }
  return true;
}

template <class Sink>
bool LineSplitter::feed_gathered(std::string_view read, Sink& sink) {
  // The client splits each read into pieces that end after "\n", "\r\n" or a
  // lone "\r" (a CR that ends the read counts as lone), appends them one by
  // one and cuts when the gathered bytes end in a cut mark.
  std::size_t from = 0;  // start of this read's bytes not yet cut
  std::size_t pos = 0;
  while (pos < read.size()) {
    std::size_t end = detail::next_line_end(read, pos);
    if (end == read.size()) break;
    if (read[end] == '\r' && end + 1 < read.size() && read[end + 1] == '\n') ++end;
    pos = end + 1;
    if (!ends_in_cut(read, from, pos)) continue;
    bool go_on;
    if (held_.empty()) {
      go_on = split_piece(detail::slice(read, from, pos - from), sink);
    } else {
      held_.append(detail::slice(read, from, pos - from));
      std::string piece = std::move(held_);
      held_.clear();
      go_on = split_piece(std::string_view(piece), sink);
    }
    if (!go_on) return false;
    from = pos;
  }
  held_.append(detail::slice(read, from));
  return true;
}

template <class Sink>
bool LineSplitter::finish(Sink&& sink) {
  if (held_.empty()) return true;
  std::string rest = std::move(held_);
  held_.clear();
  if (framing_ == Framing::kIncremental) return sink(std::string_view(rest));
  return split_piece(std::string_view(rest), sink);
}

}  // namespace zem::sse
