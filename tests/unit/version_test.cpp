// Tests of the version order and architecture normalisation.
#include "base/version.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace brisvane {
namespace {

// Checks version ordering and architecture names with tables of literal inputs. Versions compare
// by their runs of digits, with missing runs counting as 0, and each pair is tried in both
// directions. Architecture names either map to one of two known names or become "unknown".
TEST(CompareVersionsTest, OrdersByDigitRuns) {
  struct Case {
    std::string a;
    std::string b;
    std::strong_ordering order;
  };
  const auto less = std::strong_ordering::less;
  const auto equal = std::strong_ordering::equal;
  const auto greater = std::strong_ordering::greater;
  // Text between runs carries no weight: "2.0.0-beta" has the runs 2, 0, 0 and equals "2.0.0",
  // while "2.0.0-rc.1" adds a fourth run, 1, and so ranks above it.
  const std::vector<Case> cases = {
      {"1.10", "1.9", greater},
      {"1.2", "1.2.0", equal},
      {"1.2", "v1.2", equal},
      {"2.0.0-beta", "2.0.0", equal},
      {"2.0.0-rc.1", "2.0.0", greater},
      {"release", "0", equal},
      {"", "0.0.0", equal},
      {"", "0.0.1", less},
      {"1.2.3", "1.2.3.0", equal},
      {"1.2.3", "1.2.10", less},
      {"3.0.2+build.7", "3.0.2+build.12", less},
      {"1..2", "1.2", equal},
      {"0001.02", "1.2", equal},
      // A run too large for 64 bits counts as 0; leading zeros do not make a run too large.
      {"99999999999999999999", "1", less},
      {"18446744073709551616", "0", equal},
      {"18446744073709551615", "18446744073709551614", greater},
      {"000000000000000000000000018446744073709551615", "18446744073709551615", equal},
      {"1.99999999999999999999.5", "1.0.5", equal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.a + " vs " + c.b);
    EXPECT_EQ(compare_versions(c.a, c.b), c.order);
    // Comparing 0 with an ordering reverses it: less becomes greater, and equal stays equal.
    EXPECT_EQ(compare_versions(c.b, c.a), 0 <=> c.order);
  }
}

TEST(NormalizeArchTest, MapsKnownNamesAndNothingElse) {
  struct Case {
    std::string text;
    std::string name;
  };
  // Case is ignored but spaces are not trimmed, so "AMD64" maps to "x64" while " x64" stays
  // unknown.
  const std::vector<Case> cases = {
      {"x64", "x64"},         {"AMD64", "x64"},     {"x86_64", "x64"},
      {"X86_64", "x64"},      {"arm64", "arm64"},   {"AArch64", "arm64"},
      {" x64", "unknown"},    {"x64 ", "unknown"},  {"", "unknown"},
      {"x86", "unknown"},     {"ia64", "unknown"},  {"unknown", "unknown"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("[" + c.text + "]");
    EXPECT_EQ(normalize_arch(c.text), c.name);
  }
}

}  // namespace
}  // namespace brisvane
