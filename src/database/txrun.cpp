/*
 * Runs a body through WithTx and, if that fails, picks the log line and the returned error by the
 * step that failed.
 */
#include "database/txrun.h"

#include <string>

#include "clog/clog.h"

namespace vorla::database {

Status RunTx(const Context& ctx, Database& db, const TxTexts& texts, const std::function<Status(Tx&)>& fn) {
  TxStep failedAt = TxStep::Body;
  auto st = WithTx(ctx, db, fn, &failedAt);
  if (st) return st;
  switch (failedAt) {
    case TxStep::Body:
      return st;
    case TxStep::Begin:
      if (!texts.beginLog.empty()) clog::Get(&ctx).Error(texts.beginLog, {{"error", st.error().msg}});
      return Fail(st.error(), texts.beginPrefix);
    case TxStep::Commit:
      break;
  }
  // Only a failed commit gets here; without a commitError text its own error is returned.
  if (!texts.commitLog.empty()) clog::Get(&ctx).Error(texts.commitLog, {{"error", st.error().msg}});
  if (!texts.commitError.empty()) return Fail(std::string(texts.commitError));
  return st;
}

}  // namespace vorla::database
