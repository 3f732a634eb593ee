// Request bodies for tests and benchmarks of the JSON readers.
#pragma once

#include <cstddef>
#include <string>

namespace vorla::testing {

// ManyKeys is an object of n distinct short keys, each with the value 0, then
// extra members (text starting with ',' or empty).
inline std::string ManyKeys(size_t n, const std::string& extra = "") {
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  std::string out = "{";
  for (size_t i = 0; i < n; ++i) {
    if (i) out += ',';
    out += "\"k";
    for (size_t v = i;; v /= 62) {
      out += kChars[v % 62];
      if (v < 62) break;
    }
    out += "\":0";
  }
  out += extra;
  out += '}';
  return out;
}

}  // namespace vorla::testing
