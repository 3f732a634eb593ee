#include "database/database.h"

namespace vorla::database {

Result<Stmt> Database::Prepare(const Context&, std::string_view sql) { return Stmt(*this, std::string(sql)); }

Result<std::unique_ptr<Tx>> Begin(const Context& ctx, Database& db) {
  auto* pool = dynamic_cast<Pool*>(&db);
  if (!pool) return Fail("failed to start DB transaction: a transaction cannot begin another");
  // The transaction belongs to the caller, not to the request: a request's
  // end or its client going away must not roll it back.
  Context background;
  background.rqID = ctx.rqID;
  background.cfg = ctx.cfg;
  background.notifier = ctx.notifier;
  background.user = ctx.user;
  auto tx = pool->BeginTx(background);
  if (!tx) return Fail(tx.error(), "failed to start DB transaction: ");
  return tx;
}

Error ContextError(const Context& ctx) {
  if (ctx.cancelled && ctx.cancelled->load(std::memory_order_relaxed)) return Error("context canceled");
  return Error("context deadline exceeded");
}

bool IsRetryable(const Error& e) { return e.dbCode == 1213 || e.dbCode == 1205; }

Status WithTx(const Context& ctx, Database& db, const std::function<Status(Tx&)>& fn, int attempts) {
  if (auto* open = dynamic_cast<Tx*>(&db)) {
    // Already inside the caller's transaction: it commits, and it alone can
    // run the whole transaction again.
    return fn(*open);
  }
  if (attempts < 1) attempts = 1;
  Status last;
  for (int attempt = 1; attempt <= attempts; ++attempt) {
    if (ctx.Done()) return std::unexpected(ContextError(ctx));
    auto tx = Begin(ctx, db);
    if (!tx) return std::unexpected(tx.error());
    last = fn(**tx);
    if (last) last = (*tx)->Commit();
    if (last) return last;
    (void)(*tx)->Rollback();
    if (!IsRetryable(last.error())) return last;
  }
  return last;
}

}  // namespace vorla::database
