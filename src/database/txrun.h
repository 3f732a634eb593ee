// A unit of work run with WithTx whose failure to begin or commit is logged
// and worded by its caller's texts, for the file importers that all report
// those two steps the same way; and the order they take their rows' locks in.
#pragma once

#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// What a unit logs and answers when its transaction fails outside its body.
// Empty texts are skipped: no log line, the error as WithTx gave it.
struct TxTexts {
  std::string_view beginLog = {};     // logged (Error) when no transaction could start
  std::string_view beginPrefix = {};  // put before the error then
  std::string_view commitLog = {};    // logged (Error) when the commit failed
  std::string_view commitError = {};  // the error answered then, instead of the commit's
};

// RunTx runs fn as one transaction on db (WithTx, retries and all). A failed
// body is returned as fn gave it; a failed begin or commit as texts say.
Status RunTx(const Context& ctx, Database& db, const TxTexts& texts, const std::function<Status(Tx&)>& fn);

// RunTx for a unit with a result: the value of fn's last (committed) run.
template <class T>
Result<T> RunTx(const Context& ctx, Database& db, const TxTexts& texts, const std::function<Result<T>(Tx&)>& fn) {
  T out{};
  auto st = RunTx(ctx, db, texts, [&](Tx& tx) -> Status {
    auto r = fn(tx);
    if (!r) return std::unexpected(r.error());
    out = std::move(*r);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return out;
}

// LockInOrder takes, through lock, the lock of each account not yet in held,
// in the sorted order of the set, and adds it to held: units that name the
// same accounts in other orders then queue instead of deadlocking. The first
// failed lock is returned.
inline Status LockInOrder(const std::set<std::string>& accounts, std::set<std::string>& held,
                          const std::function<Status(const std::string&)>& lock) {
  for (const auto& account : accounts) {
    if (held.contains(account)) continue;
    if (auto st = lock(account); !st) return st;
    held.insert(account);
  }
  return {};
}

}  // namespace vorla::database
