/*
 * Puts token requests into the stsmq queue and reads or writes the tokens of a row. The id
 * InsertSTSRequest returns is the key for GetSTSTokens and WriteSTSTokens, while
 * CountRecentSTSRequests goes by the meter's serial number.
 */
#include "database/stsmq.h"

namespace vorla::database {

namespace {
// requestdatetime is the time the caller put in the request, while NOW() is the database's, so a
// gap between the two clocks shifts the window.
constexpr const char* kCountRecent =
    "SELECT COUNT(uniq) FROM stsmq WHERE edsn = ? AND requestdatetime > DATE_SUB(NOW(), INTERVAL 10 MINUTE)";
}  // namespace

Result<int64_t> CountRecentSTSRequests(const Context& ctx, Database& db, const std::string& serialNumber) {
  auto row = db.QueryRow(ctx, kCountRecent, serialNumber);
  if (!row) return std::unexpected(row.error());
  return row->Int(0);
}

namespace {
constexpr const char* kInsertRequest =
    "INSERT INTO stsmq (portal, status, command, sgc, edsn, kwh, timeoffset, requestdatetime, newsgc, ti) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

Result<int64_t> InsertSTSRequest(const Context& ctx, Database& db, const std::string& status,
                                 const std::string& command, const STSToken& t) {
  // Status and command word come from the arguments; t.Command and t.Token are not read.
  auto r = db.Exec(ctx, kInsertRequest, t.Portal, status, command, t.SGC, t.ID, t.KWH, t.Offset, t.RequestDateTime,
                   t.NewSGC, t.TI);
  if (!r) return std::unexpected(r.error());
  if (r->lastInsertId == 0) return Fail("no row id returned");
  return static_cast<int64_t>(r->lastInsertId);
}

namespace {
constexpr const char* kSelectTokens = "SELECT token1, token2 FROM stsmq WHERE uniq = ?";
}  // namespace

Result<std::pair<std::string, std::string>> GetSTSTokens(const Context& ctx, Database& db, int64_t uniq) {
  auto row = db.QueryRow(ctx, kSelectTokens, uniq);
  if (!row) return std::unexpected(row.error());
  // An empty token passes, so a row not yet served gives empty strings rather than an error.
  auto token1 = row->StrictStr(0);
  if (!token1) return std::unexpected(token1.error());
  auto token2 = row->StrictStr(1);
  if (!token2) return std::unexpected(token2.error());
  return std::pair{std::move(*token1), std::move(*token2)};
}

namespace {
// One statement sets status and tokens together, so this write never leaves CREATED beside the old
// tokens.
constexpr const char* kWriteTokens =
    "UPDATE stsmq SET status = 'CREATED', token1 = ?, token2 = ?, completedatetime = NOW() WHERE uniq = ?";
}  // namespace

Status WriteSTSTokens(const Context& ctx, Database& db, int64_t uniq, const std::string& token1,
                      const std::string& token2) {
  return RunQuery(ctx, db, kWriteTokens, token1, token2, uniq);
}

}  // namespace vorla::database
