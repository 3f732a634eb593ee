/*
 * Reads a customer and applies single-field edits to it, after checking that the acting user may
 * act in the portal. The three setters differ only in their log line, their error prefix and the
 * edit they pass to change(), which runs the transaction and writes the life note. The edit works
 * on the locked row and returns the note's text. The row is committed before meter, location and
 * note are touched, so a failure there leaves the change in place and the caller still gets
 * success.
 */
#include "customer/customer.h"

#include <functional>

#include "clog/clog.h"
#include "life/life.h"
#include "systemusers/tenancy.h"

namespace vorla::customer {

namespace {

// A portal the acting user may not act in holds no customer for that user.
bool mayReach(const Context& ctx, const std::string& portal) {
  // Without a user in ctx the tenancy check is skipped and the portal counts as reachable.
  return !ctx.user || systemusers::CanActInPortal(ctx, portal);
}

// change reads the customer under a row lock, applies edit (which returns the
// life note's description) and rewrites it, then records the life note.
Status change(const Context& ctx, database::Database& db, const std::string& portal, const std::string& account,
              std::string_view updateErr, const std::function<std::string(Customer&)>& edit) {
  auto log = clog::Get(&ctx);
  const std::string lookupErr = "failed to lookup customer account, err: ";
  if (!mayReach(ctx, portal)) {
    Error e = database::CustomerNotFound(account, portal);
    log.Error("failed to lookup customer account", {{"error", e.msg}});
    return Fail(e, lookupErr);
  }

  std::string description;
  // A failed read and a failed rewrite both end the transaction in its body, so step alone cannot
  // tell them apart. This flag does: a failed read gets the look-up prefix, a failed rewrite gets
  // updateErr.
  bool lookupFailed = false;
  database::TxStep step{};
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    auto c = database::GetCustomerForUpdate(ctx, tx, portal, account);
    lookupFailed = !c;
    if (!c) return std::unexpected(c.error());
    // The edit must come before UpdateCustomer, which writes *c as it then stands. The text is
    // kept outside the lambda because the note is written only after the commit.
    description = edit(*c);
    return database::UpdateCustomer(ctx, tx, *c);
  }, &step);
  if (!st && step == database::TxStep::Body && lookupFailed) {
    log.Error("failed to lookup customer account", {{"error", st.error().msg}});
    return Fail(st.error(), lookupErr);
  }
  if (!st) return Fail(st.error(), updateErr);

  auto links = database::GetCustomerMeterAndLocID(db, portal, account);
  if (!links) {
    log.Error("failed to get location and meter of customer", {{"error", links.error().msg}});
    return {};
  }
  auto note = life::NewNote(portal, account, links->LocID, links->SerialNumber, "update");
  if (!note) {
    log.Error("failed to create life note", {{"error", note.error().msg}});
    return {};
  }
  note->Description = std::move(description);
  if (auto st = life::RecordLifeNote(ctx, db, *note); !st) {
    log.Error("failed to create life note", {{"error", st.error().msg}});
  }
  return {};
}

}  // namespace

Result<Customer> GetCustomer(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& account) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching customer account information", {{"portal", portal}, {"account", account}});
  // When the user may not reach the portal the database is not asked, and the refusal takes the
  // same log line and prefix as a failed read.
  Result<Customer> c = mayReach(ctx, portal) ? database::GetCustomer(ctx, db, portal, account)
                                             : std::unexpected(database::CustomerNotFound(account, portal));
  if (!c) {
    log.Error("failed fetching customer information", {{"error", c.error().msg}});
    return Fail(c.error(), "failed to get customer: ");
  }
  // The level is tested first so that the log object is not built when debug logging is off.
  if (log.Enabled(clog::Level::Debug)) log.Debug("returned customer information", {{"customer", database::LogObject(*c)}});
  return c;
}

Status UpdateCustomerPin(const Context& ctx, database::Database& db, const std::string& portal,
                         const std::string& account, const std::string& pin) {
  clog::Get(&ctx).Debug("updating customer PIN", {{"portal", portal}, {"account", account}});
  // Capturing pin by reference is sound because change() runs the edit before it returns. The PIN
  // itself stays out of both the note and the debug line.
  return change(ctx, db, portal, account, "failed to update the customer's PIN, err: ", [&](Customer& c) {
    c.Passwd = pin;
    return std::string("Customer updated account PIN");
  });
}

Status UpdateCustomerEmail(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& account, const std::string& email) {
  clog::Get(&ctx).Debug("updating customer email address 1",
                        {{"portal", portal}, {"account", account}, {"email", email}});
  return change(ctx, db, portal, account, "failed to update customer's email address, err: ", [&](Customer& c) {
    c.Email1 = email;
    return std::string("Customer updated email1");
  });
}

Status ToggleCustomerLumo5(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& account) {
  clog::Get(&ctx).Debug("updating customer email lumo5", {{"portal", portal}, {"account", account}});
  return change(ctx, db, portal, account, "failed to update customer's lumo5, err: ", [](Customer& c) {
    // The flip starts from the value read under the lock, so two overlapping toggles cancel out
    // instead of both writing the same value. The note is worded after the flip: false becomes
    // true and reads "to true".
    c.Lumo5 = !c.Lumo5;
    return std::string("Customer updated lumo5 to ") + (c.Lumo5 ? "true" : "false");
  });
}

}  // namespace vorla::customer
