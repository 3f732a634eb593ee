// Wallets: a customer's unit (energy) wallet of each unit name, balance row
// in table unitwallet and journal in unitwalltrans, and the customer's
// currency wallet, balance row in table wallet and journal in walltrans. A
// balance row is the sum of its wallet's journal; the get-or-create readers
// here make a missing one with balance 0. Rewriting a balance from its
// journal under the account's locks is the wallet domain's (wallet/sync.h).
#pragma once

#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/gl.h"
#include "database/transactions.h"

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

// One movement of a unit wallet.
struct UnitWalletTrans {
  uint64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string Target;  // read only: written rows get the column's default
  std::string Login;
  std::string Type;
  std::string Transaction;  // uniq of the transaction row, in decimal
  double Amount = 0;
  std::string Units;
  std::string Description;
  Time Created = ZeroTime();
  Time LastMod = ZeroTime();
};
using UnitWalletTransList = std::vector<UnitWalletTrans>;

// JSON form: texts left out when empty; uniq, amount and the times always.
nlohmann::ordered_json ToJSON(const UnitWalletTrans& t, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const UnitWalletTransList& ts, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const UnitWalletTrans& t, const date::time_zone* zone);

struct Wallet {
  std::string Portal;
  std::string Wallet;  // the account
  std::optional<currency::Money> Balance;
  Time LastMod = ZeroTime();
};

using Wallets = std::vector<Wallet>;

// JSON form: portal, wallet, balance (Money's JSON form, left out when
// absent), last_mod.
nlohmann::ordered_json ToJSON(const Wallet& w, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const Wallets& ws, const date::time_zone* zone);
// Log form: portal, wallet, balance (display text), last mod.
nlohmann::ordered_json LogObject(const Wallet& w, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const Wallets& ws, const date::time_zone* zone);

// One movement of a currency wallet.
struct WallTran {
  std::string Portal;
  std::string Wallet;  // the account
  std::string Target;
  std::string Login;
  Time Created = ZeroTime();
  std::string Type;
  std::string CCNum;  // a card number: never logged
  std::string Source;
  std::string Status;
  int64_t Transaction = 0;
  std::string AuthCode;
  std::optional<currency::Money> Amount;  // absent: written as 0
  std::string Desc;
  Time LastMod = ZeroTime();
};
using WallTrans = std::vector<WallTran>;

// JSON form: every key but the times left out when its field is empty or
// zero.
nlohmann::ordered_json ToJSON(const WallTran& t, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const WallTrans& ts, const date::time_zone* zone);
// Log form: the amount in its JSON form; status, card number and
// authorisation code left out.
nlohmann::ordered_json LogObject(const WallTran& t, const date::time_zone* zone);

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

// The wallets of many customers at once, each list index-aligned with its
// keys, for the balances of a list of accounts; a few statements whatever the
// list's length. The Get* readers make the missing balance rows with balance
// 0 as the single readers above do (a row another request has just made is
// read, not made twice); the *UntilDate readers sum the journal rows created
// at or before end and make no row. Currency balances are Money of the
// portal's currency. Errors: the portal lookup's, or the statement's
// unwrapped.
struct UnitWalletKey {
  CustomerRef Customer;
  std::string Units;
};
Result<std::vector<Wallet>> GetCurrencyWalletsOfCustomers(const Context& ctx, Database& db,
                                                          const std::string& portal,
                                                          const std::vector<CustomerRef>& customers);
Result<std::vector<UnitWallet>> GetUnitWalletsOfCustomers(const Context& ctx, Database& db,
                                                          const std::vector<UnitWalletKey>& keys);
// A currency wallet without journal rows up to end sums to 0.
Result<std::vector<Wallet>> GetCurrencyWalletsOfCustomersUntilDate(const Context& ctx, Database& db,
                                                                   const std::string& portal,
                                                                   const std::vector<CustomerRef>& customers,
                                                                   Time end);
// A unit wallet without journal rows up to end has no sum (as
// GetUnitWalletOfCustomerUntilDate fails for it).
Result<std::vector<std::optional<UnitWallet>>> GetUnitWalletsOfCustomersUntilDate(
    const Context& ctx, Database& db, const std::vector<UnitWalletKey>& keys, Time end);

// DailyUnitUse sums the "USE" entries of the portal's account's unit wallet
// per day of the month over the last `days` days of the database's clock, one
// value per day that has entries. The query's error comes unwrapped.
Result<std::vector<double>> DailyUnitUse(const Context& ctx, Database& db, const std::string& portal,
                                         const std::string& account, const std::string& units, int64_t days);

// GetUnitWalletOfCustomerUntilDate sums the customer's journal rows of the
// meter's unit created at or before end. No such row fails like any read:
// "failed to get unit wallet record: ...".
Result<UnitWallet> GetUnitWalletOfCustomerUntilDate(const Context& ctx, Database& db, const CustomerRef& customer,
                                                    const Meter& meter, Time end);

