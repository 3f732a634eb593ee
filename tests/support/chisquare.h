// A test of uniformity for random draws: Pearson's statistic of the counts
// of ten digits against the uniform distribution.
#pragma once

#include <array>
#include <cstdint>

namespace vorla::testing {

inline double DigitChiSquare(const std::array<int64_t, 10>& counts) {
  int64_t total = 0;
  for (auto c : counts) total += c;
  const double expected = static_cast<double>(total) / 10.0;
  double chi = 0;
  for (auto c : counts) chi += (static_cast<double>(c) - expected) * (static_cast<double>(c) - expected) / expected;
  return chi;
}

// With nine degrees of freedom a uniform source exceeds this once in a
// million runs.
inline constexpr double kDigitChiSquareLimit = 45.0;

}  // namespace vorla::testing
