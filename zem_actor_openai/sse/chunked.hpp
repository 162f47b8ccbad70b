// The body's chunked transfer coding, read natively on its plain form only:
// a size of hex digits ended by CRLF, the data, CRLF. Anything else (a chunk
// extension, spaces, a bare LF, the last chunk and its trailers, the end of
// the connection) is handed back to the HTTP library's own parser, with what
// it must be given to judge it as it would have: the library still holds the
// body's first bytes (those that came with the headers) and has parsed none
// of them, so it gets the bytes that finish the chunk running across that
// point, then the rest from the chunk in question on. Pure C++: no host calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "zem_actor_openai/sse/sse.hpp"

namespace zem::sse {

class ChunkedReader {
 public:
  enum class Stop {
    kNeedData,  // all of the read is taken; read more
    kHandoff,   // the parser takes over: handoff() and skip() say with what
    kStopped,   // the sink asked to stop
  };

  // The body's bytes the library already holds: fed first, recorded nowhere.
  template <class Sink>
  Stop feed_held(std::string_view held, Sink&& sink);
  // One read from the connection. A sink `bool(std::string_view payload)`
  // gets each piece of chunk data as the library's parser would give it
  // (one piece per chunk per read); it returns false to stop.
  template <class Sink>
  Stop feed(std::string_view read, Sink&& sink);
  // The connection ended: always a handoff (the parser names the fault).
  void end_of_stream();

  // After kHandoff: the bytes to give the parser after those it holds, and
  // how many bytes of chunk data it will give again that the sink already
  // had (whole chunks, so no piece of it runs past that count).
  const std::string& handoff() const noexcept { return handoff_; }
  std::uint64_t skip() const noexcept { return skip_; }
  // After kStopped: how much of the read was taken; feed the rest to go on.
  std::size_t stopped_at() const noexcept { return stopped_at_; }

 private:
  enum class Phase { kSize, kSizeLf, kData, kDataCr, kDataLf, kHandedOff };

  template <class Sink>
  Stop run(std::string_view read, Sink& sink);
  // The chunk starting here is the parser's: builds handoff_ and skip_.
  Stop hand_off(std::string_view rest);
  // A chunk boundary: the bytes of a chunk begin here.
  void boundary() noexcept;
  static int hex(char c) noexcept;

  Phase phase_ = Phase::kSize;
  bool in_held_ = false;  // feeding the bytes the parser holds
  bool held_ = false;     // the parser holds some of the body's bytes
  bool recording_ = false;  // no chunk boundary met since the held bytes ended
  std::uint64_t size_ = 0;  // the size being read, then the data left
  int digits_ = 0;
  std::uint64_t delivered_ = 0;     // chunk data given to the sink
  std::uint64_t delivered_at_tail_end_ = 0;  // ... when recording stopped
  std::uint64_t delivered_at_chunk_ = 0;     // ... when the current chunk began
  std::string tail_;   // bytes from the held ones' end to the first boundary
  std::string chunk_;  // the current chunk's bytes read so far
  std::string handoff_;
  std::uint64_t skip_ = 0;
  std::size_t stopped_at_ = 0;
};

// --- templates ----------------------------------------------------------------------------

template <class Sink>
ChunkedReader::Stop ChunkedReader::feed_held(std::string_view held, Sink&& sink) {
  if (held.empty()) return Stop::kNeedData;
  held_ = recording_ = in_held_ = true;
  Stop stop = run(held, sink);
  in_held_ = false;
  // The held bytes end where a chunk begins: nothing needs finishing.
  if (stop == Stop::kNeedData && phase_ == Phase::kSize && digits_ == 0) boundary();
  return stop;
}

template <class Sink>
ChunkedReader::Stop ChunkedReader::feed(std::string_view read, Sink&& sink) {
  return run(read, sink);
}

template <class Sink>
ChunkedReader::Stop ChunkedReader::run(std::string_view read, Sink& sink) {
  std::size_t i = 0;
  // The bytes of this read taken so far, kept where a handoff may need them.
  auto keep = [&](std::size_t from, std::size_t to) {
    if (in_held_) return;
    std::string_view taken(read.data() + from, to - from);
    if (recording_)
      tail_.append(taken);
    else
      chunk_.append(taken);
  };
  while (i < read.size()) {
    std::size_t from = i;
    char c = read[i];
    switch (phase_) {
      case Phase::kSize: {
        int h = hex(c);
        if (h >= 0 && digits_ < 16) {
          size_ = size_ << 4 | static_cast<unsigned>(h);
          ++digits_;
        } else if (c == '\r' && digits_ > 0) {
          phase_ = Phase::kSizeLf;
        } else {
          return hand_off(detail::slice(read, i));
        }
        ++i;
        break;
      }
      case Phase::kSizeLf:
        if (c != '\n' || size_ == 0) return hand_off(detail::slice(read, i));
        phase_ = Phase::kData;
        ++i;
        break;
      case Phase::kData: {
        std::size_t n = read.size() - i;
        if (n > size_) n = static_cast<std::size_t>(size_);
        size_ -= n;
        i += n;
        delivered_ += n;
        if (size_ == 0) phase_ = Phase::kDataCr;
        keep(from, i);
        if (!sink(detail::slice(read, from, n))) {
          stopped_at_ = i;
          return Stop::kStopped;
        }
        continue;
      }
      case Phase::kDataCr:
        if (c != '\r') return hand_off(detail::slice(read, i));
        phase_ = Phase::kDataLf;
        ++i;
        break;
      case Phase::kDataLf:
        if (c != '\n') return hand_off(detail::slice(read, i));
        ++i;
        keep(from, i);
        boundary();
        continue;
      case Phase::kHandedOff:
        return Stop::kHandoff;
    }
    keep(from, i);
  }
  return Stop::kNeedData;
}

}  // namespace zem::sse
