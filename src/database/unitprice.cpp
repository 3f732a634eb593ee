/*
 * Asks the database for one aggregate over transactions and passes its value or error on.
 */
#include "database/unitprice.h"

namespace vorla::database {

namespace {

constexpr const char* kLastEnergyPurchase =
    "SELECT MAX(uniq) FROM transactions WHERE (type LIKE 'cash%' OR type = 'wallet') AND status != 'REVERSAL' AND "
    "substatus != 'REVERSED' AND wh > 0 AND portal = ? AND account = ?";

}  // namespace

Result<std::optional<int64_t>> LastEnergyPurchaseID(Database& db, const std::string& portal,
                                                    const std::string& account) {
  auto row = db.QueryRow(Context{}, kLastEnergyPurchase, portal, account);
  if (!row) return std::unexpected(row.error());
  // MAX over no rows still gives one row, holding NULL, which OptInt turns into nullopt.
  return row->OptInt(0);
}

}  // namespace vorla::database
