// extract_requirements: cuts the requirement part out of a task prompt.
//
// The markers are found with the host's substring search. The part between
// them is then read once, in UCS4 blocks copied out of the string, without
// making an object per line: a line is kept when it has a non-whitespace
// character and its first two non-whitespace characters are not "##".
// Consecutive kept lines that "\n" alone separated are already joined as the
// result wants them, so each such run is one slice of the prompt; the result
// is the runs joined with "\n".
#include <algorithm>
#include <utility>
#include <vector>

#include "drawsmith.hpp"

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// What the host's str.strip() removes: every character that str.isspace()
// accepts. The set is fixed by the Unicode data the host carries and has not
// changed from 3.9 to 3.13.
inline bool is_space(Py_UCS4 c) {
  // \t \n \v \f \r, \x1c-\x1f and ' ' as bits of one word.
  if (c <= 0x20) return (0x1F0003E00ull >> c) & 1;
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Where the host's str.splitlines() ends a line. It takes "\r\n" as one
// boundary; reading it as two only adds an empty line, which is dropped, after
// a line that "\r" ended, which joins no run.
inline bool is_line_boundary(Py_UCS4 c) {
  // \n \v \f \r and \x1c-\x1e as bits of one word.
  if (c < 0x20) return (0x70003C00u >> c) & 1;
  return c == 0x85 || (c | 1) == 0x2029;
}

class LineFilter {
 public:
  // Leading: only whitespace so far; AfterHash: the first non-whitespace was
  // '#' and the next character decides. The decided states come last.
  enum class State { Leading, AfterHash, Keep, Drop };

  explicit LineFilter(Py_ssize_t start) : line_start_(start) {}

  // Reads the characters at indexes [at, at + n) of the prompt. The state is
  // kept in locals while reading, so the compiler holds it in registers.
  void feed(const Py_UCS4* chars, Py_ssize_t n, Py_ssize_t at) {
    State state = state_;
    for (Py_ssize_t k = 0; k < n; ++k) {
      Py_UCS4 c = chars[k];
      if (state >= State::Keep) {
        // Decided: only the end of the line matters.
        while (!is_line_boundary(c)) {
          if (++k == n) {
            state_ = state;
            return;
          }
          c = chars[k];
        }
      }
      if (is_line_boundary(c)) {
        end_line(state, at + k, c == '\n');
        state = State::Leading;
        line_start_ = at + k + 1;
      } else if (state == State::Leading) {
        if (!is_space(c)) state = c == '#' ? State::AfterHash : State::Keep;
      } else {  // AfterHash
        state = c == '#' ? State::Drop : State::Keep;
      }
    }
    state_ = state;
  }

  // Ends the last line at `end`; gives the runs of kept lines as [start, end) pairs.
  const std::vector<std::pair<Py_ssize_t, Py_ssize_t>>& finish(Py_ssize_t end) {
    end_line(state_, end, false);
    return runs_;
  }

 private:
  void end_line(State state, Py_ssize_t end, bool by_newline) {
    bool keep = state == State::Keep || state == State::AfterHash;
    if (keep) {
      if (joins_next_)
        runs_.back().second = end;
      else
        runs_.emplace_back(line_start_, end);
    }
    joins_next_ = keep && by_newline;
  }

  std::vector<std::pair<Py_ssize_t, Py_ssize_t>> runs_;
  Py_ssize_t line_start_;
  State state_ = State::Leading;
  bool joins_next_ = false;  // the last line was kept and "\n" ended it
};

constexpr Py_ssize_t kContextMarkerLength = 9;  // "# Context"
constexpr Py_ssize_t kBlock = 2048;             // characters copied out at a time

// The plain function, step by step through the argument's own methods, for
// anything that is not exactly str (an override, a UserString, bytes):
//   prompt = prompt.split("# Context", 1)[-1]
//   prompt = prompt.split("# Instruction", 1)[0]
//   new_lines = []
//   for line in prompt.splitlines():
//       stripped = line.strip()
//       if stripped and not stripped.startswith("##"):
//           new_lines.append(line)
//   return "\n".join(new_lines)
Ref extract_by_methods(PyObject* prompt) {
  Ref one = integer(1), last = integer(-1), first = integer(0);
  Ref after_context = getitem(call(getattr(prompt, "split"_n), {"# Context"_n, one}), last);
  Ref requirement =
      getitem(call(getattr(after_context, "split"_n), {"# Instruction"_n, one}), first);
  Ref lines = iterate(call(getattr(requirement, "splitlines"_n)));
  Ref new_lines = list();
  while (Ref line = next(lines)) {
    Ref stripped = call(getattr(line, "strip"_n));
    if (truthy(stripped) && !truthy(call(getattr(stripped, "startswith"_n), {"##"_n})))
      append(new_lines, line);
  }
  return join("\n"_n, new_lines);
}

// extract_requirements(prompt)
Ref extract_requirements(Args<1> f) {
  auto [prompt] = f.args();
  if (!PyUnicode_CheckExact(prompt)) return extract_by_methods(prompt);
  Py_ssize_t n = PyUnicode_GetLength(prompt);
  Py_ssize_t start = PyUnicode_Find(prompt, "# Context"_n, 0, n, 1);
  if (start == -2) raise();
  start = start < 0 ? 0 : start + kContextMarkerLength;
  Py_ssize_t end = PyUnicode_Find(prompt, "# Instruction"_n, start, n, 1);
  if (end == -2) raise();
  if (end < 0) end = n;

  LineFilter filter(start);
  Py_UCS4 block[kBlock];
  if (n <= kBlock) {
    if (!PyUnicode_AsUCS4(prompt, block, kBlock, 0)) raise();
    filter.feed(block + start, end - start, start);
  } else {
    for (Py_ssize_t at = start; at < end; at += kBlock) {
      Py_ssize_t stop = std::min(at + kBlock, end);
      Ref piece = Ref::steal(PyUnicode_Substring(prompt, at, stop));
      if (!PyUnicode_AsUCS4(piece, block, kBlock, 0)) raise();
      filter.feed(block, stop - at, at);
    }
  }

  const auto& runs = filter.finish(end);
  if (runs.empty()) return Ref::borrow(""_n);
  if (runs.size() == 1)
    return Ref::steal(PyUnicode_Substring(prompt, runs[0].first, runs[0].second));
  Ref pieces = Ref::steal(PyList_New(static_cast<Py_ssize_t>(runs.size())));
  for (std::size_t i = 0; i < runs.size(); ++i) {
    PyObject* piece = PyUnicode_Substring(prompt, runs[i].first, runs[i].second);
    if (piece == nullptr) raise();
    PyList_SetItem(pieces, static_cast<Py_ssize_t>(i), piece);  // steals
  }
  return join("\n"_n, pieces);
}

}  // namespace

Ref make_extract_requirements(PyObject* globals) {
  return make_function(
      globals, define<extract_requirements>("extract_requirements", {{"prompt", builtin::str}},
                                            "Get requirement part as new prompt\n\n    Args:\n"
                                            "        prompt (str): prompt text\n    "));
}

}  // namespace zem::drawsmith
