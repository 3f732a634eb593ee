/*
 * Queues token requests, polls a request's row until its tokens appear, and writes the transaction
 * row that records them. The id returned by InsertSTSMq is the one CheckOmrixTokens polls, and the
 * STSToken carries the tokens from there to InsertTokenToTransactions. Nothing is kept in memory
 * between calls.
 */
#include "connector/sts/queue.h"

#include <algorithm>
#include <thread>

#include "database/transactions.h"

namespace vorla::connector::sts {

namespace {

// Sleeps for d, or until ctx's deadline when that comes first; false when
// ctx is done.
bool Pause(const Context& ctx, std::chrono::milliseconds d) {
  // A deadline already past makes the sleep return at once. A cancellation is noticed only when
  // the sleep ends, so a long d delays it.
  auto until = std::chrono::steady_clock::now() + d;
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  std::this_thread::sleep_until(until);
  return !ctx.Done();
}

}  // namespace

int64_t GetRecentSTSTrans(const Context& ctx, database::Database& db, const STSToken& t) {
  return database::CountRecentSTSRequests(ctx, db, t.ID).value_or(0);
}

Result<int64_t> InsertSTSMq(const Context& ctx, database::Database& db, const std::string& status,
                            const STSToken& t) {
  const std::string command = t.Command == "addcredit" ? "issue" : t.Command;
  auto uniq = database::InsertSTSRequest(ctx, db, status, command, t);
  if (!uniq) return Fail(uniq.error(), "failed to add request to STS queue: ");
  return *uniq;
}

Status CheckOmrixTokens(const Context& ctx, database::Database& db, int64_t uniq, STSToken& t,
                        PollPacing pacing) {
  auto pause = pacing.first;
  // The row is read before the first pause, so tokens already there cost no wait. The default
  // pacing pauses 50, 100, 200, then 250 ms each time.
  for (;;) {
    auto tokens = database::GetSTSTokens(ctx, db, uniq);
    if (!tokens) return std::unexpected(tokens.error());
    auto& [token1, token2] = *tokens;
    if (!token1.empty()) {
      t.Token.push_back(std::move(token1));
      if (!token2.empty()) t.Token.push_back(std::move(token2));
      return {};
    }
    // Not served yet: wait a little longer each time, never past the deadline.
    if (!Pause(ctx, pause)) return std::unexpected(database::ContextError(ctx));
    pause = std::min(pause * 2, pacing.max);
  }
}

Status InsertTokenToTransactions(const Context& ctx, database::Database& db, const std::string& account,
                                 const std::string& login, const std::string& locid, const STSToken& t,
                                 const std::string& type, const std::string& substatus) {
  database::TokenTransaction row;
  row.Portal = t.Portal;
  row.Account = account;
  row.Type = type;
  row.SubStatus = substatus;
  row.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  row.WH = t.KWH;
  // Two tokens "A" and "B" are stored as "A-B"; an empty list leaves the field at its default.
  if (!t.Token.empty()) row.STSToken = t.Token[0];
  if (t.Token.size() > 1) row.STSToken += "-" + t.Token[1];
  row.SerialNumber = t.ID;
  row.Login = login;
  row.LocID = locid;
  return database::InsertTokenTransaction(ctx, db, row);
}

}  // namespace vorla::connector::sts
