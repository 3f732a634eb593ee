#include "database/sms.h"

#include <array>

#include "common/timefmt.h"

namespace vorla::database {

namespace {

constexpr std::array<std::string_view, 8> kActionText = {
    "SEND", "IN", "SENDING", "SENT", "ERROR", "ERRORWITHRETRY", "INVALID", "UNKNOWN",
};

constexpr const char* kInsertSMS =
    "INSERT INTO sms (portal, account, serialnumber, action, apiid, tonum, created, reply, `transaction`, login, "
    "coupon, type, fromnum) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// What makes a row of a portal claimable, on the database's clock: queued;
// failed and past the retry window (minutes; a NULL lastmod never passes);
// or claimed longer ago than the claim time-out (seconds). The words compare
// case included ("send" is a foreign word), whatever the column's collation.
#define SMS_CLAIMABLE                                                                                      \
  "portal = ? AND (action COLLATE utf8mb4_bin = 'SEND' "                                                   \
  "OR (action COLLATE utf8mb4_bin = 'ERRORWITHRETRY' AND DATE_ADD(lastmod, INTERVAL ? MINUTE) < NOW()) "   \
  "OR (action COLLATE utf8mb4_bin = 'SENDING' AND claimed < NOW() - INTERVAL ? SECOND))"

#define SMS_COLUMNS                                                                                        \
  "uniq, apiid, tonum, reply, created, lastmod, error_count, action, account, serialnumber, fromnum, momsgid, " \
  "text, `transaction`, login, coupon, type"

constexpr const char* kSelectQueuedSMS = "SELECT " SMS_COLUMNS " FROM sms WHERE " SMS_CLAIMABLE " ORDER BY uniq LIMIT 1";

constexpr const char* kSelectSMS = "SELECT " SMS_COLUMNS " FROM sms WHERE uniq = ?";

// The claim itself: one conditional UPDATE, so of two senders that read the
// same row only one changes it.
constexpr const char* kClaimSMS =
    "UPDATE sms SET action = 'SENDING', claimed = NOW() WHERE uniq = ? AND " SMS_CLAIMABLE;

#undef SMS_COLUMNS
#undef SMS_CLAIMABLE

constexpr const char* kUpdateSMSRecord =
    "UPDATE sms SET action = ?, apiid = ?, momsgid = ?, error_count = ?, lastmod = ? WHERE uniq = ?";

// How often a claim reads the next row after another sender took the one
// it read.
constexpr int kClaimAttempts = 5;

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// One row of SMS_COLUMNS. The columns the table declares NOT NULL are
// required; momsgid, text and reply read NULL as empty, created and lastmod
// as the current time.
Result<SMS> scanSMS(const Row& row) {
  SMS m;
  std::optional<Error> err;
  auto str = [&](size_t i) {
    auto v = row.StrictStr(i);
    if (v) return std::move(*v);
    if (!err) err = v.error();
    return std::string();
  };
  auto uniq = row.StrictInt(0);
  if (!uniq) return Fail(uniq.error());
  m.Uniq = *uniq;
  m.APIID = str(1);
  m.ToNum = str(2);
  m.Reply = row.Str(3);
  m.Created = row.OptTime(4).value_or(Now());
  m.LastMod = row.OptTime(5).value_or(Now());
  auto count = row.StrictInt(6);
  if (!count) return Fail(count.error());
  m.ErrorCount = static_cast<int8_t>(*count);
  m.Action = ParseSMSAction(str(7));
  m.Account = str(8);
  m.SerialNumber = str(9);
  m.FromNum = str(10);
  m.MomsGID = row.Str(11);
  m.Text = row.Str(12);
  m.Transaction = str(13);
  m.Login = str(14);
  m.Coupon = str(15);
  m.Type = str(16);
  if (err) return Fail(*err);
  return m;
}

int64_t Seconds(std::chrono::seconds s) { return s.count() < 0 ? 0 : s.count(); }

}  // namespace

std::string_view String(SMSAction a) {
  const auto i = static_cast<size_t>(a);
  return i < kActionText.size() ? kActionText[i] : kActionText.back();
}

SMSAction ParseSMSAction(std::string_view text) {
  for (size_t i = 0; i + 1 < kActionText.size(); ++i) {
    if (kActionText[i] == text) return static_cast<SMSAction>(i);
  }
  return SMSAction::Unknown;
}

nlohmann::ordered_json LogObject(const SMS& m) {
  return {{"uniq", m.Uniq},
          {"portal", m.Portal},
          {"account", m.Account},
          {"serial number", m.SerialNumber},
          {"action", String(m.Action)},
          {"api id", m.APIID},
          {"from num", m.FromNum},
          {"to num", m.ToNum},
          {"created", timefmt::FormatRFC3339(m.Created, nullptr)},
          {"moms gid", m.MomsGID},
          {"text", m.Text},
          {"reply", m.Reply},
          {"transaction", m.Transaction},
          {"login", m.Login},
          {"coupon", m.Coupon},
          {"type", m.Type},
          {"last mod", timefmt::FormatRFC3339(m.LastMod, nullptr)},
          {"error count", m.ErrorCount}};
}

Status InsertSMS(const Context& ctx, Database& db, SMS& m) {
  // A queued message is kept even when the request that queued it ends now.
  auto r = db.Exec(ctx.Detached(), kInsertSMS, m.Portal, m.Account, m.SerialNumber, String(m.Action), m.APIID,
                   m.ToNum, m.Created, m.Reply, m.Transaction, m.Login, m.Coupon, m.Type, m.FromNum);
  if (!r) return Fail(r.error(), "failed to add new SMS record: ");
  if (r->lastInsertId == 0) return Fail("failed to add new SMS record: no id given to the new row");
  m.Uniq = static_cast<int64_t>(r->lastInsertId);
  return {};
}

Result<SMS> GetQueuedMessages(const Context& ctx, Database& db, const std::string& portal, const ClaimRule& rule) {
  auto rows = db.Query(ctx, kSelectQueuedSMS, portal, rule.retryWindow, Seconds(rule.claimTimeout));
  if (!rows) return Fail(rows.error(), "failed to get queued SMS messages: ");
  if (rows->empty()) return SMS{};
  auto m = scanSMS(rows->rows.front());
  if (!m) return Fail(m.error(), "failed to get queued SMS messages: ");
  m->Portal = portal;
  return m;
}

Result<bool> ClaimMessage(const Context& ctx, Database& db, const SMS& m, const ClaimRule& rule) {
  auto r = db.Exec(ctx, kClaimSMS, m.Uniq, m.Portal, rule.retryWindow, Seconds(rule.claimTimeout));
  if (!r) return Fail(r.error(), "failed to update SMS action: ");
  return r->affected == 1;
}

Result<SMS> GetQueuedMessageForSending(const Context& ctx, Database& db, const std::string& portal,
                                      const ClaimRule& rule) {
  for (int attempt = 0; attempt < kClaimAttempts; ++attempt) {
    auto m = GetQueuedMessages(ctx, db, portal, rule);
    if (!m) return Fail(m.error());
    if (m->Uniq == 0) return SMS{};
    auto claimed = ClaimMessage(ctx, db, *m, rule);
    if (!claimed) return Fail(claimed.error());
    if (!*claimed) continue;  // another sender was first
    // The row is ours now: read it again, so that what another sender wrote
    // between the read and the claim is not overwritten by stale values.
    auto row = db.QueryRow(ctx, kSelectSMS, m->Uniq);
    if (!row) return Fail(row.error(), "failed to get queued SMS messages: ");
    auto fresh = scanSMS(*row);
    if (!fresh) return Fail(fresh.error(), "failed to get queued SMS messages: ");
    fresh->Portal = portal;
    fresh->Action = m->Action;
    return fresh;
  }
  return SMS{};
}

Status UpdateSMSRecord(const Context& ctx, Database& db, const SMS& m) {
  // The outcome of an attempt is stored even while the service stops.
  auto r = db.Exec(ctx.Detached(), kUpdateSMSRecord, String(m.Action), m.APIID, m.MomsGID, m.ErrorCount, m.LastMod,
                   m.Uniq);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace vorla::database
