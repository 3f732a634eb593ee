// Wallet balance rows: a customer's unit (energy) wallet of each unit name in
// table unitwallet, and the customer's currency wallet in table wallet. A
// balance row is the sum of its wallet's journal; the readers here create a
// missing one with balance 0.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/meters.h"

namespace vorla::database {

struct UnitWallet {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string Units;
  double Balance = 0;        // NULL reads as 0
  Time LastMod = ZeroTime();  // NULL reads as the zero time
};

// Log form: uniq, portal, account, balance, units.
nlohmann::ordered_json LogObject(const UnitWallet& w);

struct Wallet {
  std::string Portal;
  std::string Wallet;  // the account
  std::optional<currency::Money> Balance;
  Time LastMod = ZeroTime();
};

// Log form: portal, wallet, balance (display text), last mod.
nlohmann::ordered_json LogObject(const Wallet& w, const date::time_zone* zone);

// GetUnitWalletOfCustomer reads the customer's unit wallet of that unit name,
// creating it with balance 0 when there is none. Errors: the read's error as
// it comes, or "failed to create new unit wallet record: ...".
Result<UnitWallet> GetUnitWalletOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer,
                                           const std::string& units);

// The same for any customer record that carries Portal and Account.
template <class C>
  requires requires(const C& c) {
    { c.Portal } -> std::convertible_to<std::string>;
    { c.Account } -> std::convertible_to<std::string>;
  }
Result<UnitWallet> GetUnitWalletOfCustomer(const Context& ctx, Database& db, const C& customer,
                                           const std::string& units) {
  return GetUnitWalletOfCustomer(ctx, db, CustomerRef{customer.Portal, customer.Account}, units);
}

// CreateNewUnitWallet inserts the balance row and stores its new uniq in
// w.Uniq. The statement's error is returned unwrapped.
Status CreateNewUnitWallet(const Context& ctx, Database& db, UnitWallet& w);

// GetCurrencyWalletOfCustomer reads the customer's currency wallet, creating
// it with balance 0 when there is none; the balance is Money of the portal's
// currency. Errors: the portal lookup's error, the read's error, or the
// insert's ("failed to run query: ...").
Result<Wallet> GetCurrencyWalletOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer);

template <class C>
  requires requires(const C& c) {
    { c.Portal } -> std::convertible_to<std::string>;
    { c.Account } -> std::convertible_to<std::string>;
  }
Result<Wallet> GetCurrencyWalletOfCustomer(const Context& ctx, Database& db, const C& customer) {
  return GetCurrencyWalletOfCustomer(ctx, db, CustomerRef{customer.Portal, customer.Account});
}

// CreateNewCurrencyWallet inserts a balance row (a wallet without a balance
// writes 0). Error: "failed to run query: ...".
Status CreateNewCurrencyWallet(const Context& ctx, Database& db, const Wallet& w);

// DailyUnitUse sums the "USE" entries of the account's unit wallet per day
// of the month over the last `days` days of the database's clock, one value
// per day that has entries. The query's error comes unwrapped.
Result<std::vector<double>> DailyUnitUse(const Context& ctx, Database& db, const std::string& account,
                                         const std::string& units, int64_t days);

}  // namespace vorla::database
