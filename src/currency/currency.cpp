/*
 * Holds money as whole minor units with an upper-case currency code, and does its arithmetic,
 * comparison, splitting, formatting and parsing. Adding, subtracting and comparing refuse
 * differing currencies. Overflow in the checked operations is an error, while Negate and
 * NewCurrency clamp to the int64 range. FromNumberText rewrites text with an exponent as plain
 * decimals for FromDecimalString, which does the rounding. Decimal input and ToDecimalString count
 * 100 minor units to the unit, whereas Display takes the number of decimals from the currency's
 * entry.
 */
#include "currency/currency.h"

#include <cmath>
#include <limits>

namespace vorla::currency {
namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

// Changes ASCII letters only, so the result does not depend on the locale.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::unexpected<Error> Mismatch() { return Fail("currencies don't match", ErrorKind::InvalidInput); }
std::unexpected<Error> OutOfRange() { return Fail("amount out of range", ErrorKind::InvalidInput); }

// Subtracting as uint64_t avoids negating the lowest int64 value, which has no positive
// counterpart; it gives 2^63.
uint64_t Magnitude(int64_t v) {
  return v < 0 ? static_cast<uint64_t>(0) - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
}

// Groups the digits of a whole number by threes from the right.
std::string Group(std::string_view digits, std::string_view sep) {
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 * sep.size());
  for (size_t i = 0; i < digits.size(); ++i) {
    // A separator goes in where a multiple of three digits is left: "1234567" gets one at i = 1
    // and i = 4, giving "1,234,567".
    if (i > 0 && (digits.size() - i) % 3 == 0) out.append(sep);
    out.push_back(digits[i]);
  }
  return out;
}

// A missing amount counts as 0 and a missing currency as an empty code, but a member present with
// the wrong type, null included, is an error.
template <typename Json>
Result<Money> MoneyFromJSON(const Json& j) {
  if (!j.is_object()) return Fail("money must be an object with amount and currency", ErrorKind::InvalidInput);
  int64_t amount = 0;
  std::string code;
  if (auto it = j.find("amount"); it != j.end()) {
    // Tested first because is_number_integer also holds for unsigned values, and one above kMax
    // would turn negative in the cast.
    if (it->is_number_unsigned()) {
      auto u = it->template get<uint64_t>();
      if (u > static_cast<uint64_t>(kMax)) return OutOfRange();
      amount = static_cast<int64_t>(u);
    } else if (it->is_number_integer()) {
      amount = it->template get<int64_t>();
    } else {
      return Fail("money amount must be a whole number of minor units", ErrorKind::InvalidInput);
    }
  }
  if (auto it = j.find("currency"); it != j.end()) {
    if (!it->is_string()) return Fail("money currency must be a text", ErrorKind::InvalidInput);
    code = it->template get<std::string>();
  }
  return Money(amount, code);
}

}  // namespace

Money::Money(int64_t minorUnits, std::string_view code) : amount_(minorUnits), code_(Upper(code)) {}

Result<Money> Money::Add(const Money& o) const {
  if (!SameCurrency(o)) return Mismatch();
  int64_t r;
  if (__builtin_add_overflow(amount_, o.amount_, &r)) return OutOfRange();
  return Money(r, code_);
}

Result<Money> Money::Subtract(const Money& o) const {
  if (!SameCurrency(o)) return Mismatch();
  int64_t r;
  if (__builtin_sub_overflow(amount_, o.amount_, &r)) return OutOfRange();
  return Money(r, code_);
}

Result<Money> Money::Multiply(int64_t factor) const {
  int64_t r;
  if (__builtin_mul_overflow(amount_, factor, &r)) return OutOfRange();
  return Money(r, code_);
}

Money Money::Negate() const {
  Money m = *this;
  // -kMin does not fit int64_t, so the lowest value becomes kMax, one short of its magnitude.
  // Absolute shares this.
  m.amount_ = amount_ == kMin ? kMax : -amount_;
  return m;
}

Money Money::Absolute() const { return amount_ < 0 ? Negate() : *this; }

Result<int> Money::Compare(const Money& o) const {
  if (!SameCurrency(o)) return Mismatch();
  return amount_ < o.amount_ ? -1 : (amount_ > o.amount_ ? 1 : 0);
}

namespace {
// Hands a currency mismatch on as an error, so that it cannot be read as a plain false.
template <typename Pred>
Result<bool> CompareWith(const Result<int>& c, Pred pred) {
  if (!c) return Fail(c.error());
  return pred(*c);
}
}  // namespace

