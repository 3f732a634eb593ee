/*
 * Moves outbound mail through the rows of one table. A message is inserted as SEND, a sender's
 * pass reads the claimable rows and takes each with its own conditional UPDATE, and the outcome of
 * the attempt is written back by Uniq. The read and the claim share one condition, so a row taken
 * by another sender in between no longer matches and is left out. The insert and the outcome run
 * on a detached context, while the claim pass follows the caller's.
 */
#include "database/email.h"

#include <array>

#include "common/timefmt.h"

namespace vorla::database {

namespace {

// Positions equal the enum values: String indexes by value and ParseEmailAction casts the index
// back, so index 4 must stay ERRORWITHRETRY. The last entry doubles as the fallback text.
constexpr std::array<std::string_view, 7> kStatusText = {
    "SEND", "SENDING", "SENT", "ERROR", "ERRORWITHRETRY", "INVALID", "UNKNOWN",
};

constexpr const char* kInsertEmail =
    "INSERT INTO email (created, status, portal, login, account, email, subject, body) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";

// What makes a row of a portal claimable: queued, failed with a retry left,
// or claimed longer ago than the claim time-out (seconds, database clock).
// The words compare case included ("sent" is a foreign word).
#define EMAIL_CLAIMABLE                                                                   \
  "portal = ? AND (status COLLATE utf8mb4_bin IN ('SEND', 'ERRORWITHRETRY') "             \
  "OR (status COLLATE utf8mb4_bin = 'SENDING' AND (claimed IS NULL OR claimed < NOW() - INTERVAL ? SECOND)))"

// scanEmail reads these columns by position, so both change together. Created holds whole seconds,
// and uniq settles the order of rows queued within the same second.
constexpr const char* kSelectQueuedEmails =
    "SELECT uniq, created, portal, status, login, account, email, subject, body, retrycount FROM email WHERE "
    EMAIL_CLAIMABLE " ORDER BY created, uniq LIMIT ?";

// The claim of one row: of two senders that read it only one changes it.
constexpr const char* kClaimEmail =
    "UPDATE email SET status = 'SENDING', claimed = NOW() WHERE uniq = ? AND " EMAIL_CLAIMABLE;

#undef EMAIL_CLAIMABLE

constexpr const char* kUpdateEmail = "UPDATE email SET status = ?, retrycount = ? WHERE uniq = ?";

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A negative time-out counts as 0. Left at -30, the cut-off would lie 30 seconds ahead and a row
// claimed just now would be claimable again.
int64_t Seconds(std::chrono::seconds s) { return s.count() < 0 ? 0 : s.count(); }

// NULL is accepted in created, subject and body and fails the row elsewhere. One check at the end
// is enough, because Columns keeps the first failure.
Result<Email> scanEmail(const Row& row) {
  Columns c(row);
  Email e;
  e.Uniq = c.Int();
  e.Created = c.NullTime();
  e.Portal = c.Str();
  e.Status = ParseEmailAction(c.Str());
  e.Login = c.Str();
  e.Account = c.Str();
  e.Email = c.Str();
  e.Subject = c.NullStr();
  e.Body = c.NullStr();
  e.RetryCount = c.Int();
  if (c.err()) return Fail(*c.err());
  return e;
}

}  // namespace

std::string_view String(EmailAction a) {
  // The unsigned cast turns a negative value into a huge one, so the single upper bound covers
  // both ends.
  const auto i = static_cast<size_t>(a);
  return i < kStatusText.size() ? kStatusText[i] : kStatusText.back();
}

EmailAction ParseEmailAction(std::string_view text) {
  for (size_t i = 0; i + 1 < kStatusText.size(); ++i) {
    if (kStatusText[i] == text) return static_cast<EmailAction>(i);
  }
  return EmailAction::Unknown;
}

nlohmann::ordered_json ToJSON(const Email& e, const date::time_zone* zone) {
  return {{"Uniq", e.Uniq},       {"Created", timefmt::FormatRFC3339(e.Created, zone)},
          {"Portal", e.Portal},   {"Status", String(e.Status)},
          {"Login", e.Login},     {"Account", e.Account},
          {"Email", e.Email},     {"Subject", e.Subject},
          {"Body", e.Body},       {"RetryCount", e.RetryCount}};
}

nlohmann::ordered_json LogObject(const Email& e) {
  return {{"uniq", e.Uniq},       {"created", timefmt::FormatRFC3339(e.Created, nullptr)},
          {"portal", e.Portal},   {"status", String(e.Status)},
          {"login", e.Login},     {"account", e.Account},
          {"email address", e.Email}, {"subject", e.Subject},
          {"body", e.Body},       {"retry count", e.RetryCount}};
}

Result<Email> InsertEmail(const Context& ctx, Database& db, Email e) {
  e.Created = Now();
  e.Status = EmailAction::Send;
  // A queued message is kept even when the request that queued it ends now.
  auto r = db.Exec(ctx.Detached(), kInsertEmail, e.Created, String(e.Status), e.Portal, e.Login, e.Account, e.Email,
                   e.Subject, e.Body);
  if (!r) return Fail(r.error(), "failed to queue new email to send: ");
  if (r->lastInsertId == 0) return Fail("failed to queue new email to send: no id given to the new row");
  e.Uniq = static_cast<int64_t>(r->lastInsertId);
  return e;
}

// All rows are parsed before the first claim, so an unreadable row fails the call with nothing
// marked. If 7, 8 and 9 are read and another sender takes 8 first, the result is 7 and 9.
Result<std::vector<Email>> GetQueuedEmails(const Context& ctx, Database& db, const std::string& portal,
                                           const EmailClaimRule& rule) {
  const int64_t timeout = Seconds(rule.claimTimeout);
  // A limit of 0 or below asks for one row, as MySQL rejects a negative LIMIT.
  auto rows = db.Query(ctx, kSelectQueuedEmails, portal, timeout, static_cast<int64_t>(std::max(1, rule.limit)));
  if (!rows) return Fail(rows.error(), "failed to get list of emails to send: ");
  std::vector<Email> read;
  read.reserve(rows->size());
  for (const Row& row : *rows) {
    auto e = scanEmail(row);
    if (!e) return Fail(e.error(), "failed to parse email information: ");
    read.push_back(std::move(*e));
  }
  std::vector<Email> claimed;
  claimed.reserve(read.size());
  for (Email& e : read) {
    auto r = db.Exec(ctx, kClaimEmail, e.Uniq, portal, timeout);
    if (!r) return Fail(r.error(), "failed to update email status: ");
    // Reclaiming a stuck SENDING row also counts as a change, since its claimed time moves
    // forward.
    if (r->affected == 1) claimed.push_back(std::move(e));
  }
  return claimed;
}

Status UpdateEmail(const Context& ctx, Database& db, const Email& e) {
  // The outcome of an attempt is stored even while the service stops.
  auto r = db.Exec(ctx.Detached(), kUpdateEmail, String(e.Status), e.RetryCount, e.Uniq);
  if (!r) return Fail(r.error());
  return {};
}

}  // namespace vorla::database
