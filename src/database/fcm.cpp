/*
 * Keeps the push tokens of each customer's devices and runs a queue of push messages beside them.
 * Registration replaces a token's row, and a sender looks the tokens up by portal and customer. A
 * message is inserted with the action its caller set, claimed by a conditional UPDATE that repeats
 * the condition of the read, and later given its outcome by Uniq. The claim pass covers the
 * messages of all portals at once.
 */
#include "database/fcm.h"

#include <array>

#include "common/timefmt.h"

namespace vorla::database {

namespace {

// Positions must equal the enum values, since String and ParseFCMAction convert by index. The
// first entry is also the fallback in both directions.
constexpr std::array<std::string_view, 5> kActionText = {"SEND", "SENDING", "SENT", "ERROR", "INVALID"};

// Matches on the token alone, so the row goes whichever portal or customer it was registered
// under.
constexpr const char* kDeleteDevice = "DELETE FROM fcmdevice WHERE fcmid = ?";

constexpr const char* kInsertDevice = "INSERT INTO fcmdevice (portalID, accountID, fcmid) VALUES (?, ?, ?)";

// Only the push switch of the row changes.
constexpr const char* kSetPhoneNotify = "UPDATE customers SET fcmnotify = 1 WHERE uniq = ? AND fcmnotify = 0";

constexpr const char* kSelectDevices = "SELECT fcmid FROM fcmdevice WHERE portalID = ? AND accountID = ? ORDER BY uniq";

constexpr const char* kInsertFCM =
    "INSERT INTO cloudmessage (portalID, accountID, action, apiid, created, title, body, lastmod, `transaction`, "
    "priority) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// The claimed time is left as it is, because the claim condition looks at it only while action is
// SENDING.
constexpr const char* kUpdateFCM = "UPDATE cloudmessage SET action = ?, lastmod = ? WHERE uniq = ?";

// Queued, or claimed longer ago than the claim time-out (seconds, database
// clock); the words compare case included.
#define FCM_CLAIMABLE                                            \
  "(action COLLATE utf8mb4_bin = 'SEND' OR (action COLLATE utf8mb4_bin = 'SENDING' " \
  "AND (claimed IS NULL OR claimed < NOW() - INTERVAL ? SECOND)))"

// The action column is not read: the condition admits only SEND and SENDING, and GetQueuedFCM sets
// the field itself after a claim. The rest must stay in the order scanFCM reads.
constexpr const char* kSelectQueuedFCM =
    "SELECT uniq, portalID, accountID, apiid, created, title, body, lastmod, `transaction`, priority "
    "FROM cloudmessage WHERE " FCM_CLAIMABLE " ORDER BY uniq LIMIT ?";

// The claim of one row: of two senders that read it only one changes it.
// lastmod keeps its value until the delivery sets an outcome.
constexpr const char* kClaimFCM =
    "UPDATE cloudmessage SET action = 'SENDING', claimed = NOW() WHERE uniq = ? AND " FCM_CLAIMABLE;

#undef FCM_CLAIMABLE

// Keeps the cut-off from moving into the future: -5 becomes 0, which makes claims from any earlier
// second claimable.
int64_t Seconds(std::chrono::seconds s) { return s.count() < 0 ? 0 : s.count(); }

// NULL is accepted in created, body and lastmod. A NULL title fails the row.
Result<FCM> scanFCM(const Row& row) {
  Columns c(row);
  FCM m;
  m.Uniq = c.Int();
  m.Portal = c.Int();
  m.Account = c.Int();
  m.APIID = c.Str();
  m.Created = c.NullTime();
  m.Title = c.Str();
  m.Body = c.NullStr();
  m.LastMod = c.NullTime();
  m.Transaction = c.Int();
  m.Priority = c.Str();
  if (c.err()) return Fail(*c.err());
  return m;
}

}  // namespace

std::string_view String(FCMAction a) {
  const auto i = static_cast<size_t>(a);
  return i < kActionText.size() ? kActionText[i] : kActionText.front();
}

// The comparison includes case, so "sent" is not found and gives Send, as does any other foreign
// text.
FCMAction ParseFCMAction(std::string_view text) {
  for (size_t i = 0; i < kActionText.size(); ++i) {
    if (kActionText[i] == text) return static_cast<FCMAction>(i);
  }
  return FCMAction::Send;
}

// Transaction 42 gives "/transaction/42"; zero or a negative number gives "/".
std::string ClickAction(const FCM& m) {
  return m.Transaction > 0 ? "/transaction/" + std::to_string(m.Transaction) : "/";
}

nlohmann::ordered_json LogObject(const FCM& m) {
  return {{"uniq", m.Uniq},
          {"portalID", m.Portal},
          {"accountID", m.Account},
          {"action", String(m.Action)},
          {"apiid", m.APIID},
          {"created", timefmt::FormatRFC3339(m.Created, nullptr)},
          {"title", m.Title},
          {"body", m.Body},
          {"last_mod", timefmt::FormatRFC3339(m.LastMod, nullptr)},
          {"transaction", m.Transaction},
          {"priority", m.Priority}};
}

Status RegisterFCMID(const Context& ctx, Database& db, int64_t portalID, int64_t customerUniq,
                     const std::string& token) {
  // The delete comes first so that the token ends up in one row, under its new owner; after the
  // insert it would remove the new row too. Pass a transaction when both must take effect
  // together, as on the pool each statement stands alone.
  if (auto st = RunQuery(ctx, db, kDeleteDevice, token); !st) return st;
  return RunQuery(ctx, db, kInsertDevice, portalID, customerUniq, token);
}

Result<bool> SetCustomerPhoneNotify(const Context& ctx, Database& db, int64_t customerUniq) {
  auto r = db.Exec(ctx, kSetPhoneNotify, customerUniq);
  if (!r) return Fail(r.error());
  // True only when this call turned the switch from 0 to 1. A switch already on, a NULL switch or
  // an unknown customer gives false without an error.
  return r->affected == 1;
}

Result<std::vector<std::string>> GetFCMDevicesForCust(const Context& ctx, Database& db, int64_t portalID,
                                                      int64_t customerUniq) {
  auto rows = db.Query(ctx, kSelectDevices, portalID, customerUniq);
  if (!rows) return Fail(rows.error(), "failed to get FCM devices for customer: ");
  std::vector<std::string> tokens;
  tokens.reserve(rows->size());
  for (const Row& row : *rows) {
    Columns c(row);
    std::string t = c.Str();
    // Checked before the token is kept, because a failed read hands back an empty string. A
    // customer without devices gives an empty list, not an error.
    if (c.err()) return Fail(*c.err(), "failed to parse FCM device information: ");
    tokens.push_back(std::move(t));
  }
  return tokens;
}

// A token that is not stored is no error, since RunQuery ignores the affected count.
Status DeleteFCMDevice(const Context& ctx, Database& db, const std::string& token) {
  return RunQuery(ctx, db, kDeleteDevice, token);
}

// Action, Created and LastMod are stored as the caller set them, so a message has to carry Send to
// wait in the queue. Uniq is filled in only on success.
Status InsertFCM(const Context& ctx, Database& db, FCM& m) {
  // A queued message is kept even when the request that queued it ends now.
  auto r = db.Exec(ctx.Detached(), kInsertFCM, m.Portal, m.Account, String(m.Action), m.APIID, m.Created, m.Title,
                   m.Body, m.LastMod, m.Transaction, m.Priority);
  if (!r) return Fail(r.error(), "failed to queue FCM message: ");
  if (r->lastInsertId == 0) return Fail("failed to get primary ID for message: no id given to the new row");
  m.Uniq = static_cast<int64_t>(r->lastInsertId);
  return {};
}

// Writes only action and lastmod, so the caller sets LastMod before the call.
Status UpdateFCM(const Context& ctx, Database& db, const FCM& m) {
  // The outcome of a delivery is stored even while the service stops.
  auto r = db.Exec(ctx.Detached(), kUpdateFCM, String(m.Action), m.LastMod, m.Uniq);
  if (!r) return Fail(r.error());
  return {};
}

// Reading and parsing finish before the first claim, so a bad row leaves the queue untouched. The
// same time-out is bound to the read and to each claim, which keeps the two conditions equal.
Result<std::vector<FCM>> GetQueuedFCM(const Context& ctx, Database& db, const FCMClaimRule& rule) {
  const int64_t timeout = Seconds(rule.claimTimeout);
  auto rows = db.Query(ctx, kSelectQueuedFCM, timeout, static_cast<int64_t>(std::max(1, rule.limit)));
  if (!rows) return Fail(rows.error(), "failed to get queued FCM messages: ");
  std::vector<FCM> read;
  read.reserve(rows->size());
  for (const Row& row : *rows) {
    auto m = scanFCM(row);
    if (!m) return Fail(m.error(), "failed to get queued FCM messages: ");
    read.push_back(std::move(*m));
  }
  std::vector<FCM> claimed;
  claimed.reserve(read.size());
  for (FCM& m : read) {
    auto r = db.Exec(ctx, kClaimFCM, m.Uniq, timeout);
    // On the pool, rows claimed earlier in this loop stay SENDING and become claimable again after
    // the time-out.
    if (!r) return Fail(r.error());
    if (r->affected != 1) continue;  // another sender was first
    // Brings the record in line with its row, which the UPDATE has just marked SENDING.
    m.Action = FCMAction::Sending;
    claimed.push_back(std::move(m));
  }
  return claimed;
}

}  // namespace vorla::database
