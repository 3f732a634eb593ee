/*
 * Reads an optional money object out of parsed JSON, keeping an absent value apart from a zero
 * one. A wrong type or an out-of-range amount ends the read with an error before the output is
 * touched.
 */
#include "systemusers/jsonbody.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

namespace vorla::systemusers::jsonbody {

namespace {

// A JSON number as whole minor units, a fraction cut toward zero; nullopt
// beyond the 64-bit range.
std::optional<int64_t> WholeMinorUnits(const Json& v) {
  // Must come before the signed test, which also accepts unsigned values: 2^63 would pass there
  // and wrap to a negative amount.
  if (v.is_number_unsigned()) {
    const uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  // 1999.9 becomes 1999 and -0.5 becomes 0.
  const double d = std::trunc(v.get<double>());
  // 2^63 is the first double past the range.
  if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
  return static_cast<int64_t>(d);
}

}  // namespace

Status Money(const Json& obj, std::string_view key, std::optional<currency::Money>& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return TypeError(key, *v, "money");
  const Json* amount = Field(*v, "amount");
  const Json* code = Field(*v, "currency");
  if (amount && amount->is_null()) amount = nullptr;
  if (code && code->is_null()) code = nullptr;
  // With neither member set, out keeps its earlier value; a currency alone gives amount 0, and an
  // amount alone gives an empty currency code.
  if (!amount && !code) return {};
  int64_t minor = 0;
  if (amount) {
    if (!amount->is_number()) return TypeError("amount", *amount, "number");
    auto n = WholeMinorUnits(*amount);
    if (!n) return Fail("json: amount of \"" + std::string(key) + "\" out of range", ErrorKind::InvalidInput);
    minor = *n;
  }
  std::string currencyCode;
  if (code) {
    if (!code->is_string()) return TypeError("currency", *code, "string");
    currencyCode = code->get<std::string>();
  }
  out = currency::Money(minor, currencyCode);
  return {};
}

}  // namespace vorla::systemusers::jsonbody
