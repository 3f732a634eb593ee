// Money: a whole number of minor units (always amount x 100, whatever the
// currency) with an upper-case ISO 4217 code. Arithmetic is exact integer
// arithmetic; mixing two currencies is an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vorla::currency {

// One entry of the ISO 4217 table: how amounts of the currency are shown.
// Template: "1" marks the number and "$" the symbol ("$1", "1 $", "1$").
struct CurrencyInfo {
  std::string_view Code;
  int Digits = 2;               // decimals shown
  std::string_view Grapheme;    // symbol
  std::string_view Template;
  std::string_view Decimal;     // decimal separator
  std::string_view Thousand;    // thousands separator
};

// Lookup returns the table entry of an upper-case code, or nullptr when the
// table does not list it.
const CurrencyInfo* Lookup(std::string_view code);

// The whole table, sorted by code.
const std::vector<CurrencyInfo>& Currencies();

class Money {
 public:
  Money() = default;  // zero without a currency
  Money(int64_t minorUnits, std::string_view code);

  int64_t Amount() const { return amount_; }
  const std::string& Currency() const { return code_; }

  bool IsZero() const { return amount_ == 0; }
  bool IsPositive() const { return amount_ > 0; }
  bool IsNegative() const { return amount_ < 0; }
  bool SameCurrency(const Money& o) const { return code_ == o.code_; }

  // Fail with "currencies don't match" for another currency, and with
  // "amount out of range" when the result leaves the 64-bit range.
  Result<Money> Add(const Money& o) const;
  Result<Money> Subtract(const Money& o) const;
  Result<Money> Multiply(int64_t factor) const;
  // Negate and Absolute keep the currency; the most negative amount saturates.
  Money Negate() const;
  Money Absolute() const;

  // Comparisons fail with "currencies don't match" for another currency.
  Result<int> Compare(const Money& o) const;  // -1, 0, 1
  Result<bool> Equals(const Money& o) const;
  Result<bool> GreaterThan(const Money& o) const;
  Result<bool> GreaterThanOrEqual(const Money& o) const;
  Result<bool> LessThan(const Money& o) const;
  Result<bool> LessThanOrEqual(const Money& o) const;

  // Split divides the amount into n parts: each the amount divided by n, cut
  // toward zero, and the first |amount mod n| parts one minor unit more in
  // the amount's sign. n <= 0 fails with "split must be higher than zero".
  Result<std::vector<Money>> Split(int n) const;

  // Display text from the currency table: symbol by the template, thousands
  // grouping, the currency's decimals over the minor-unit count and a leading
  // "-" when negative ("$1,234.56", "-$5.00"). A code the table does not list
  // shows with two decimals, "." and ",", followed directly by the code.
  std::string Display() const;

  // Exact decimal text in major units with two decimals ("-12.35", "0.05"),
  // for DECIMAL columns.
  std::string ToDecimalString() const;
  // Major units as a double (minor units / 100), for FLOAT columns.
  double AsMajorUnits() const { return static_cast<double>(amount_) / 100.0; }

  // JSON form {"amount":N,"currency":"XXX"}; a zero value without a currency
  // writes amount 0 and "".
  nlohmann::ordered_json ToJSON() const;
  // From an object with an integer "amount" and a string "currency"; a
  // missing key reads as 0 or "", a wrong type or a non-object fails.
  static Result<Money> FromJSON(const nlohmann::ordered_json& j);
  static Result<Money> FromJSON(const nlohmann::json& j);

  // Identity: same amount and same code.
  bool operator==(const Money&) const = default;

 private:
  int64_t amount_ = 0;
  std::string code_;
};

// NewCurrency makes money from an amount in major units: amount x 100 in
// double precision, rounded half away from zero (1.005 gives 100, 0.125 gives
// 13); the factor is 100 for every currency. NaN gives 0; amounts beyond the
// 64-bit range saturate.
Money NewCurrency(std::string_view code, double amount);

// FromDecimalString parses decimal text ("12.345", "-0.5", "+3") exactly and
// rounds half away from zero at two decimals, without going through a double.
// Fails for anything but an optional sign, digits and at most one point, or
// an amount beyond the 64-bit range of minor units.
Result<Money> FromDecimalString(std::string_view code, std::string_view text);

// FromNumberText is FromDecimalString that also takes an exponent ("1e3",
// "-2.675E-1", "1e-05"): the text a number cell or a JSON number is written
// as. The point is moved in the text, so the amount stays exact (1.005 gives
// 101). Fails as FromDecimalString does, and for an exponent without digits.
Result<Money> FromNumberText(std::string_view code, std::string_view text);

// nlohmann hooks, so Money can sit inside JSON built by callers.
void to_json(nlohmann::ordered_json& j, const Money& m);
void to_json(nlohmann::json& j, const Money& m);

}  // namespace vorla::currency
