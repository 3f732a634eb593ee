/*
 * Answers requests to read one customer's account and to change its PIN, e-mail address or Lumo5
 * setting. The read and the Lumo5 change take portal and account from the query through
 * readPortalAndAccount, while the PIN and e-mail change takes its fields from a JSON body. After
 * that one call into customer:: does the work, and its failure is answered with 400.
 * logCustomersRequest stands apart from the handlers: it has the signature of a Router's
 * requestLine.
 */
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
  // Decides which change is made: when it is not empty, Email is ignored.
  std::string Pin;
  std::string Email;
};

// The portal and account query parameters of get-customer and
// set-customer-lumo5; false once the refusal is written. A portal the user
// may not act in is refused as one that does not exist.
bool readPortalAndAccount(const Env& env, const Answer& answer, const http::Request& r, std::string& portal,
                          std::string& account) {
  // Set before the check, so the caller's string holds the raw query value even when the result is
  // false.
  portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(answer.ctx, *env.db, portal)) {
    answer.Fail(400, http::kInvalidInput, "invalid or no portal given", "invalid or no portal given",
                {{"portal", portal}});
    return false;
  }
  // Looked at only once the portal has passed, so a request lacking both is refused for its
  // portal.
  account = r.query.Get("account");
  if (account.empty()) {
    answer.Fail(400, http::kInvalidInput, "no account number given", "no account number given", {{"account", account}});
    return false;
  }
  return true;
}

}  // namespace

void getCustomerDetails(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  std::string portal, account;
  // The refusal is already written when this is false, so the handler must return without
  // answering again.
  if (!readPortalAndAccount(env, answer, r, portal, account)) return;
  auto c = customer::GetCustomer(ctx, *env.db, portal, account);
  if (!c) {
    return answer.Fail(400, http::kFailed, "failed looking up customer account information",
                       "failed to get customer account information", {{"error", c.error().msg}});
  }
  // Serves to hold the data and to give the log line the shape of an envelope; the client's reply
  // is made by answer.OK.
  http::Response resp;
  resp.Data = database::ToJSON(*c, env.db->Zone());
  // Has to stay ahead of the move below, which gives the data away. The level check saves building
  // the logged form when Info is off.
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", {{"error", resp.Error}, {"data", *resp.Data}}}});
  answer.OK(std::move(resp.Data));
}

// Both paths run this handler: a non-empty pin changes the PIN, otherwise the
// e-mail (possibly empty) becomes the first e-mail address.
void updateEmailOrPin(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  updateField body;
  if (auto st = DecodeTextFields(r.body, {{"portal", &body.Portal},
                                          {"account", &body.Account},
                                          {"pin", &body.Pin},
                                          {"email", &body.Email}});
      !st) {
    return answer.Fail(400, http::kUnreadable, "failed to read request body, invalid JSON received",
                       "failed to read JSON", {{"error", st.error().msg}});
  }
  // An absent, null or empty pin leaves the field empty and leads to the e-mail branch. A body
  // with both a pin and an e-mail changes the PIN alone.
  if (!body.Pin.empty()) {
    if (auto st = customer::UpdateCustomerPin(ctx, *env.db, body.Portal, body.Account, body.Pin); !st) {
      return answer.Fail(400, http::kFailed, "failed to update the customer's PIN, err: " + st.error().msg,
                         "failed to update the customer's PIN", {{"error", st.error().msg}});
    }
  } else if (auto st = customer::UpdateCustomerEmail(ctx, *env.db, body.Portal, body.Account, body.Email); !st) {
    return answer.Fail(400, http::kFailed, "failed to update the customer's email address, err: " + st.error().msg,
                       "failed to update the customer's email address", {{"error", st.error().msg}});
  }
  answer.OK();
}

void updateLumo5(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  std::string portal, account;
  if (!readPortalAndAccount(env, answer, r, portal, account)) return;
  if (auto st = customer::ToggleCustomerLumo5(ctx, *env.db, portal, account); !st) {
    // The error's text serves as both the reply and the log message, so its wording is visible to
    // clients.
    return answer.Fail(400, http::kFailed, st.error().msg, st.error().msg);
  }
  answer.OK();
}

void logCustomersRequest(const Context& ctx, const clog::Logger& log, const http::Request& r) {
  // Leaves before the user is looked up and the fields are built when Info is off.
  if (!log.Enabled(clog::Level::Info)) return;
  log.Info("handling request for " + r.LogTarget(), {{"User", systemusers::Get(ctx).Login},
                                                {"Method", r.method},
                                                {"URI", r.LogTarget()},
                                                {"IP", r.remoteAddr},
                                                {"UserAgent", r.LogUserAgent()}});
}

}  // namespace vorla::handlers