Result<bool> Money::Equals(const Money& o) const {
  return CompareWith(Compare(o), [](int c) { return c == 0; });
}
Result<bool> Money::GreaterThan(const Money& o) const {
  return CompareWith(Compare(o), [](int c) { return c > 0; });
}
Result<bool> Money::GreaterThanOrEqual(const Money& o) const {
  return CompareWith(Compare(o), [](int c) { return c >= 0; });
}
Result<bool> Money::LessThan(const Money& o) const {
  return CompareWith(Compare(o), [](int c) { return c < 0; });
}
Result<bool> Money::LessThanOrEqual(const Money& o) const {
  return CompareWith(Compare(o), [](int c) { return c <= 0; });
}

// Each part gets the truncated quotient, and the remainder is dealt out one unit at a time from
// the front, so the sum stays exact: 100 by 3 gives 34, 33, 33, and -100 gives -34, -33, -33. The
// remainder is smaller than n, which keeps the index inside parts.
Result<std::vector<Money>> Money::Split(int n) const {
  if (n <= 0) return Fail("split must be higher than zero", ErrorKind::InvalidInput);
  const int64_t part = amount_ / n;
  const int64_t rest = amount_ % n;  // carries the amount's sign
  std::vector<Money> parts(static_cast<size_t>(n), Money(part, code_));
  const int64_t step = rest < 0 ? -1 : 1;
  const uint64_t extra = Magnitude(rest);
  for (uint64_t i = 0; i < extra; ++i) parts[i].amount_ += step;
  return parts;
}

