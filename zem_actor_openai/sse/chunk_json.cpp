#include "chunk_json.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zem::sse {
namespace {

// Beyond these the host is asked: its own limits (recursion, digits in an
// integer) decide there.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxNumber = 100;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The bytes that end a string's plain run: a quote, a backslash, a control character.
constexpr auto kStop = [] {
  std::array<bool, 256> stop{};
  for (int c = 0; c < 0x20; ++c) stop[c] = true;
  stop['"'] = stop['\\'] = true;
  return stop;
}();

// The grammar the host's decoder accepts, less what the reader leaves to it
// (NaN, Infinity, very long numbers, deep nesting). Every scan returns false
// where the reader cannot vouch for the text.
class Scanner {
 public:
  explicit Scanner(std::string_view s, std::size_t at = 0) : s_(s), i_(at) {}

  std::size_t at() const { return i_; }
  bool at_end() const { return i_ == s_.size(); }
  char peek() const { return i_ < s_.size() ? s_[i_] : '\0'; }
  bool take(char c) {
    if (peek() != c || at_end()) return false;
    ++i_;
    return true;
  }

  void skip_ws() {
    while (i_ < s_.size()) {
      char c = s_[i_];
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++i_;
    }
  }

  bool string(JsonText& text) {
    if (!take('"')) return false;
    const char* const base = s_.data();
    const char* const end = base + s_.size();
    const char* p = base + i_;
    const char* start = p;
    bool escaped = false;
    for (;;) {
      // The plain run: no quote, no backslash, no control character.
      while (end - p >= 4 && !kStop[static_cast<unsigned char>(p[0])] &&
             !kStop[static_cast<unsigned char>(p[1])] && !kStop[static_cast<unsigned char>(p[2])] &&
             !kStop[static_cast<unsigned char>(p[3])])
        p += 4;
      while (p < end && !kStop[static_cast<unsigned char>(*p)]) ++p;
      if (p == end) return false;
      if (*p == '"') break;
      if (*p != '\\' || end - p < 2) return false;  // a raw control character
      escaped = true;
      switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
          p += 2;
          break;
        case 'u':
          if (end - p < 6) return false;
          for (int k = 2; k < 6; ++k)
            if (hex_value(p[k]) < 0) return false;
          p += 6;
          break;
        default:
          return false;
      }
    }
    text.raw = std::string_view(start, static_cast<std::size_t>(p - start));
    text.escaped = escaped;
    i_ = static_cast<std::size_t>(p + 1 - base);
    return true;
  }

  // A key: plain text only. An escaped key, or one the client's model
  // construction could take for its own parameter ("_fields_set"), is left to the host.
  bool key(JsonText& text) {
    return string(text) && !text.escaped && (text.raw.empty() || text.raw[0] != '_');
  }

  bool number() {
    std::size_t start = i_;
    take('-');
    if (take('0')) {
    } else if (is_digit(peek())) {
      while (is_digit(peek())) ++i_;
    } else {
      return false;  // "-Infinity" and the like: the host's
    }
    if (take('.')) {
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++i_;
    }
    if (peek() == 'e' || peek() == 'E') {
      ++i_;
      if (peek() == '+' || peek() == '-') ++i_;
      if (!is_digit(peek())) return false;
      while (is_digit(peek())) ++i_;
    }
    return i_ - start <= kMaxNumber;
  }

  bool literal(std::string_view word) {
    // Not substr, whose throwing path needs a newer C++ runtime than manylinux2014's.
    if (i_ > s_.size() || !std::string_view(s_.data() + i_, s_.size() - i_).starts_with(word))
      return false;
    i_ += word.size();
    return true;
  }

  // Any value; on return the position is just after it.
  bool value(int depth) {
    switch (peek()) {
      case '"': {
        JsonText t;
        return string(t);
      }
      case '{': return object(depth + 1);
      case '[': return array(depth + 1);
      case 't': return literal("true");
      case 'f': return literal("false");
      case 'n': return literal("null");
      default: return number();
    }
  }

