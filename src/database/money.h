// Money columns. The shared tables keep amounts in major units (DECIMAL);
// a value reads as its exact decimal text times 100, rounded half away from
// zero, in minor units of the currency given (1.005 reads as 101, not as the
// 100 a double would give), and is written as exact decimal text.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::database {

// MoneyAt reads column i: NULL reads as zero. A value that is not decimal
// text (a floating-point column) falls back to the double.
currency::Money MoneyAt(const Row& row, size_t i, const std::string& code);

// StrictMoneyAt reads column i, which must hold decimal text.
Result<currency::Money> StrictMoneyAt(const Row& row, size_t i, const std::string& code);

// MoneyText is the column value of m: exact decimal text, 0 without a value.
std::string MoneyText(const std::optional<currency::Money>& m);

}  // namespace vorla::database
