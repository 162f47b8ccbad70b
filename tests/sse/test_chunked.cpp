// The chunked body reader: its plain path gives the data as the library's
// parser would, and every handoff leaves that parser a stream that says the
// same as the wire, with the data it gives again counted exactly.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zem_actor_openai/sse/chunked.hpp"

namespace {

using zem::sse::ChunkedReader;
using Stop = ChunkedReader::Stop;

// A whole chunked body decoded by the transfer coding's grammar, extensions
// and trailers included: the data, or nothing when the body is malformed or
// cut short.
std::optional<std::string> decode(std::string_view s) {
  std::string out;
  std::size_t i = 0;
  auto line = [&](std::string_view& l) {
    std::size_t end = s.find("\r\n", i);
    if (end == std::string_view::npos) return false;
    l = s.substr(i, end - i);
    i = end + 2;
    return true;
  };
  for (;;) {
    std::string_view header;
    if (!line(header)) return std::nullopt;
    std::size_t digits = 0, size = 0;
    while (digits < header.size() && std::isxdigit(static_cast<unsigned char>(header[digits]))) {
      size = size * 16 + std::stoul(std::string(1, header[digits]), nullptr, 16);
      ++digits;
    }
    if (digits == 0 || (digits < header.size() && header[digits] != ';')) return std::nullopt;
    if (size == 0) {
      std::string_view trailer;
      do {
        if (!line(trailer)) return std::nullopt;
      } while (!trailer.empty());
      return out;
    }
    if (s.size() - i < size + 2 || s.substr(i + size, 2) != "\r\n") return std::nullopt;
    out.append(s.substr(i, size));
    i += size + 2;
  }
}

struct Fed {
  std::string delivered;
  std::vector<std::string> pieces;
  bool handed_off = false;
  std::string view;  // what the parser sees: the held bytes, the handoff, the unread rest
  std::uint64_t skip = 0;
};

// Feeds `held` and then the reads; at a handoff the parser's view is the
// held bytes, the handoff bytes and the reads not yet made.
Fed feed(std::string_view held, const std::vector<std::string_view>& reads, bool eof = false) {
  ChunkedReader reader;
  Fed run;
  auto sink = [&](std::string_view piece) {
    EXPECT_FALSE(piece.empty());
    run.delivered.append(piece);
    run.pieces.emplace_back(piece);
    return true;
  };
  auto handed_off = [&](std::size_t next_read) {
    run.handed_off = true;
    run.view = std::string(held) + reader.handoff();
    for (std::size_t r = next_read; r < reads.size(); ++r) run.view.append(reads[r]);
    run.skip = reader.skip();
    return run;
  };
  if (reader.feed_held(held, sink) == Stop::kHandoff) return handed_off(0);
  for (std::size_t r = 0; r < reads.size(); ++r)
    if (reader.feed(reads[r], sink) == Stop::kHandoff) return handed_off(r + 1);
  if (eof) {
    reader.end_of_stream();
    return handed_off(reads.size());
  }
  return run;
}

std::vector<std::string_view> cut(std::string_view s, std::size_t a, std::size_t b) {
  return {s.substr(0, a), s.substr(a, b - a), s.substr(b)};
}

// Every split into held bytes and two reads, and one byte per read.
template <class Check>
void every_cut(std::string_view wire, Check&& check) {
  for (std::size_t h = 0; h <= wire.size(); ++h) {
    std::string_view held = wire.substr(0, h), rest = wire.substr(h);
    for (std::size_t a = 0; a <= rest.size(); ++a)
      for (std::size_t b = a; b <= rest.size(); b += 3) check(held, cut(rest, a, b));
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < rest.size(); ++i) bytes.push_back(rest.substr(i, 1));
    check(held, bytes);
  }
}

// What the sink had plus what the parser gives past its skip is the body's
// data, and the parser judges the view as it would the wire.
void expect_same_as_wire(std::string_view wire, const Fed& run, bool eof = false) {
  std::optional<std::string> whole = decode(wire);
  ASSERT_TRUE(run.handed_off);
  std::optional<std::string> seen = decode(run.view);
  ASSERT_EQ(seen.has_value(), whole.has_value() && !eof) << run.view;
  if (!seen) return;
  ASSERT_LE(run.skip, seen->size());
  EXPECT_EQ(run.delivered + seen->substr(run.skip), *whole);
}

