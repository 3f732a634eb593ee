// The AMI request queue, table mq: one row per meter of a connector command,
// "INPROGRESS" from before the command line is written until the call-back
// completes it ("DONE" with "SUCCESS" or "FAIL") or the time-out ends it
// ("FAIL" with "TIMEOUT"); completed rows are purged after a number of days.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// MQEntry is one queue row, one field per column in column order.
struct MQEntry {
  int64_t uniq = 0;
  std::string Portal;
  std::string Account;
  std::string Status;
  std::string ID;  // the meter's serial number
  std::string Command;
  std::string StatusTypeID;
  Time RequestDateTime = ZeroTime();
  Time CompleteDateTime = ZeroTime();
  std::string Parameters;
  std::string Result;
  Time ResultDateTime = ZeroTime();
  Time LastMod = ZeroTime();
  std::string DeviceID;
  std::string Server;
  std::string Login;
  std::string ReqID;
};
using MQEntries = std::vector<MQEntry>;

// Log form: every field under uniq, portal, account, status, id, command,
// status_type_id, request_date_time, complete_date_time, parameters, result,
// result_date_time, last_mod, device_id, server, login, req_id.
nlohmann::ordered_json LogObject(const MQEntry& e);

// The meter fields a queue row takes from the registry record.
struct MQMeter {
  std::string_view Portal;
  std::string_view Account;
  std::string_view SerialNumber;
  std::string_view ID;
  std::string_view Server;
};
template <class M>
MQMeter MQMeterOf(const M& m) {
  return MQMeter{m.Portal, m.Account, m.SerialNumber, m.ID, m.Server};
}

// The fields a queue row takes from a connector command: its req_id and its
// command word. Taken from any request with ReqID and Cmd (the connector's
// Request), so the queue knows nothing else of the command line.
struct MQCommand {
  std::string_view ReqID;
  std::string_view Cmd;
};
template <class R>
MQCommand MQCommandOf(const R& req) {
  return MQCommand{req.ReqID, req.Cmd};
}

// AddToMQ inserts the queue row of one meter of the request: portal, account,
// serial number, device id and server of the meter record, the request's
// command and req_id, login "system", the request time now; the status is
// left to its default "INPROGRESS". The database error is returned unwrapped.
Status AddToMQ(const Context& ctx, Database& db, const MQCommand& req, const MQMeter& m);
template <class R, class M>
Status AddToMQ(const Context& ctx, Database& db, const R& req, const M& meter) {
  return AddToMQ(ctx, db, MQCommandOf(req), MQMeterOf(meter));
}

// AddToMQTx is the same insert inside the caller's transaction; it runs even
// when the request's context has ended. Failure: "failed to add the request
// to MQ: ...". The row is seen by the call-back only once tx commits.
Status AddToMQTx(const Context& ctx, Tx& tx, const MQCommand& req, const MQMeter& m);
template <class R, class M>
Status AddToMQTx(const Context& ctx, Tx& tx, const R& req, const M& meter) {
  return AddToMQTx(ctx, tx, MQCommandOf(req), MQMeterOf(meter));
}

// ValidateMqUUID is true when an "INPROGRESS" row of the request has an id
// LIKE serialPattern. Failure: false and "failed to get MQ request
// information: ...". Escape outside input with EscapeLike first.
Result<bool> ValidateMqUUID(const Context& ctx, Database& db, std::string_view serialPattern, std::string_view reqID);

// UpdateMqRecord completes every row of the request whose id is LIKE
// serialPattern, whatever its status: "DONE", completed now, with result.
// "%" completes every row of the request. The database error is returned
// unwrapped.
Status UpdateMqRecord(const Context& ctx, Database& db, std::string_view reqID, std::string_view serialPattern,
                      std::string_view result);

// ExpireOldMQRequests ends the "INPROGRESS" rows of one meter and command
// requested at least `minutes` ago: "FAIL", completed now, "TIMEOUT".
// Returns the rows changed.
Result<int64_t> ExpireOldMQRequests(const Context& ctx, Database& db, std::string_view serial,
                                    std::string_view command, int64_t minutes);

// PurgeOldMQRequests deletes the rows completed at least `days` calendar days
// ago; rows never completed (NULL, 0000-00-00 00:00:00 or 1970-01-01
// 00:00:01) stay. Returns the rows deleted.
Result<int64_t> PurgeOldMQRequests(const Context& ctx, Database& db, int64_t days);

// OldMQRequests reads the "INPROGRESS" rows requested at least `minutes` ago.
// Failures: "failed to get list of old MQ requests: ..." (the query),
// "failed to parse MQ information: ..." (a row that cannot be read).
Result<MQEntries> OldMQRequests(const Context& ctx, Database& db, int64_t minutes);

// EscapeLike makes text match only itself in a LIKE pattern: %, _ and the
// escape character \ are escaped.
std::string EscapeLike(std::string_view text);

}  // namespace vorla::database
