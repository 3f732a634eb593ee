// Small text helpers shared across the service.
#pragma once

#include <cstddef>
#include <cstdint>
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

// UTF8SequenceAt is the length of the well-formed UTF-8 sequence that
// starts at s[i] (no overlong form, no surrogate, nothing above U+10FFFF),
// or 0 when none starts there.
constexpr size_t UTF8SequenceAt(std::string_view s, size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) return 1;
  size_t len = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2;
    cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3;
    cp = c & 0x0Fu;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4;
    cp = c & 0x07u;
  } else {
    return 0;
  }
  if (i + len > s.size()) return 0;
  for (size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3Fu);
  }
  if ((len == 3 && (cp < 0x800 || (cp >= 0xD800 && cp <= 0xDFFF))) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)))
    return 0;
  return len;
}

// UTF8Length is the number of characters of s when s is well-formed UTF-8,
// else -1.
constexpr int64_t UTF8Length(std::string_view s) {
  int64_t chars = 0;
  for (size_t i = 0; i < s.size(); ++chars) {
    const size_t len = UTF8SequenceAt(s, i);
    if (len == 0) return -1;
    i += len;
  }
  return chars;
}

// IsTrueWord tells whether s is one of the usual text forms of true ("1",
// "t", "T", "true", "TRUE", "True"), as query flags and stored flags are
// read; any other text reads as false.
constexpr bool IsTrueWord(std::string_view s) {
  return s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True";
}

}  // namespace vorla
