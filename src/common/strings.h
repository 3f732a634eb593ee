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

// UTF8CutPoint is the length of the longest prefix of s, at most max bytes,
// that does not end inside a (valid) UTF-8 sequence: s.substr(0, UTF8CutPoint(s, max))
// keeps whole characters.
constexpr size_t UTF8CutPoint(std::string_view s, size_t max) {
  if (s.size() <= max) return s.size();
  size_t n = max;
  // A character has at most three continuation bytes; invalid text is cut anyway.
  for (int k = 0; k < 3 && n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80; ++k) --n;
  return n;
}

// IsTrueWord tells whether s is one of the usual text forms of true ("1",
// "t", "T", "true", "TRUE", "True"), as query flags and stored flags are
// read; any other text reads as false.
constexpr bool IsTrueWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace vorla
