// The balance a meter draws on: the meter's AMIWallet chooses the customer's
// currency wallet ("currency") or the customer's unit wallet of the meter's
// unit ("units").
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "wallet/data.h"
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

// GetBalanceByMeterToDate sums the journal of the wallet the meter draws on
// up to end (a unit sum rounded to two decimals); it creates no wallet row.
// Errors: "failed to get unit wallet for customer ..." (also for a customer
// without unit journal rows up to end), "failed to get currency wallet for
// customer: ...".
Result<WalletBalance> GetBalanceByMeterToDate(const Context& ctx, database::Database& db,
                                              const database::CustomerRef& customer, const database::Meter& meter,
                                              database::Time end);

// The balances of one account's meters, by serial number.
struct Balance {
  std::string Account;
  std::map<std::string, WalletBalance> Meter;
  std::optional<Error> Err;  // an account's failure inside the bulk computation
};
using Balances = std::vector<Balance>;

// JSON form: "account" and "meter" (serial numbers in ascending order), each
// left out when empty.
nlohmann::ordered_json ToJSON(const Balance& b);
nlohmann::ordered_json ToJSON(const Balances& bs);
nlohmann::ordered_json LogObject(const Balance& b);
nlohmann::ordered_json LogObject(const Balances& bs);

// GetWalletBal is the balance (current for the zero end time, else up to
// end) of the meter, named by serial number or device id, of the portal's
// customer named by account or contract number. The meter must be the
// customer's: a meter of another account or portal is not found. Errors:
// "failed looking up customer information: ...", "failed looking up meter
// information: ...", or the balance's own.
Result<Balance> GetWalletBal(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& account, const std::string& meter, database::Time end);

// GetBulkWalletBalances computes the balances of every meter of each account
// (sorted, repeats dropped), in that order, with a few statements for the
// whole list: the customers, their meters, their currency and their unit
// wallets (and, for the current balances, the rows made for missing
// wallets). An account whose customer or meters cannot be read (no meter
// either) ends the call with its error, the first such account of the
// sorted list, before any wallet is read. A wallet that cannot be read only
// leaves its meters' entries empty.
Result<Balances> GetBulkWalletBalances(const Context& ctx, database::Database& db, const std::string& portal,
                                       std::vector<std::string> accounts, database::Time end);


// EachAccountWithPositiveWallet hands fn the portal's accounts whose
// currency wallet is above zero as they are read, one at a time; fn's error
// ends the listing and is returned as it is. Error: "failed getting wallet
// information: ...".
Status EachAccountWithPositiveWallet(const Context& ctx, database::Database& db, const std::string& portal,
                                     const std::function<Status(const WalletEntry&)>& fn);

}  // namespace vorla::wallet
