/*
 * Stores delayed credits and hands them to senders through a claim that lapses after a time-out. A
 * sender lists due rows, which reserves nothing, then must win ClaimPendingCredit before it sends,
 * and marks the row sent afterwards. Listing and claiming test the same condition, so a row listed
 * a moment ago can still be refused at the claim. Rows are read through one column list, which
 * scanCredit follows by position.
 */
#include "database/setcredits.h"

namespace vorla::database {

namespace {

// Both times come from one NOW(): with minutes 5, a row created at 10:00 is due at 10:05.
constexpr const char* kInsertPendingCredit =
    "INSERT INTO setcredits (portal, meterportal, account, locid, serialnumber, meterid, server, com, units, "
    "due, created) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, NOW() + INTERVAL ? MINUTE, NOW())";

// Due, unsent, and not claimed by a sender within the claim time-out
// (seconds), all on the database's clock.
#define CREDIT_CLAIMABLE \
  "sent IS NULL AND due <= NOW() AND (claimed IS NULL OR claimed < NOW() - INTERVAL ? SECOND)"

#define CREDIT_COLUMNS "uniq, portal, meterportal, account, locid, serialnumber, meterid, server, com, units"

constexpr const char* kSelectDueCredits =
    "SELECT " CREDIT_COLUMNS " FROM setcredits WHERE " CREDIT_CLAIMABLE " ORDER BY uniq LIMIT ?";

constexpr const char* kSelectCredit = "SELECT " CREDIT_COLUMNS " FROM setcredits WHERE uniq = ?";

// One conditional UPDATE: of two senders that read the same row, one claims it.
constexpr const char* kClaimCredit = "UPDATE setcredits SET claimed = NOW() WHERE uniq = ? AND " CREDIT_CLAIMABLE;

#undef CREDIT_COLUMNS
#undef CREDIT_CLAIMABLE

// Matches by uniq alone, so the caller must already hold the claim.
constexpr const char* kMarkCreditSent = "UPDATE setcredits SET sent = NOW() WHERE uniq = ?";

// The reads carry no index, so they must keep the order of CREDIT_COLUMNS; swapping two text
// fields would mix them up without an error.
Result<PendingCredit> scanCredit(const Row& row) {
  Columns c(row);
  PendingCredit p;
  p.Uniq = c.Int();
  p.Portal = c.Str();
  p.MeterPortal = c.Str();
  p.Account = c.Str();
  p.LocID = c.Str();
  p.SerialNumber = c.Str();
  p.ID = c.Str();
  p.Server = c.Str();
  p.Com = c.Str();
  p.Units = c.Str();
  if (c.err()) return Fail(*c.err(), "failed to read delayed credit: ");
  return p;
}

}  // namespace

Result<int64_t> AddPendingCredit(const Context& ctx, Database& db, const PendingCredit& c, int64_t minutes) {
  auto r = db.Exec(ctx, kInsertPendingCredit, c.Portal, c.MeterPortal, c.Account, c.LocID, c.SerialNumber, c.ID,
                   c.Server, c.Com, c.Units, minutes);
  if (!r) return Fail(r.error(), "failed to store delayed credit: ");
  if (r->lastInsertId == 0) return Fail("failed to store delayed credit: no id given to the new row");
  return static_cast<int64_t>(r->lastInsertId);
}

Result<std::vector<PendingCredit>> DuePendingCredits(const Context& ctx, Database& db, int64_t claimTimeoutSeconds,
                                                     int64_t limit) {
  auto rows = db.Query(ctx, kSelectDueCredits, claimTimeoutSeconds, limit);
  if (!rows) return Fail(rows.error(), "failed to list delayed credits: ");
  std::vector<PendingCredit> out;
  for (const auto& row : *rows) {
    auto p = scanCredit(row);
    // scanCredit has already put its prefix on the error. One unreadable row fails the whole list.
    if (!p) return Fail(p.error());
    out.push_back(std::move(*p));
  }
  return out;
}

Result<PendingCredit> GetPendingCredit(const Context& ctx, Database& db, int64_t uniq) {
  auto row = db.QueryRow(ctx, kSelectCredit, uniq);
  if (!row) return Fail(row.error(), "failed to read delayed credit: ");
  return scanCredit(*row);
}

Result<bool> ClaimPendingCredit(const Context& ctx, Database& db, int64_t uniq, int64_t claimTimeoutSeconds) {
  auto r = db.Exec(ctx, kClaimCredit, uniq, claimTimeoutSeconds);
  if (!r) return Fail(r.error(), "failed to claim delayed credit: ");
  // Zero rows changed is a lost claim, not an error. With a time-out of 600, an unsent row claimed
  // 700 seconds ago is taken, one claimed 300 seconds ago is not.
  return r->affected == 1;
}

Status MarkPendingCreditSent(const Context& ctx, Database& db, int64_t uniq) {
  if (auto st = RequireMatch(db.Exec(ctx, kMarkCreditSent, uniq)); !st)
    return Fail(st.error(), "failed to mark delayed credit sent: ");
  return {};
}

}  // namespace vorla::database