std::string Money::Display() const {
  const CurrencyInfo* info = Lookup(code_);
  // An unknown code is shown with two decimals and the code after the number: 1234 of an unknown
  // "XYZ" gives "12.34XYZ".
  const CurrencyInfo fallback{code_, 2, code_, "1$", ".", ","};
  if (info == nullptr) info = &fallback;

  const size_t decimals = static_cast<size_t>(info->Digits);
  std::string digits = std::to_string(Magnitude(amount_));
  // Leaves at least one digit before the decimal mark: with two decimals, 5 becomes "005" and then
  // 0.05.
  if (digits.size() < decimals + 1) digits.insert(0, decimals + 1 - digits.size(), '0');

  const std::string_view all(digits);
  std::string number = Group(all.substr(0, all.size() - decimals), info->Thousand);
  if (decimals > 0) {
    number.append(info->Decimal);
    number.append(all.substr(all.size() - decimals));
  }

  std::string out;
  // The sign stands before the whole template, in which '1' marks the number and '$' the grapheme.
  if (amount_ < 0) out.push_back('-');
  for (char c : info->Template) {
    if (c == '1') {
      out.append(number);
    } else if (c == '$') {
      out.append(info->Grapheme);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Writes two decimals whatever the currency, the scale FromDecimalString reads: -5 gives "-0.05".
std::string Money::ToDecimalString() const {
  std::string digits = std::to_string(Magnitude(amount_));
  if (digits.size() < 3) digits.insert(0, 3 - digits.size(), '0');
  std::string out;
  if (amount_ < 0) out.push_back('-');
  out.append(digits, 0, digits.size() - 2);
  out.push_back('.');
  out.append(digits, digits.size() - 2, 2);
  return out;
}

nlohmann::ordered_json Money::ToJSON() const {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["amount"] = amount_;
  j["currency"] = code_;
  return j;
}

Result<Money> Money::FromJSON(const nlohmann::ordered_json& j) { return MoneyFromJSON(j); }
Result<Money> Money::FromJSON(const nlohmann::json& j) { return MoneyFromJSON(j); }

// These overloads are the hooks nlohmann/json finds by argument-dependent lookup when a Money is
// converted to JSON.
void to_json(nlohmann::ordered_json& j, const Money& m) { j = m.ToJSON(); }
void to_json(nlohmann::json& j, const Money& m) {
  j = nlohmann::json::object();
  j["amount"] = m.Amount();
  j["currency"] = m.Currency();
}

Money NewCurrency(std::string_view code, double amount) {
  const double r = std::round(amount * 100.0);  // halves away from zero
  int64_t minor;
  // The range tests precede the cast, which is undefined outside int64_t. They compare with 2^63
  // because kMax has no exact double; -2^63 has one and may be cast. Infinities end at the limits.
  if (std::isnan(r)) {
    minor = 0;
  } else if (r >= 9223372036854775808.0) {  // 2^63
    minor = kMax;
  } else if (r < -9223372036854775808.0) {
    minor = kMin;
  } else {
    minor = static_cast<int64_t>(r);
  }
  return Money(minor, code);
}

// Builds the magnitude first and applies the sign last, so the lowest result is -kMax and the
// negation cannot overflow. "-12.345" goes through 12, 1200, 1230 and 1234, rounds to 1235 and
// returns -1235.
Result<Money> FromDecimalString(std::string_view code, std::string_view text) {
  auto bad = [&] {
    return Fail("invalid decimal amount \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
  };
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }
  int64_t units = 0;  // magnitude in minor units, before rounding
  bool anyDigit = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    anyDigit = true;
    if (__builtin_mul_overflow(units, 10, &units) || __builtin_add_overflow(units, text[i] - '0', &units)) {
      return OutOfRange();
    }
  }
  if (__builtin_mul_overflow(units, 100, &units)) return OutOfRange();
  bool roundUp = false;
  if (i < text.size() && text[i] == '.') {
    ++i;
    for (size_t pos = 0; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++pos) {
      anyDigit = true;
      const int d = text[i] - '0';
      if (pos < 2) {
        if (__builtin_add_overflow(units, pos == 0 ? d * 10 : d, &units)) return OutOfRange();
      } else if (pos == 2) {
        roundUp = d >= 5;  // the third decimal alone decides a half or more
      }
    }
  }
  // Text with no digit, such as "-" or ".", and leftover characters are refused; "5." and ".5"
  // pass.
  if (!anyDigit || i != text.size()) return bad();
  if (roundUp && __builtin_add_overflow(units, 1, &units)) return OutOfRange();
  return Money(negative ? -units : units, code);
}

// Moves the point within the digit text and uses no double, so no precision is lost. "1.5e3" has
// digits "15" and point 1; the exponent moves it to 4, and "1500" gives 150000 minor units.
Result<Money> FromNumberText(std::string_view code, std::string_view text) {
  const size_t e = text.find_first_of("eE");
  if (e == std::string_view::npos) return FromDecimalString(code, text);
  auto bad = [&] {
    return Fail("invalid decimal amount \"" + std::string(text) + "\"", ErrorKind::InvalidInput);
  };
  std::string_view mantissa = text.substr(0, e);
  std::string_view exponent = text.substr(e + 1);
  bool negative = false;
  if (!mantissa.empty() && (mantissa.front() == '+' || mantissa.front() == '-')) {
    negative = mantissa.front() == '-';
    mantissa.remove_prefix(1);
  }
  // The mantissa's digits without the point, and where the point stands.
  std::string digits;
  digits.reserve(mantissa.size());
  int64_t point = -1;
  for (char c : mantissa) {
    if (c == '.' && point < 0) {
      point = static_cast<int64_t>(digits.size());
    } else if (c >= '0' && c <= '9') {
      digits += c;
    } else {
      return bad();
    }
  }
  if (digits.empty()) return bad();
  if (point < 0) point = static_cast<int64_t>(digits.size());

  bool expNegative = false;
  if (!exponent.empty() && (exponent.front() == '+' || exponent.front() == '-')) {
    expNegative = exponent.front() == '-';
    exponent.remove_prefix(1);
  }
  if (exponent.empty() || exponent.find_first_not_of("0123456789") != std::string_view::npos) return bad();
  const size_t firstDigit = digits.find_first_not_of('0');
  // Zero is settled only after the exponent is checked, so "0e999999" is 0 while "0ex" is an
  // error.
  if (firstDigit == std::string::npos) return Money(0, code);
  // A nonzero amount: its leading zeros dropped, the point moved by the
  // exponent. Beyond 19 integer digits no amount fits; a first digit four
  // or more places after the point rounds to zero.
  point -= static_cast<int64_t>(firstDigit);
  digits.erase(0, firstDigit);
  int64_t shift = 0;
  for (char c : exponent) {
    shift = shift * 10 + (c - '0');
    if (shift > 100000) break;  // far beyond either limit
  }
  point += expNegative ? -shift : shift;
  if (point > 19) return OutOfRange();
  // At -2 the first digit is the third decimal and can still round up: "5e-3" becomes "0.005" and
  // gives 1.
  if (point < -2) return Money(0, code);
  std::string plain = negative ? "-" : "";
  // point now counts the digits before the decimal point. Zero or less needs zeros after it, a
  // value past the digits needs zeros appended, and otherwise it splits them, as "1234e-2" becomes
  // "12.34".
  if (point <= 0) {
    plain += "0.";
    plain.append(static_cast<size_t>(-point), '0');
    plain += digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    plain += digits;
    plain.append(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    plain.append(digits, 0, static_cast<size_t>(point));
    plain += '.';
    plain.append(digits, static_cast<size_t>(point));
  }
  return FromDecimalString(code, plain);
}

}  // namespace vorla::currency