TEST(Chunked, PlainChunksGiveTheirDataOnePiecePerChunkPerRead) {
  std::string wire = "5\r\nhello\r\n1\r\n \r\n00a\r\n0123456789\r\nC\r\nABCDEFabcdef\r\n";
  every_cut(wire, [&](std::string_view held, const std::vector<std::string_view>& reads) {
    Fed run = feed(held, reads);
    EXPECT_FALSE(run.handed_off);
    EXPECT_EQ(run.delivered, "hello 0123456789ABCDEFabcdef");
  });
  Fed whole = feed("", {wire});
  EXPECT_EQ(whole.pieces, (std::vector<std::string>{"hello", " ", "0123456789", "ABCDEFabcdef"}));
  Fed split = feed("", {std::string_view(wire).substr(0, 6), std::string_view(wire).substr(6)});
  EXPECT_EQ(split.pieces, (std::vector<std::string>{"hel", "lo", " ", "0123456789", "ABCDEFabcdef"}));
}

// Everything off the plain path goes to the parser at the chunk it starts in.
TEST(Chunked, HandsOffWhatItDoesNotReadItself) {
  const char* wires[] = {
      "3\r\nabc\r\n0\r\n\r\n",                           // the last chunk
      "3\r\nabc\r\n0\r\nExpires: never\r\nX: y\r\n\r\n",  // trailers
      "3;name=value\r\nabc\r\n2\r\nde\r\n0\r\n\r\n",      // an extension first
      "3\r\nabc\r\n2;x\r\nde\r\n1\r\nf\r\n0\r\n\r\n",     // an extension later
      "3\r\nabc\r\n0000000000000000002\r\nde\r\n0\r\n\r\n",  // more digits than it reads
  };
  for (std::string_view wire : wires) {
    every_cut(wire, [&](std::string_view held, const std::vector<std::string_view>& reads) {
      expect_same_as_wire(wire, feed(held, reads));
    });
  }
}

TEST(Chunked, BadFramingStaysBadForTheParser) {
  const char* wires[] = {
      "3\r\nabc\r\nzz\r\nde\r\n0\r\n\r\n",  // not a size
      "3\r\nabcd\r\n0\r\n\r\n",             // data longer than its size
      "3\r\nabc\n0\r\n\r\n",                // a bare LF after the data
      "3\n\nabc\r\n0\r\n\r\n",              // a bare LF after the size
      "\r\n3\r\nabc\r\n0\r\n\r\n",          // no size at all
  };
  for (std::string_view wire : wires) {
    ASSERT_FALSE(decode(wire)) << wire;
    every_cut(wire, [&](std::string_view held, const std::vector<std::string_view>& reads) {
      Fed run = feed(held, reads);
      expect_same_as_wire(wire, run);
    });
  }
}

TEST(Chunked, TheEndOfTheConnectionIsTheParsersToName) {
  std::string wire = "3\r\nabc\r\n5\r\nde", rest = "fgh\r\n0\r\n\r\n";
  every_cut(wire, [&](std::string_view held, const std::vector<std::string_view>& reads) {
    Fed run = feed(held, reads, /*eof=*/true);
    EXPECT_EQ(run.delivered, "abcde");
    // Cut short, the view fails; had the rest come, it would say what the wire says.
    expect_same_as_wire(wire, run, /*eof=*/true);
    run.view += rest;
    expect_same_as_wire(wire + rest, run);
  });
}

TEST(Chunked, StopsWhenTheSinkSaysSo) {
  ChunkedReader reader;
  std::string seen;
  auto sink = [&](std::string_view piece) {
    seen.append(piece);
    return false;
  };
  EXPECT_EQ(reader.feed("2\r\nab\r\n2\r\ncd\r\n", sink), Stop::kStopped);
  EXPECT_EQ(seen, "ab");
  // What is left of the read goes on where it stopped.
  std::string_view read = "2\r\nab\r\n2\r\ncd\r\n";
  std::string rest;
  auto keep_all = [&](std::string_view piece) {
    rest.append(piece);
    return true;
  };
  EXPECT_EQ(reader.feed(read.substr(reader.stopped_at()), keep_all), Stop::kNeedData);
  EXPECT_EQ(rest, "cd");
}

}  // namespace
