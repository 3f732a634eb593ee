// The rows an arrears import writes: a transaction row of the few columns the
// import sets (every other column keeps the table's default), an arrears row
// whose start date is the file's text as written, and the next arrears id of
// an account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::database {

// One transaction row of an arrears import.
struct ImportTransaction {
  std::string Portal;
  std::string Login;
  std::string Account;
  Time Created = ZeroTime();
  std::string Type;
  std::string Source;
  std::string Status;
  std::string Currency;
  currency::Money Arrears;
  std::string Description;
  currency::Money Paid;
};

// InsertImportTransaction inserts the row (amounts as exact decimal text) and
// returns its new uniq. The statement's error comes unwrapped.
Result<int64_t> InsertImportTransaction(const Context& ctx, Database& db, const ImportTransaction& t);

// One arrears row of an arrears import; created is the database's clock.
struct ImportArrear {
  std::string Portal;
  std::string Login;
  std::string Account;
  currency::Money Amount;
  std::string PayPlan;
  std::string ArrearsType;
  std::string StartDate;  // the file's text, unchanged
  int64_t Transaction = 0;
  int64_t ArrearsID = 0;
};

// InsertImportArrear inserts the row. The statement's error comes unwrapped.
Status InsertImportArrear(const Context& ctx, Database& db, const ImportArrear& a);

// NextArrearsID is one more than the largest arrears id of the portal's
// account (1 when it has none), by a locking read: inside a transaction that
// holds the account's customer row it sees every id committed before it, and
// no other writer of the account can add one until it ends. The statement's
// error comes unwrapped.
Result<int64_t> NextArrearsID(const Context& ctx, Database& db, const std::string& portal, const std::string& account);

// The unit balance row as it stands, by a locking read: a transaction that
// has taken the account's locks sees every committed change, whatever its
// snapshot holds (the currency one: LockedCurrencyBalance in
// database/arrearspay.h). No row gives nothing. Statement errors come
// unwrapped.
Result<std::optional<double>> LockedUnitBalance(const Context& ctx, Database& db, const std::string& portal,
                                                const std::string& account, const std::string& units);

}  // namespace vorla::database
