#include "connector/sts/queue.h"

#include <algorithm>
#include <thread>

namespace vorla::connector::sts {

namespace {

constexpr const char* kCountRecent =
    "SELECT COUNT(uniq) FROM stsmq WHERE edsn = ? AND requestdatetime > DATE_SUB(NOW(), INTERVAL 10 MINUTE)";
constexpr const char* kSelectMeterSTSInfo = "SELECT sgc, ststi, portal FROM meters WHERE serialnumber = ?";
constexpr const char* kSelectMeterInPortal = "SELECT 1 FROM meters WHERE portal = ? AND serialnumber = ? LIMIT 1";
constexpr const char* kInsertRequest =
    "INSERT INTO stsmq (portal, status, command, sgc, edsn, kwh, timeoffset, requestdatetime, newsgc, ti) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kSelectTokens = "SELECT token1, token2 FROM stsmq WHERE uniq = ?";
constexpr const char* kWriteFakeTokens =
    "UPDATE stsmq SET status = 'CREATED', token1 = ?, token2 = ?, completedatetime = NOW() WHERE uniq = ?";
constexpr const char* kInsertTokenTransaction =
    "INSERT INTO transactions (portal, account, type, status, substatus, amount, cctrans, authcode, payinfo, "
    "description, created, wh, source, arrears, charges, services, ststoken, paid, currency, serialnumber, "
    "login, locid) VALUES (?, ?, ?, 'APPROVED', ?, 0, 0, 0, '', '', ?, ?, 'web', 0, 0, 0, ?, 0, 'FREE', ?, ?, ?)";

// Sleeps for d, or until ctx's deadline when that comes first; false when
// ctx is done.
bool Pause(const Context& ctx, std::chrono::milliseconds d) {
  auto until = std::chrono::steady_clock::now() + d;
  if (ctx.deadline && *ctx.deadline < until) until = *ctx.deadline;
  std::this_thread::sleep_until(until);
  return !ctx.Done();
}

}  // namespace

int64_t GetRecentSTSTrans(const Context& ctx, database::Database& db, const STSToken& t) {
  auto row = db.QueryRow(ctx, kCountRecent, t.ID);
  if (!row) return 0;
  return row->Int(0);
}

Result<MeterSTSInfo> GetMeterSTSInfo(const Context& ctx, database::Database& db, const STSToken& t) {
  auto row = db.QueryRow(ctx, kSelectMeterSTSInfo, t.ID);
  if (!row) return std::unexpected(row.error());
  auto sgc = row->StrictStr(0);
  if (!sgc) return std::unexpected(sgc.error());
  auto ti = row->StrictStr(1);
  if (!ti) return std::unexpected(ti.error());
  return MeterSTSInfo{std::move(*sgc), std::move(*ti), row->Str(2)};
}

Status MeterInPortal(const Context& ctx, database::Database& db, const std::string& portal, const std::string& id) {
  auto row = db.QueryRow(ctx, kSelectMeterInPortal, portal, id);
  if (!row) return std::unexpected(row.error());
  return {};
}

Result<int64_t> InsertSTSMq(const Context& ctx, database::Database& db, const std::string& status,
                            const STSToken& t) {
  const std::string command = t.Command == "addcredit" ? "issue" : t.Command;
  auto r = db.Exec(ctx, kInsertRequest, t.Portal, status, command, t.SGC, t.ID, t.KWH, t.Offset,
                   t.RequestDateTime, t.NewSGC, t.TI);
  if (!r) return Fail(r.error(), "failed to add request to STS queue: ");
  if (r->lastInsertId == 0) return Fail("failed to add request to STS queue: no row id returned");
  return static_cast<int64_t>(r->lastInsertId);
}

Status CheckOmrixTokens(const Context& ctx, database::Database& db, int64_t uniq, STSToken& t,
                        PollPacing pacing) {
  auto pause = pacing.first;
  for (;;) {
    auto row = db.QueryRow(ctx, kSelectTokens, uniq);
    if (!row) return std::unexpected(row.error());
    auto token1 = row->StrictStr(0);
    if (!token1) return std::unexpected(token1.error());
    auto token2 = row->StrictStr(1);
    if (!token2) return std::unexpected(token2.error());
    if (!token1->empty()) {
      t.Token.push_back(std::move(*token1));
      if (!token2->empty()) t.Token.push_back(std::move(*token2));
      return {};
    }
    // Not served yet: wait a little longer each time, never past the deadline.
    if (!Pause(ctx, pause)) return std::unexpected(database::ContextError(ctx));
    pause = std::min(pause * 2, pacing.max);
  }
}

Status WriteFakeTokens(const Context& ctx, database::Database& db, int64_t uniq, const std::string& token1,
                       const std::string& token2) {
  return database::RunQuery(ctx, db, kWriteFakeTokens, token1, token2, uniq);
}

Status InsertTokenToTransactions(const Context& ctx, database::Database& db, const std::string& account,
                                 const std::string& login, const std::string& locid, const STSToken& t,
                                 const std::string& type, const std::string& substatus) {
  std::string token;
  if (!t.Token.empty()) token = t.Token[0];
  if (t.Token.size() > 1) token += "-" + t.Token[1];
  auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  auto r = db.Exec(ctx, kInsertTokenTransaction, t.Portal, account, type, substatus, now, t.KWH, token, t.ID,
                   login, locid);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorla::connector::sts