  // An object's members; member(key) is called with the position at the
  // start of each value and must leave it after the value.
  template <class Member>
  bool members(int depth, Member&& member) {
    if (depth > kMaxDepth || !take('{')) return false;
    skip_ws();
    if (take('}')) return true;
    for (;;) {
      JsonText k;
      if (!key(k)) return false;
      skip_ws();
      if (!take(':')) return false;
      skip_ws();
      if (!member(k.raw)) return false;
      skip_ws();
      if (take('}')) return true;
      if (!take(',')) return false;
      skip_ws();
    }
  }

  bool object(int depth) {
    return members(depth, [&](std::string_view) { return value(depth); });
  }

  bool array(int depth) {
    if (depth > kMaxDepth || !take('[')) return false;
    skip_ws();
    if (take(']')) return true;
    for (;;) {
      if (!value(depth)) return false;
      skip_ws();
      if (take(']')) return true;
      if (!take(',')) return false;
      skip_ws();
    }
  }

 private:
  std::string_view s_;
  std::size_t i_;
};

constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// A string or null value at `at` of an already scanned text.
bool text_or_null(std::string_view s, std::size_t at, bool& null, JsonText& text) {
  Scanner sc(s, at);
  if (sc.peek() == 'n') {
    null = true;
    return true;
  }
  null = false;
  return sc.peek() == '"' && sc.string(text);
}

}  // namespace

ChunkReading read_chunk(std::string_view data) noexcept {
  ChunkReading r;
  Scanner sc(data);
  sc.skip_ws();
  // Where the last of each key's values starts (a repeated key: the last wins).
  std::size_t choices = kNone;
  bool ok = sc.members(1, [&](std::string_view k) {
    if (k == "error") return false;  // the client's error check: the host's
    if (k == "choices") choices = sc.at();
    return sc.value(1);
  });
  sc.skip_ws();
  if (!ok || !sc.at_end() || choices == kNone) return r;

  // The text is valid from here on; what remains is its shape.
  Scanner ch(data, choices);
  if (!ch.take('[')) return r;
  ch.skip_ws();
  if (ch.peek() == ']') {
    r.kind = ChunkReading::kNoChoice;
    return r;
  }
  std::size_t delta = kNone, finish = kNone;
  if (ch.peek() != '{') return r;
  ch.members(2, [&](std::string_view k) {
    if (k == "delta") delta = ch.at();
    if (k == "finish_reason") finish = ch.at();
    return ch.value(2);
  });
  if (delta == kNone) return r;
  Scanner de(data, delta);
  if (de.peek() != '{') return r;
  std::size_t content = kNone;
  de.members(3, [&](std::string_view k) {
    if (k == "content") content = de.at();
    return de.value(3);
  });
  if (content != kNone) {
    if (text_or_null(data, content, r.null, r.text)) r.kind = ChunkReading::kContent;
    return r;
  }
  if (finish == kNone) {
    r.kind = ChunkReading::kFinish;
    r.null = true;  // the model's default
    return r;
  }
  if (text_or_null(data, finish, r.null, r.text)) r.kind = ChunkReading::kFinish;
  return r;
}

namespace {

void put_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

unsigned hex4(std::string_view s, std::size_t at) {
  unsigned v = 0;
  for (std::size_t k = 0; k < 4; ++k) v = v * 16 + static_cast<unsigned>(hex_value(s[at + k]));
  return v;
}

}  // namespace

void unescape(std::string_view raw, std::string& out, bool& surrogates) {
  out.clear();
  out.reserve(raw.size());
  surrogates = false;
  std::size_t i = 0;
  while (i < raw.size()) {
    char c = raw[i];
    if (c != '\\') {
      out.push_back(c);
      ++i;
      continue;
    }
    char e = raw[i + 1];
    i += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp = hex4(raw, i);
        i += 4;
        // A high surrogate joins an escaped low one right after it, as the
        // host's decoder does; any other surrogate stays alone.
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 6 <= raw.size() && raw[i] == '\\' &&
            raw[i + 1] == 'u') {
          unsigned low = hex4(raw, i + 2);
          if (low >= 0xDC00 && low <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 6;
          }
        }
        if (cp >= 0xD800 && cp <= 0xDFFF) surrogates = true;
        put_utf8(out, cp);
        break;
      }
      default: out.push_back(e); break;  // '"', '\\', '/'
    }
  }
}

}  // namespace zem::sse
