// extract_requirements: cuts the requirement part out of a task prompt.
//
// The host's own text primitives find the markers, slice and split lines, so
// boundaries and indexes are exactly the host's. The filter then reads each
// line in place instead of making its stripped copy: a line is kept when it
// has a non-whitespace character and its first two non-whitespace characters
// are not "##".
#include "drawsmith.hpp"

namespace zem::drawsmith {
using namespace hostpy;
using namespace hostpy::literals;

namespace {

// What the host's str.strip() removes: every character that str.isspace()
// accepts. The set is fixed by the Unicode data the host carries and has not
// changed from 3.9 to 3.13.
bool is_space(Py_UCS4 c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x1F);
  if (c < 0x85) return false;
  return c == 0x85 || c == 0xA0 || c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 ||
         c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

bool keep_line(PyObject* line) {
  Py_ssize_t n = PyUnicode_GetLength(line);
  for (Py_ssize_t i = 0; i < n; ++i) {
    Py_UCS4 c = PyUnicode_ReadChar(line, i);
    if (is_space(c)) continue;
    // The stripped form starts here; its second character is line[i + 1]
    // unless the line ends, since '#' is not whitespace.
    return !(c == '#' && i + 1 < n && PyUnicode_ReadChar(line, i + 1) == '#');
  }
  return false;
}

constexpr Py_ssize_t kContextMarkerLength = 9;  // "# Context"

// extract_requirements(prompt)
Ref extract_requirements(Frame& f) {
  PyObject* prompt = f[0];
  if (!PyUnicode_Check(prompt)) {
    getattr(prompt, "split"_n);  // raises the host's AttributeError when it has none
    Ref type = type_display_name(prompt);
    raise(PyExc_TypeError, "extract_requirements() argument 'prompt' must be str, not %U",
          type.get());
  }
  Py_ssize_t n = PyUnicode_GetLength(prompt);
  Py_ssize_t start = PyUnicode_Find(prompt, "# Context"_n, 0, n, 1);
  if (start == -2) raise();
  start = start < 0 ? 0 : start + kContextMarkerLength;
  Py_ssize_t end = PyUnicode_Find(prompt, "# Instruction"_n, start, n, 1);
  if (end == -2) raise();
  if (end < 0) end = n;

  Ref part = Ref::steal(PyUnicode_Substring(prompt, start, end));
  Ref lines = Ref::steal(PyUnicode_Splitlines(part, 0));
  Ref new_lines = list();
  for (Py_ssize_t i = 0, count = PyList_Size(lines); i < count; ++i) {
    PyObject* line = PyList_GetItem(lines, i);
    if (keep_line(line)) append(new_lines, line);
  }
  return Ref::steal(PyUnicode_Join("\n"_n, new_lines));
}

}  // namespace

Ref make_extract_requirements(PyObject* globals) {
  return make_function(globals,
                       {.name = "extract_requirements",
                        .params = {{"prompt", reinterpret_cast<PyObject*>(&PyUnicode_Type)}},
                        .doc = "Get requirement part as new prompt\n\n    Args:\n        prompt (str): "
                               "prompt text\n    ",
                        .sync = extract_requirements});
}

}  // namespace zem::drawsmith
