#include "meter/read.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vorla::meter::read {

double ToWh(double kwh) {
  if (!std::isfinite(kwh)) return kwh * 1000;
  if (kwh == 0) return 0;

  // Shortest scientific form: [-]d[.ddd]e±xx, at most 17 significant digits.
  char buf[64];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, kwh, std::chars_format::scientific);
  if (ec != std::errc()) return std::round(kwh * 1000);
  std::string_view text(buf, static_cast<size_t>(end - buf));

  const bool negative = text.front() == '-';
  if (negative) text.remove_prefix(1);
  const size_t e = text.find('e');
  std::string digits;
  for (char ch : text.substr(0, e))
    if (ch != '.') digits.push_back(ch);
  int exp = 0;
  std::string_view expText = text.substr(e + 1);
  if (!expText.empty() && expText.front() == '+') expText.remove_prefix(1);
  std::from_chars(expText.data(), expText.data() + expText.size(), exp);

  // The value is digits × 10^(exp − (n − 1)); in Wh three places more.
  const int n = static_cast<int>(digits.size());
  const int shift = exp - (n - 1) + 3;
  double wh = 0;
  if (shift >= 0) {
    wh = std::strtod(digits.c_str(), nullptr) * std::pow(10.0, shift);
  } else {
    const int drop = -shift;
    if (drop <= n) {
      uint64_t whole = 0;
      for (int i = 0; i < n - drop; ++i) whole = whole * 10 + static_cast<uint64_t>(digits[i] - '0');
      // A first dropped digit of 5 or more means half or above: away from zero.
      if (digits[n - drop] >= '5') ++whole;
      wh = static_cast<double>(whole);
    }
  }
  if (wh == 0) return 0;
  return negative ? -wh : wh;
}

}  // namespace vorla::meter::read
