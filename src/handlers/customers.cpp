#include "handlers/customers.h"

#include "customer/customer.h"
#include "database/database.h"
#include "database/customers.h"
#include "handlers/common.h"
#include "handlers/jsonfields.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

// The body of set-customer-pin and set-customer-email.
struct updateField {
  std::string Portal;
  std::string Account;
  std::string Pin;
  std::string Email;
};

// The portal and account query parameters of get-customer and
// set-customer-lumo5; false once the refusal is written. A portal the user
// may not act in is refused as one that does not exist.
bool readPortalAndAccount(const Env& env, const Context& ctx, const clog::Logger& log, http::ResponseWriter& w,
                          const http::Request& r, std::string& portal, std::string& account) {
  portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    log.Error("invalid or no portal given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, 201, "invalid or no portal given", std::nullopt);
    return false;
  }
  account = r.query.Get("account");
  if (account.empty()) {
    log.Error("no account number given", {{"account", account}});
    http::writeResponse(ctx, w, r, 400, 201, "no account number given", std::nullopt);
    return false;
  }
  return true;
}

}  // namespace

void getCustomerDetails(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  std::string portal, account;
  if (!readPortalAndAccount(env, ctx, log, w, r, portal, account)) return;
  auto c = customer::GetCustomer(ctx, *env.db, portal, account);
  if (!c) {
    log.Error("failed to get customer account information", {{"error", c.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed looking up customer account information", std::nullopt);
    return;
  }
  http::Response resp;
  resp.Data = database::ToJSON(*c, env.db->Zone());
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", {{"error", resp.Error}, {"data", *resp.Data}}}});
  http::writeResponse(ctx, w, r, 200, 0, "", std::move(resp.Data));
}

// Both paths run this handler: a non-empty pin changes the PIN, otherwise the
// e-mail (possibly empty) becomes the first e-mail address.
void updateEmailOrPin(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  updateField body;
  if (auto st = DecodeTextFields(r.body, {{"portal", &body.Portal},
                                          {"account", &body.Account},
                                          {"pin", &body.Pin},
                                          {"email", &body.Email}});
      !st) {
    log.Error("failed to read JSON", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, 200, "failed to read request body, invalid JSON received", std::nullopt);
    return;
  }
  if (!body.Pin.empty()) {
    if (auto st = customer::UpdateCustomerPin(ctx, *env.db, body.Portal, body.Account, body.Pin); !st) {
      log.Error("failed to update the customer's PIN", {{"error", st.error().msg}});
      http::writeResponse(ctx, w, r, 400, 300, "failed to update the customer's PIN, err: " + st.error().msg,
                          std::nullopt);
      return;
    }
  } else if (auto st = customer::UpdateCustomerEmail(ctx, *env.db, body.Portal, body.Account, body.Email); !st) {
    log.Error("failed to update the customer's email address", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed to update the customer's email address, err: " + st.error().msg,
                        std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", std::nullopt);
}

void updateLumo5(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  std::string portal, account;
  if (!readPortalAndAccount(env, ctx, log, w, r, portal, account)) return;
  if (auto st = customer::ToggleCustomerLumo5(ctx, *env.db, portal, account); !st) {
    log.Error(st.error().msg);
    http::writeResponse(ctx, w, r, 400, 300, st.error().msg, std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", std::nullopt);
}

void logCustomersRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  if (!log.Enabled(clog::Level::Info)) return;
  log.Info("handling request for " + r.target, {{"User", systemusers::Get(ctx).Login},
                                                {"Method", r.method},
                                                {"URI", r.target},
                                                {"IP", r.remoteAddr},
                                                {"UserAgent", r.UserAgent()}});
}

}  // namespace vorla::handlers
