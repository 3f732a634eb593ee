/*
 * Reads money columns into currency::Money, one reader with a fallback and one handing every
 * failure back, and writes amounts out again as text.
 */
#include "database/money.h"

namespace vorla::database {

currency::Money MoneyAt(const Row& row, size_t i, const std::string& code) {
  auto raw = row.OptStr(i);
  if (!raw) return currency::Money(0, code);
  // The exact text is tried before the double.
  if (auto m = currency::FromDecimalString(code, *raw)) return *m;
  return currency::NewCurrency(code, row.Float(i));
}

Result<currency::Money> StrictMoneyAt(const Row& row, size_t i, const std::string& code) {
  auto text = row.StrictStr(i);
  if (!text) return std::unexpected(text.error());
  return currency::FromDecimalString(code, *text);
}

std::string MoneyText(const std::optional<currency::Money>& m) { return m ? m->ToDecimalString() : "0"; }

}  // namespace vorla::database
