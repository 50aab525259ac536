/*
 * Table tests of PanicIf's rules for one value, two values and other counts, plus a check that a
 * raised Panic carries a non-empty call stack.
 */
#include "app/util/panic.hpp"

#include <gtest/gtest.h>

namespace {

// Runs f and returns the text of the failure it raised, or "(returned)".
template <typename F>
std::string outcome(F f) {
  // Only util::Panic is caught; any other exception escapes and fails the test.
  try {
    f();
  } catch (const util::Panic& p) {
    return p.what();
  }
  return "(returned)";
}

TEST(PanicIf, RulesByNumberAndKindOfValues) {
  struct Case {
    const char* name;
    std::function<void()> call;
    std::string want;
  };
  // 42 returns because a single value raises only when it is a set Error or non-empty text.
  // PanicIf(1, "x") raises even though 1 is true, since the first of a pair must have type bool.
  const Case cases[] = {
      {"no error", [] { util::PanicIf(util::Error()); }, "(returned)"},
      {"error", [] { util::PanicIf(util::Error("disk full")); }, "disk full"},
      {"empty text", [] { util::PanicIf(std::string()); }, "(returned)"},
      {"text", [] { util::PanicIf("boom"); }, "boom"},
      {"null", [] { util::PanicIf(nullptr); }, "(returned)"},
      {"other kind", [] { util::PanicIf(42); }, "(returned)"},
      {"false pair", [] { util::PanicIf(false, util::Error("x")); }, "(returned)"},
      {"true pair", [] { util::PanicIf(true, util::Error("disk full")); }, "disk full"},
      {"true pair, text", [] { util::PanicIf(true, "why"); }, "why"},
      {"pair without boolean", [] { util::PanicIf(1, "x"); },
       "PanicIf: the first of two values must be a boolean"},
      {"three values", [] { util::PanicIf(1, 2, 3); }, "invalid PanicIf variable numbers(1,2): 3"},
      {"no values", [] { util::PanicIf(); }, "invalid PanicIf variable numbers(1,2): 0"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.call), c.want) << c.name;
}

TEST(PanicIf, FailureCarriesTheCallChain) {
  try {
    util::PanicIf(util::Error("disk full"));
    // Reached only when PanicIf returned instead of raising.
    FAIL() << "PanicIf returned";
  } catch (const util::Panic& p) {
    EXPECT_FALSE(p.trace().empty());
  }
}

}  // namespace
