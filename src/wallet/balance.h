// The balance a meter draws on: the meter's AMIWallet chooses the customer's
// currency wallet ("currency") or the customer's unit wallet of the meter's
// unit ("units").
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/meters.h"

namespace vorla::wallet {

// At most one side is filled, by the meter's AMIWallet.
struct WalletBalance {
  std::optional<currency::Money> CurrWall;
  double UnitWall = 0;
  std::string Units;
  std::string EstAmt;  // estimated currency value of the unit balance, display text
};

// JSON form: "currency_balance", "unit_balance", "units", "est_amt", each
// left out when empty or zero.
nlohmann::ordered_json ToJSON(const WalletBalance& b);
// Log form: currency_balance (display text, only when present), unit_balance,
// units, est_amt.
nlohmann::ordered_json LogObject(const WalletBalance& b);

// GetCurrentBalanceByMeter reads the current balance of the wallet the meter
// draws on, creating a missing wallet row with balance 0. Any AMIWallet other
// than "currency" and "units" gives an empty balance. Errors: "failed to get
// currency wallet information: ..." or "failed to get unit wallet
// information: ...".
Result<WalletBalance> GetCurrentBalanceByMeter(const Context& ctx, database::Database& db,
                                               const database::CustomerRef& customer,
                                               const database::Meter& meter);

template <class C>
  requires requires(const C& c) {
    { c.Portal } -> std::convertible_to<std::string>;
    { c.Account } -> std::convertible_to<std::string>;
  }
Result<WalletBalance> GetCurrentBalanceByMeter(const Context& ctx, database::Database& db, const C& customer,
                                               const database::Meter& meter) {
  return GetCurrentBalanceByMeter(ctx, db, database::CustomerRef{customer.Portal, customer.Account}, meter);
}

}  // namespace vorla::wallet
