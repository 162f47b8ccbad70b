#include "sse.hpp"

#include <cstring>

namespace zem::sse {

bool valid_utf8(std::string_view bytes) noexcept {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const unsigned char* end = p + bytes.size();
  while (p < end) {
    // Eight ASCII bytes at a time: event lines are mostly ASCII.
    if (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if ((word & 0x8080808080808080ULL) == 0) {
        p += 8;
        continue;
      }
    }
    unsigned char c = *p;
    if (c < 0x80) {
      ++p;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      if (c == 0xE0) lo = 0xA0;  // overlong
      if (c == 0xED) hi = 0x9F;  // surrogates
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;  // overlong
      if (c == 0xF4) hi = 0x8F;  // above U+10FFFF
    } else {
      return false;
    }
    if (static_cast<std::size_t>(end - p) <= need) return false;
    if (p[1] < lo || p[1] > hi) return false;
    for (std::size_t i = 2; i <= need; ++i)
      if ((p[i] & 0xC0) != 0x80) return false;
    p += need + 1;
  }
  return true;
}

bool LineSplitter::ends_in_cut(std::string_view read, std::size_t from,
                               std::size_t to) const noexcept {
  // The last four gathered bytes, newest last; 0 where there are fewer.
  char tail[4] = {0, 0, 0, 0};
  std::size_t have = 0;
  for (std::size_t i = to; i > from && have < 4; --i) tail[3 - have++] = read[i - 1];
  for (std::size_t i = held_.size(); i > 0 && have < 4; --i) tail[3 - have++] = held_[i - 1];
  if (tail[2] == '\r' && tail[3] == '\r') return true;
  if (tail[2] == '\n' && tail[3] == '\n') return true;
  return tail[0] == '\r' && tail[1] == '\n' && tail[2] == '\r' && tail[3] == '\n';
}

bool EventDecoder::line(std::string_view line) {
  field_ = Field::kNone;
  if (dispatched_last_) {  // the event was read before this line came: start the next
    dispatched_last_ = false;
    event_.clear();
    data_.clear();
    data_lines_ = 0;
    retry_ = false;
  }
  if (line.empty()) {
    if (event_.empty() && data_lines_ == 0 && !last_id_ && !retry_) return false;
    dispatched_ = Event{event_, data_};
    dispatched_last_ = true;
    return true;
  }
  if (line[0] == ':') return false;
  std::size_t colon = line.find(':');
  std::string_view name = detail::slice(line, 0, colon);
  std::string_view value =
      colon == std::string_view::npos ? std::string_view() : detail::slice(line, colon + 1);
  if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
  if (name == "data") {
    if (data_lines_++ > 0) data_.push_back('\n');
    data_.append(value);
  } else if (name == "event") {
    event_.assign(value);
  } else if (name == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = !value.empty();
  } else if (name == "retry") {
    field_ = Field::kRetry;
    field_value_ = value;
  }
  return false;
}

IntText python_int_text(std::string_view value) noexcept {
  for (char c : value)
    if (static_cast<unsigned char>(c) >= 0x80) return IntText::kAsk;
  // What int() strips around ASCII text: \t \n \v \f \r and space. Not the
  // separators \x1c to \x1f, though str.isspace() calls them whitespace: int()
  // maps only non-ASCII whitespace to spaces before parsing.
  auto space = [](char c) { return (c >= '\t' && c <= '\r') || c == ' '; };
  std::size_t b = 0, e = value.size();
  while (b < e && space(value[b])) ++b;
  while (e > b && space(value[e - 1])) --e;
  if (b < e && (value[b] == '+' || value[b] == '-')) ++b;
  if (b == e) return IntText::kNotInt;
  bool after_digit = false;
  std::size_t digits = 0;
  for (std::size_t i = b; i < e; ++i) {
    char c = value[i];
    if (c >= '0' && c <= '9') {
      after_digit = true;
      ++digits;
    } else if (c == '_' && after_digit && i + 1 < e) {
      after_digit = false;
    } else {
      return IntText::kNotInt;
    }
  }
  if (!after_digit) return IntText::kNotInt;
  // The host's limit on digits in a decimal string: its own setting decides.
  return digits > 640 ? IntText::kAsk : IntText::kInt;
}

}  // namespace zem::sse
