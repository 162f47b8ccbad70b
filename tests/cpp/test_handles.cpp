// The left-to-right handles module code reads with: the container before the
// key, the callee before its arguments, the arguments in the order written.
#include <string>
#include <tuple>
#include <vector>

#include "host.hpp"

namespace hostpy_test {
namespace {

using namespace hostpy;
using namespace hostpy::literals;

// A body's bound arguments are as many as its parameter list: a structured
// binding with another count does not compile.
static_assert(std::tuple_size_v<decltype(std::declval<Args<3>>().args())> == 3);

TEST(Handles, ReadTheContainerBeforeTheKeyAndTheCalleeBeforeItsArguments) {
  std::vector<int> order;
  auto read = [&order](int step, const Ref& value) {
    order.push_back(step);
    return value.copy();
  };
  Ref reason = str("stop");
  Ref choice = dict({{"finish_reason"_n, reason}});
  Ref choices = list({choice});
  Ref chunk = dict({{"choices"_n, choices}});
  Ref read_reason = read(1, chunk)[read(2, Ref::borrow("choices"_n))][0]["finish_reason"_n];
  EXPECT_EQ(read_reason.get(), reason.get());

  Ref spec = str("{} {} {k}");
  Ref one = integer(1), two = integer(2), three = integer(3);
  Ref text = read(3, spec).attr("format"_n)(
      {read(4, one), read(5, two), kw("k"_n, read(6, three))});
  EXPECT_EQ(utf8(text), "1 2 3");
  EXPECT_EQ(order, (std::vector<int>{1, 2, 3, 4, 5, 6}));
}

TEST(Handles, KeywordAndDoubleStarArgumentsFollowTheCallSiteRules) {
  Ref spec = str("{k}");
  Ref one = integer(1), two = integer(2);
  Ref mapping = dict({{"k"_n, two}});
  Ref formatted = spec.attr("format"_n)({spread(mapping)});
  EXPECT_EQ(utf8(formatted), "2");
  // Either order of `k=` and `**{"k": ...}` is the host's TypeError.
  for (bool keyword_first : {true, false}) {
    SCOPED_TRACE(keyword_first);
    Ref format = spec.attr("format"_n);
    EXPECT_THROW(keyword_first ? format({kw("k"_n, one), spread(mapping)})
                               : format({spread(mapping), kw("k"_n, one)}),
                 Error);
    std::string error = take_error();
    EXPECT_NE(error.find("TypeError"), std::string::npos) << error;
    EXPECT_NE(error.find("multiple values for keyword argument 'k'"), std::string::npos) << error;
  }
  Ref not_a_mapping = integer(3);
  EXPECT_THROW(spec.attr("format"_n)({spread(not_a_mapping)}), Error);
  EXPECT_NE(take_error().find("must be a mapping"), std::string::npos);
}

TEST(Handles, FromImportBindsEachName) {
  Ref globals = dict();
  setitem(globals, "__name__"_n, "handles_test"_n);
  setitem(globals, "__builtins__"_n, PyEval_GetBuiltins());
  from_import(globals, "os.path", {"join", "sep"});
  Ref os_path = Ref::steal(PyImport_ImportModule("os.path"));
  EXPECT_EQ(getitem(globals, "join"_n).get(), os_path.attr("join"_n).get());
  EXPECT_EQ(getitem(globals, "sep"_n).get(), os_path.attr("sep"_n).get());
  EXPECT_THROW(from_import(globals, "os.path", {"no_such_name"}), Error);
  EXPECT_NE(take_error().find("ImportError: cannot import name 'no_such_name'"), std::string::npos);
}

}  // namespace
}  // namespace hostpy_test
