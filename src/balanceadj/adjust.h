// Wallet adjustments from a file: energy (kWh) credited to or debited from
// customers' unit wallets, or money to or from their currency wallets. Each
// file is one database transaction: every row writes a transaction row and a
// journal row, then each adjusted wallet is rewritten from its journal and
// each customer is sent a notice, all in that transaction; the first bad
// row rolls the whole file back and names its line.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrears/filehandler.h"
#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/portals.h"
#include "wallet/data.h"

namespace vorla::balanceadj {

using wallet::Data;  // what a file applied, as the wallet routes answer it

enum class AdjType { Credit = 0, Debit = 1, Free = 2 };  // fund, debit, free

struct Adjustment {
  std::string Portal;
  std::string Login;  // the acting user, stored on every row
  AdjType Type = AdjType::Credit;
  arrears::Records Records;  // header first
};

// What one data row applied, for its notice.
struct AdjustedAccount {
  database::Customer Customer;
  database::Meter Meter;  // the placeholder ("unassigned") when the customer has none
  double KWH = 0;         // signed kWh applied (unit rows)
  std::optional<currency::Money> Curr;  // signed amount applied (currency rows)
};
using AdjustedAccounts = std::vector<AdjustedAccount>;

// The unit of the wallet a unit adjustment moves.
inline constexpr const char* kAdjUnits = "kWh";

// UnitWalletAdj applies a unit file in a transaction of its own on db (the
// pool). Errors: "failed to verify file header: ...", "failed to get portal
// information: ...", "failed to adjust unit wallet: ..." (no transaction),
// "error on line %d: ..." for a row, "failed recording unit wallet
// adjustments" (commit).
Result<Data> UnitWalletAdj(const Context& ctx, database::Database& db, const Adjustment& adj);

// CurrencyWalletAdj applies a currency file in a transaction of its own on
// db (the pool). Errors: "failed to adjust currency wallet: ..." (no
// transaction), CurrencyWalletAdjTx's, "failed recording unit wallet
// adjustments" (commit).
Result<Data> CurrencyWalletAdj(const Context& ctx, database::Database& db, const Adjustment& adj);

// CurrencyWalletAdjTx applies a currency file on the caller's transaction.
// Errors: "failed to parse file header: ...", "failed to get portal
// information: ...", "... on line %d" for a row.
Result<Data> CurrencyWalletAdjTx(const Context& ctx, database::Tx& tx, const Adjustment& adj);

struct Run;

// AdjustmentRun applies wallet adjustment rows one at a time on the caller's
// transaction, for callers that mix them with other work (the account
// adjustments): Apply writes a row's transaction and journal rows (under the
// account's locks, taken once per account), Finish rewrites each adjusted
// wallet from its journal and queues the notices, each showing the balance
// after every row. Nothing is held per row: Finish is given the applied rows
// again by the caller, who reads them from its body.
class AdjustmentRun {
 public:
  AdjustmentRun(const Context& ctx, database::Tx& tx, const database::Portal& portal, const std::string& login,
                AdjType type, bool units);
  ~AdjustmentRun();
  AdjustmentRun(const AdjustmentRun&) = delete;
  AdjustmentRun& operator=(const AdjustmentRun&) = delete;

  // Apply takes one record in the file layout; a customer already read for
  // its account cell may be given. The row's own error, without a line.
  Result<AdjustedAccount> Apply(const arrears::Record& row, const database::Customer* customer = nullptr);
  // Lock takes the locks of the accounts (customer numbers) not yet held, in
  // their sorted order; a caller that knows every account of its body locks
  // them first, so that bodies naming them in other orders do not deadlock.
  Status Lock(const std::set<std::string>& accounts);
  // Applied gives Finish one applied row again: the record and customer
  // given to Apply for it.
  using Applied = std::function<Status(const arrears::Record& row, const database::Customer* customer)>;
  // Finish walks the applied rows (walk calls its callback once per row
  // applied, in the order of Apply, stopping at its first error), up to
  // three times. Errors: of the rewrites, or one that ended the transaction.
  Status Finish(const std::function<Status(const Applied&)>& walk);

 private:
  std::unique_ptr<Run> run_;
};

// NotifyCust queues the notice of one applied row on the transaction. A
// failed notice is logged only; the error returned is one that has ended the
// transaction.
Status NotifyCust(const Context& ctx, database::Tx& tx, const AdjustedAccount& a);

}  // namespace vorla::balanceadj
