// Small text helpers shared across the service.
#pragma once

#include <string_view>

namespace vorla {

// EqualFold tells whether a and b are equal when ASCII letters are compared
// without regard to case (other bytes must match exactly), as JSON keys and
// HTTP header names are matched.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

}  // namespace vorla