// GetUnitWalletTransOfCustomer reads the customer's unit journal rows of
// every unit, newest first, at most limit. Errors: "failet to get list of
// unit wallet transactions for customer: ...", "failed to parse unit wallet
// transaction: ...".
Result<UnitWalletTransList> GetUnitWalletTransOfCustomer(const Context& ctx, Database& db,
                                                         const CustomerRef& customer, uint64_t limit);

// AddNewUnitWalletTrans sets t.LastMod to now and inserts the row. The
// statement's error comes unwrapped.
Status AddNewUnitWalletTrans(const Context& ctx, Database& db, UnitWalletTrans& t);

// AccountsWithUnitWallTrans lists the distinct accounts of the portal with
// journal rows of the unit; a failed query gives an empty list.
std::vector<std::string> AccountsWithUnitWallTrans(const Context& ctx, Database& db, const std::string& portal,
                                                   const std::string& units);

// UnitWallTransForTransaction reads the unit journal rows of the
// transaction. Every column must hold a value. Errors: "failed to get list of
// all unit wallet transaction records for transaction: ...", "failed to parse
// unit wallet transaction record: ...".
Result<UnitWalletTransList> UnitWallTransForTransaction(const Context& ctx, Database& db, const Transaction& t);

// GetPositiveCurrencyWallets reads the portal's currency wallets whose
// balance is above zero (Portal is not filled). Errors: the portal lookup's,
// "failed to get list of currency wallets with positive balance: ...".
Result<Wallets> GetPositiveCurrencyWallets(const Context& ctx, Database& db, const std::string& portal);
// EachPositiveCurrencyWallet hands the same wallets to fn as they are read
// (one row held at a time); fn's error ends the read and is returned as it
// is. Errors: those of GetPositiveCurrencyWallets.
Status EachPositiveCurrencyWallet(const Context& ctx, Database& db, const std::string& portal,
                                  const std::function<Status(const Wallet&)>& fn);

// UpdateCurrencyWallet writes w's balance into every balance row of its
// portal and wallet. The statement's error comes unwrapped.
Status UpdateCurrencyWallet(const Context& ctx, Database& db, const Wallet& w);

// GetCurrencyWalletOfCustomerUntilDate sums the customer's currency journal
// rows created at or before end; none gives balance 0. Errors: the portal
// lookup's, "failed to get currency wallet information for customer: ...".
Result<Wallet> GetCurrencyWalletOfCustomerUntilDate(const Context& ctx, Database& db, const CustomerRef& customer,
                                                     Time end);

// InsertNewWallTrans inserts one currency journal row. The statement's error
// comes unwrapped.
Status InsertNewWallTrans(const Context& ctx, Database& db, const WallTran& t);

// WallTransForTransaction reads the currency journal rows of the
// transaction. Errors: "could not fetch portal info: ...", "failed to get
// wallet transaction information: ...", "failed to parse wallet transaction
// information: ...".
Result<WallTrans> WallTransForTransaction(const Context& ctx, Database& db, const Transaction& t);

// Statements of the synchronisation (wallet/sync.h), each on the caller's
// transaction. The Lock* reads lock the balance rows of the key (FOR UPDATE)
// and give their uniq; the Sum* reads are locking reads of the journal, so
// they see every committed row whatever the transaction read before, and
// hold off new rows of the key until the transaction ends. A key without
// journal rows sums to 0. Statement errors come unwrapped.
Result<std::vector<int64_t>> LockUnitWallets(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& account, const std::string& units);
Result<double> SumUnitWallTrans(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& account, const std::string& units);
Status DeleteUnitWallets(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                         const std::string& units);
Status SetUnitWalletBalance(const Context& ctx, Database& db, int64_t uniq, double balance);
// The new row's lastmod is the column's default.
Status InsertUnitWalletBalance(const Context& ctx, Database& db, const std::string& portal,
                               const std::string& account, const std::string& units, double balance);

Result<std::vector<int64_t>> LockCurrencyWallets(const Context& ctx, Database& db, const std::string& portal,
                                                 const std::string& account);
// The exact decimal text of the sum ("0" without rows).
Result<std::string> SumWallTrans(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& account);
Status SetCurrencyWalletBalance(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& account, const std::string& balance);
Status InsertCurrencyWalletBalance(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& account, const std::string& balance);

// LockCustomer locks the customer row of the portal and account until the
// transaction ends; false when there is no such customer. LockPortal locks
// the portal's row; false when there is none. Statement errors come
// unwrapped.
Result<bool> LockCustomer(const Context& ctx, Database& db, const std::string& portal, const std::string& account);
Result<bool> LockPortal(const Context& ctx, Database& db, const std::string& portal);

// NewWallTransGL starts the ledger posting of a currency-wallet movement:
// portal and login of the movement, its wallet as the account, created now,
// source "vorla-api" and the movement's transaction as decimal text. The
// code and the amounts are the caller's.
GL NewWallTransGL(const WallTran& w);

}  // namespace vorla::database
