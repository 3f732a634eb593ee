/*
 * Runs a unit of work as one transaction and tells at which stage it failed, writes life notes
 * inside such a transaction, and formats the phrases those notes carry. runTx hands the body to
 * WithTx, and a body calls recordNote after its own writes. An error that recordNote returns
 * becomes the body's error, so it decides whether the whole unit fails or runs again.
 */
#include "tariff/internal.h"

#include <fmt/format.h>

#include "clog/clog.h"
#include "life/life.h"

namespace vorla::tariff::internal {

Status runTx(const Context& ctx, database::Pool& pool, const TxTexts& texts,
             const std::function<Status(database::Tx&)>& body) {
  database::TxStep step{};
  auto st = database::WithTx(ctx, pool, body, &step);
  if (st) return st;
  auto log = clog::Get(&ctx);
  switch (step) {
    case database::TxStep::Begin:
      log.Error(texts.beginLog, {{"error", st.error().msg}});
      return std::unexpected(texts.beginFailed ? texts.beginFailed(st.error()) : st.error());
    // The tariff bodies log and word their own failures, so the error is neither logged nor
    // wrapped a second time.
    case database::TxStep::Body:
      return st;
    case database::TxStep::Commit:
      break;
  }
  log.Error(texts.commitLog, {{"error", st.error().msg}});
  return std::unexpected(texts.commitFailed ? texts.commitFailed(st.error()) : st.error());
}

Status recordNote(const Context& ctx, database::Tx& tx, const std::string& portal, const std::string& login,
                  const std::string& account, const std::string& locid, const std::string& serial,
                  std::string description) {
  auto log = clog::Get(&ctx);
  auto note = life::NewNote(portal, account, locid, serial, "tariff");
  if (!note) {
    log.Error("failed to record life note", {{"error", note.error().msg}});
    return {};
  }
  note->Login = login;
  note->Description = std::move(description);
  if (auto st = life::RecordLifeNote(ctx.Detached(), tx, *note); !st) {
    log.Error("failed to record life note", {{"life", life::LogObject(*note)}, {"error", st.error().msg}});
    // Retryable errors go back unwrapped. For the others, a transaction that is already aborted
    // reports the error that aborted it, which need not be the note's own.
    if (database::IsRetryable(st.error())) return st;
    if (tx.Aborted()) return std::unexpected(*tx.Aborted());
  }
  return {};
}

std::string changed(std::string_view what, std::string_view oldValue, std::string_view newValue) {
  return fmt::format("{}: {} &rarr; {}", what, oldValue, newValue);
}

std::string sixDecimals(double v) { return fmt::format("{:.6f}", v); }

std::string trueFalse(bool v) { return v ? "true" : "false"; }

}  // namespace vorla::tariff::internal
