// Version comparison by digit runs and architecture normalisation.
#include "base/version.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <vector>

namespace brisvane {

namespace {

// Turns version texts into lists of numbers and compares those, and separately folds architecture
// spellings to one name. A text without digits gives an empty list, which compares equal to "0".
std::vector<std::uint64_t> version_numbers(std::string_view text) {
  constexpr std::uint64_t MAX = std::numeric_limits<std::uint64_t>::max();
  std::vector<std::uint64_t> numbers;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (text[pos] < '0' || text[pos] > '9') {
      ++pos;
      continue;
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (; pos < text.size() && text[pos] >= '0' && text[pos] <= '9'; ++pos) {
      const std::uint64_t digit = static_cast<std::uint64_t>(text[pos] - '0');
      // Overflow is judged on the value, so leading zeros never count against a run.
      if (value > (MAX - digit) / 10) overflow = true;
      // After an overflow the loop still consumes the remaining digits, so they cannot start a
      // second run.
      if (!overflow) value = value * 10 + digit;
    }
    // The 0 holds the run's place, keeping later numbers in their positions.
    numbers.push_back(overflow ? 0 : value);
  }
  return numbers;
}

}  // namespace

std::strong_ordering compare_versions(std::string_view a, std::string_view b) {
  const std::vector<std::uint64_t> left = version_numbers(a);
  const std::vector<std::uint64_t> right = version_numbers(b);
  const std::size_t count = std::max(left.size(), right.size());
  for (std::size_t i = 0; i < count; ++i) {
    // Padding makes "1.2" equal "1.2.0", but "1.2-beta3" reads as 1, 2, 3 and so ranks above
    // "1.2".
    const std::uint64_t x = i < left.size() ? left[i] : 0;
    const std::uint64_t y = i < right.size() ? right[i] : 0;
    if (x != y) return x <=> y;
  }
  return std::strong_ordering::equal;
}

std::string normalize_arch(std::string_view text) {
  std::string folded(text);
  // Only A to Z are folded, so the result does not depend on the locale.
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (folded == "x64" || folded == "amd64" || folded == "x86_64") return "x64";
  if (folded == "arm64" || folded == "aarch64") return "arm64";
  return "unknown";
}

}  // namespace brisvane
