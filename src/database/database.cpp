/*
 * Holds the parts of the database layer that do not depend on a particular connection: transaction
 * control, result checks and row visiting. WithTx hands a unit of work to the handle's RunUnit. A
 * plain handle begins a transaction, runs the unit, then commits or rolls back and may try again,
 * while a Tx runs the unit inside itself and leaves the outcome to its owner.
 */
#include "database/database.h"

#include "clog/clog.h"

namespace vorla::database {

Result<Stmt> Database::Prepare(const Context&, std::string_view sql) { return Stmt(*this, std::string(sql)); }

Status Database::QueryEachArgs(const Context& ctx, std::string_view sql, const std::vector<Value>& args,
                               const RowVisitor& visit) {
  // The whole result is fetched before the first visit, so a visitor that stops early saves no
  // reading.
  auto rows = QueryArgs(ctx, sql, args);
  if (!rows) return std::unexpected(rows.error());
  if (visit.columns) {
    static const std::vector<std::string> kNone;
    if (auto st = visit.columns(rows->columns ? *rows->columns : kNone); !st) return st;
  }
  for (const auto& row : *rows) {
    if (auto st = visit.row(row); !st) return st;
  }
  return {};
}

Result<std::unique_ptr<Tx>> Database::BeginTx(const Context&, Isolation) {
  return Fail("this handle cannot begin a transaction");
}

Result<std::unique_ptr<Tx>> Tx::BeginTx(const Context&, Isolation) { return Fail("a transaction cannot begin another"); }

Result<std::unique_ptr<Tx>> Begin(const Context& ctx, Database& db, Isolation iso) {
  // The transaction belongs to the caller, not to the request: a request's
  // end or its client going away must not roll it back.
  auto tx = db.BeginTx(ctx.Detached(), iso);
  if (!tx) return Fail(tx.error(), "failed to start DB transaction: ");
  return tx;
}

Error ContextError(const Context& ctx) {
  if (ctx.cancelled && ctx.cancelled->load(std::memory_order_relaxed)) return Error("context canceled");
  return Error("context deadline exceeded");
}

// These are the codes for which RunUnit runs the whole unit again.
bool IsRetryable(const Error& e) { return e.dbCode == 1213 || e.dbCode == 1205; }

Status ExecStatus(const Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

Status RequireMatch(const Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  if (r->matched == 0) return Fail(kNoRows, ErrorKind::NotFound);
  return {};
}

Status WithTx(const Context& ctx, Database& db, const std::function<Status(Tx&)>& fn, int attempts) {
  return WithTx(ctx, db, fn, nullptr, attempts, Isolation::ReadCommitted);
}

Status WithTx(const Context& ctx, Database& db, const std::function<Status(Tx&)>& fn, TxStep* failedAt,
              int attempts, Isolation iso) {
  return db.RunUnit(ctx, fn, failedAt, attempts, iso);
}

Status Database::RunUnit(const Context& ctx, const std::function<Status(Tx&)>& fn, TxStep* failedAt, int attempts,
                         Isolation iso) {
  // Without this, attempts of 0 would skip the loop and return the default Status, a success,
  // although fn never ran.
  if (attempts < 1) attempts = 1;
  Status last;
  TxStep step = TxStep::Begin;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    step = TxStep::Begin;
    // Tested before each attempt, so a context that ends between two tries replaces the earlier
    // error with its own.
    if (ctx.Done()) {
      last = std::unexpected(ContextError(ctx));
      break;
    }
    auto tx = Begin(ctx, *this, iso);
    if (!tx) {
      last = std::unexpected(tx.error());
      break;
    }
    step = TxStep::Body;
    // fn may run several times, so it has to rebuild what it keeps outside the database on each
    // call. With three attempts and two retryable failures it runs three times, and the result is
    // that of the third run.
    last = fn(**tx);
    if (!last) {
      // A unit that failed after the server gave up its transaction runs
      // again, whatever it made of that failure.
      const bool again = IsRetryable(last.error()) || (*tx)->Aborted();
      // A failed rollback is only logged; the caller still gets the error of the unit itself.
      if (auto rb = (*tx)->Rollback(); !rb) {
        clog::Get(&ctx).Error("failed rolling back DB transaction", {{"error", rb.error().msg}});
      }
      if (!again) break;
      continue;
    }
    step = TxStep::Commit;
    last = (*tx)->Commit();
    if (last || !IsRetryable(last.error())) break;
  }
  // Reports the step of the last attempt; on success failedAt is left untouched.
  if (!last && failedAt) *failedAt = step;
  return last;
}

// The attempts and isolation arguments are ignored. To get a rerun, the caller has to pass the
// error on to the RunUnit that owns the transaction.
Status Tx::RunUnit(const Context&, const std::function<Status(Tx&)>& fn, TxStep* failedAt, int, Isolation) {
  // Already inside the caller's transaction: it commits, and it alone can
  // run the whole transaction again.
  auto st = fn(*this);
  if (!st && failedAt) *failedAt = TxStep::Body;
  return st;
}

}  // namespace vorla::database
