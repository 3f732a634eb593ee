// The purchase that prices a unit of energy: a read of table transactions
// for the unit price of the tariffs (tariff/unitprice.h).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// LastEnergyPurchaseID is the highest uniq among the portal's transactions of
// the account that bought energy (wh above 0) as a cash sale (type beginning
// "cash") or from the wallet (type "wallet"), neither a reversal (status
// "REVERSAL") nor reversed (substatus "REVERSED"); nullopt when there is none.
// The database's error is returned unwrapped.
Result<std::optional<int64_t>> LastEnergyPurchaseID(Database& db, const std::string& portal,
                                                    const std::string& account);

}  // namespace vorla::database
