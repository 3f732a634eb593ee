/*
 * Carries queue rows through their life with one SQL statement per step; the functions share no
 * state but the table. AddToMQ creates a row, ValidateMqUUID asks whether one is still open, and
 * UpdateMqRecord or ExpireOldMQRequests closes it by setting completedatetime, which
 * PurgeOldMQRequests later goes by. Ages are measured with the database's NOW(), not this host's
 * clock.
 */
#include "database/mq.h"

#include "common/timefmt.h"

namespace vorla::database {

namespace {

// Nine columns but eight placeholders: NOW() fills requestdatetime, so the fifth argument bound in
// AddToMQ is deviceid.
constexpr const char* kInsertMQ =
    "INSERT INTO mq (portal, account, id, command, requestdatetime, deviceid, server, login, reqid) "
    "VALUES (?, ?, ?, ?, NOW(), ?, ?, ?, ?)";

constexpr const char* kCountOpenMQ =
    "SELECT COUNT(*) FROM mq WHERE status = 'INPROGRESS' AND id LIKE ? AND reqid = ?";

// Here reqid is bound before the id pattern, the reverse of kCountOpenMQ.
constexpr const char* kCompleteMQ =
    "UPDATE mq SET status = 'DONE', completedatetime = NOW(), result = ? WHERE reqid = ? AND id LIKE ?";

// The status condition keeps a row completed in the meantime from being overwritten with TIMEOUT.
// With 10 minutes, a request made at 12:00 expires from 12:10 on.
constexpr const char* kExpireMQ =
    "UPDATE mq SET status = 'FAIL', completedatetime = NOW(), result = 'TIMEOUT' "
    "WHERE id = ? AND command = ? AND status = 'INPROGRESS' AND requestdatetime <= NOW() - INTERVAL ? MINUTE";

// The two never-completed values are compared as text so that strict SQL
// modes, which refuse a zero date literal, accept the statement.
constexpr const char* kPurgeMQ =
    "DELETE FROM mq WHERE completedatetime <= NOW() - INTERVAL ? DAY "
    "AND CAST(completedatetime AS CHAR) NOT IN ('0000-00-00 00:00:00', '1970-01-01 00:00:01')";

// ScanMQEntry reads these columns by position, 0 for uniq to 16 for reqid, so both must change
// together.
constexpr const char* kSelectOldMQ =
    "SELECT uniq, portal, account, status, id, command, statustypeid, requestdatetime, completedatetime, "
    "parameters, result, resultdatetime, lastmod, deviceid, server, login, reqid "
    "FROM mq WHERE status = 'INPROGRESS' AND requestdatetime <= NOW() - INTERVAL ? MINUTE";

Result<MQEntry> ScanMQEntry(const Row& r) {
  MQEntry e;
  e.uniq = r.Int(0);
  std::string* strict[] = {&e.Portal, &e.Account, &e.Status, &e.ID, &e.Command, &e.StatusTypeID};
  for (size_t i = 0; i < std::size(strict); ++i) {
    // Column 0 is uniq, hence the offset: strict[0], Portal, reads column 1 and strict[5],
    // StatusTypeID, column 6.
    auto v = r.StrictStr(i + 1);
    if (!v) return Fail(v.error());
    *strict[i] = std::move(*v);
  }
  e.RequestDateTime = r.TimeAt(7);
  e.CompleteDateTime = r.TimeAt(8);
  e.Parameters = r.Str(9);
  e.Result = r.Str(10);
  e.ResultDateTime = r.TimeAt(11);
  e.LastMod = r.TimeAt(12);
  e.DeviceID = r.Str(13);
  e.Server = r.Str(14);
  e.Login = r.Str(15);
  e.ReqID = r.Str(16);
  return e;
}

}  // namespace

nlohmann::ordered_json LogObject(const MQEntry& e) {
  return {{"uniq", e.uniq},
          {"portal", e.Portal},
          {"account", e.Account},
          {"status", e.Status},
          {"id", e.ID},
          {"command", e.Command},
          {"status_type_id", e.StatusTypeID},
          {"request_date_time", timefmt::FormatRFC3339(e.RequestDateTime, nullptr)},
          {"complete_date_time", timefmt::FormatRFC3339(e.CompleteDateTime, nullptr)},
          {"parameters", e.Parameters},
          {"result", e.Result},
          {"result_date_time", timefmt::FormatRFC3339(e.ResultDateTime, nullptr)},
          {"last_mod", timefmt::FormatRFC3339(e.LastMod, nullptr)},
          {"device_id", e.DeviceID},
          {"server", e.Server},
          {"login", e.Login},
          {"req_id", e.ReqID}};
}

Status AddToMQ(const Context& ctx, Database& db, const MQCommand& req, const MQMeter& m) {
  // The serial number goes into column id and the meter's ID into deviceid, which is why later
  // look-ups by id take a serial.
  auto r = db.Exec(ctx.Detached(), kInsertMQ, m.Portal, m.Account, m.SerialNumber, req.Cmd, m.ID, m.Server,
                   "system", req.ReqID);
  if (!r) return Fail(r.error());
  return {};
}

Status AddToMQTx(const Context& ctx, Tx& tx, const MQCommand& req, const MQMeter& m) {
  if (auto st = AddToMQ(ctx, tx, req, m); !st) return Fail(st.error(), "failed to add the request to MQ: ");
  return {};
}

Result<bool> ValidateMqUUID(const Context& ctx, Database& db, std::string_view serialPattern, std::string_view reqID) {
  auto row = db.QueryRow(ctx, kCountOpenMQ, serialPattern, reqID);
  if (!row) return Fail(row.error(), "failed to get MQ request information: ");
  // COUNT(*) yields a row even when nothing matches, so no match is a plain false and not an
  // error.
  return row->Int(0) > 0;
}

Status UpdateMqRecord(const Context& ctx, Database& db, std::string_view reqID, std::string_view serialPattern,
                      std::string_view result) {
  // Detached, so that the result is recorded even if the caller's context has ended.
  auto r = db.Exec(ctx.Detached(), kCompleteMQ, result, reqID, serialPattern);
  if (!r) return Fail(r.error());
  return {};
}

Result<int64_t> ExpireOldMQRequests(const Context& ctx, Database& db, std::string_view serial,
                                    std::string_view command, int64_t minutes) {
  auto r = db.Exec(ctx, kExpireMQ, serial, command, minutes);
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->affected);
}

Result<int64_t> PurgeOldMQRequests(const Context& ctx, Database& db, int64_t days) {
  auto r = db.Exec(ctx, kPurgeMQ, days);
  if (!r) return Fail(r.error());
  return static_cast<int64_t>(r->affected);
}

Result<MQEntries> OldMQRequests(const Context& ctx, Database& db, int64_t minutes) {
  auto rows = db.Query(ctx, kSelectOldMQ, minutes);
  if (!rows) return Fail(rows.error(), "failed to get list of old MQ requests: ");
  MQEntries out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto e = ScanMQEntry(row);
    // One unreadable row fails the whole call; the entries scanned before it are dropped.
    if (!e) return Fail(e.error(), "failed to parse MQ information: ");
    out.push_back(std::move(*e));
  }
  return out;
}

std::string EscapeLike(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // The backslash needs escaping too, or it would escape the character after it. Example: a_1%
    // becomes a\_1\%.
    if (c == '%' || c == '_' || c == '\\') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace vorla::database
