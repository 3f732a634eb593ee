#include "customer/customer.h"

#include <functional>

#include "clog/clog.h"
#include "life/life.h"
#include "systemusers/tenancy.h"

namespace vorla::customer {

namespace {

// How many times a change runs again after a deadlock or a lock wait time-out.
constexpr int kAttempts = 5;

// A portal the acting user may not act in holds no customer for that user.
bool mayReach(const Context& ctx, const std::string& portal) {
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
  for (int attempt = 1;; ++attempt) {
    auto tx = database::Begin(ctx, db);
    if (!tx) return Fail(tx.error(), updateErr);
    auto c = database::GetCustomerForUpdate(ctx, **tx, portal, account);
    if (!c) {
      (void)(*tx)->Rollback();
      if (database::IsRetryable(c.error()) && attempt < kAttempts) continue;
      log.Error("failed to lookup customer account", {{"error", c.error().msg}});
      return Fail(c.error(), lookupErr);
    }
    description = edit(*c);
    auto st = database::UpdateCustomer(ctx, **tx, *c);
    if (st) st = (*tx)->Commit();
    if (!st) {
      (void)(*tx)->Rollback();
      if (database::IsRetryable(st.error()) && attempt < kAttempts) continue;
      return Fail(st.error(), updateErr);
    }
    break;
  }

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
  Result<Customer> c = mayReach(ctx, portal) ? database::GetCustomer(ctx, db, portal, account)
                                             : std::unexpected(database::CustomerNotFound(account, portal));
  if (!c) {
    log.Error("failed fetching customer information", {{"error", c.error().msg}});
    return Fail(c.error(), "failed to get customer: ");
  }
  if (log.Enabled(clog::Level::Debug)) log.Debug("returned customer information", {{"customer", database::LogObject(*c)}});
  return c;
}

Status UpdateCustomerPin(const Context& ctx, database::Database& db, const std::string& portal,
                         const std::string& account, const std::string& pin) {
  clog::Get(&ctx).Debug("updating customer PIN", {{"portal", portal}, {"account", account}});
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
    c.Lumo5 = !c.Lumo5;
    return std::string("Customer updated lumo5 to ") + (c.Lumo5 ? "true" : "false");
  });
}

}  // namespace vorla::customer
