/*
 * Serves the wallet and arrears routes: each handler checks the portal and its parameters, calls
 * the wallet, arrears or customer library and turns the result into a reply. Short results are
 * built whole and sent through Answer, while listings over all accounts of a portal are written to
 * an EnvelopeStream row by row, so they need not be held in memory. The helpers that check a
 * parameter write the refusal themselves and return false, and the caller then has to return
 * without answering again. Applying wallets to arrears and reconciling unit wallets can have their
 * permission checked before the body is read, which the handlers see in permissionChecked.
 */
#include "handlers/walletroutes.h"

#include <charconv>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "arrears/reports.h"
#include "common/timefmt.h"
#include "customer/reconcile.h"
#include "database/systemusers.h"
#include "handlers/common.h"
#include "handlers/customers.h"
#include "http/envelope.h"
#include "systemusers/perms.h"
#include "systemusers/tenancy.h"
#include "wallet/balance.h"
#include "wallet/payarrears.h"

namespace vorla::handlers {

namespace {

// The value of a query parameter given exactly once; empty otherwise.
std::string getQueryOnce(const http::Request& r, std::string_view key) {
  // A repeated parameter counts as missing and neither value is picked: account=1&account=2 gives
  // an empty text, and the caller answers as if no account had been named.
  const auto* values = r.query.Values(key);
  if (!values || values->size() != 1) return {};
  return values->front();
}

bool holds(const Env& env, const Context& ctx, const char* perm) {
  // Without a user the answer is false and no lookup is made. A true result therefore also proves
  // that ctx.user may be dereferenced.
  return ctx.user && database::CheckUserPerms(ctx, *env.db, *ctx.user, perm);
}

// The portal parameter (first value) of a portal the user may act in;
// otherwise the refusal is answered and false returned.
bool checkPortal(const Env& env, const Context& ctx, const Answer& answer, const std::string& portal) {
  // On false the reply has already been written, so the caller must simply return.
  if (systemusers::CheckPortal(ctx, *env.db, portal)) return true;
  answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  return false;
}

// The end_date parameter: empty is the zero time (now).
bool readEndDate(const Answer& answer, const http::Request& r, database::Time& end) {
  const std::string text = r.query.Get("end_date");
  // Set before anything can fail, so that the caller's variable holds a defined time on each path.
  end = database::ZeroTime();
  if (text.empty()) return true;
  // A full date-time with its offset is needed, such as 2024-05-01T00:00:00Z; the bare date
  // 2024-05-01 is refused.
  auto t = timefmt::ParseRFC3339(text);
  if (!t) {
    answer.Fail(400, http::kInvalidInput, "invalid 'end_date' of " + text + " given", "failed to parse end_date",
                {{"end_date", text}, {"error", "not an RFC 3339 date-time"}});
    return false;
  }
  end = *t;
  return true;
}

}  // namespace

namespace {

void refuseApply(const Context& ctx, const Answer& answer) {
  answer.Fail(401, http::kFailed, "not authorized to do this",
              "attempt to use /wallet/apply-to-arrears by unauthorized user", {{"offender", UserLogForm(ctx)}});
}

void refuseReconcile(const Context& ctx, const Answer& answer) {
  // The status is 400 here, where refuseApply gives 401 with the same code and text; the
  // permission refusal in customerUnitDetails also uses 400.
  answer.Fail(400, http::kFailed, "not authorized to do this",
              "attempt to use /customers/reconcile-unit-wallet by unauthorized user", {{"offender", UserLogForm(ctx)}});
}

}  // namespace

bool applyWalletToArrearsPermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // Uses the same permission and the same refusal as the handler, so that a request is judged
  // alike whichever of the two checks it meets.
  return permitBeforeBody(
      env, w, r, true, [&](const Context& ctx) { return holds(env, ctx, systemusers::perm::kBulkAdj); }, LogRequest,
      refuseApply);
}

bool unitWalletReconcilePermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // Differs from the check above in its permission, its refusal and its request log, which is that
  // of the customer routes.
  return permitBeforeBody(
      env, w, r, true, [&](const Context& ctx) { return holds(env, ctx, systemusers::perm::kViewUnit); },
      logCustomersRequest, refuseReconcile);
}

void applyWalletToArrears(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // It moves money: the bulk-adjustment permission is asked for.
  if (!r.permissionChecked && !holds(env, ctx, systemusers::perm::kBulkAdj)) return refuseApply(ctx, answer);
  const std::string portal = r.query.Get("portal");
  if (!checkPortal(env, ctx, answer, portal)) return;
  // ctx.user can be dereferenced here because the permission check, here or before the body, fails
  // when there is no user.
  if (auto st = wallet::ApplyAccountWalletsToArrears(ctx, *env.db, portal, ctx.user->Login); !st) {
    return answer.Fail(400, http::kFailed, "failed to apply account wallet balances towards owed arrears",
                       "failed to apply wallet balances to account arrears balances", {{"error", st.error().msg}});
  }
  answer.OK();
}

namespace {

// A client that went away while a listing was written to it.
Status clientGone() { return Fail("failed writing response to client: connection closed"); }

// The accounts with a positive currency wallet, under /wallet/ and under
// /customers/: they differ in the failure's text and data only. The list,
// {"wallets":[...]} ({} for none), is written as the wallets are read.
void positiveWallets(const Env& env, http::ResponseWriter& w, http::Request& r, const std::string& failure,
                     std::optional<Json> failureData) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!checkPortal(env, ctx, answer, portal)) return;
  // The portal is checked before the stream is opened, so that refusal is an ordinary reply. From
  // here on the reply belongs to the stream and answer must not be used.
  http::EnvelopeStream out(ctx, w, r);
  int64_t n = 0;
  auto st = wallet::EachAccountWithPositiveWallet(ctx, *env.db, portal, [&](const wallet::WalletEntry& e) -> Status {
    // The counter chooses what goes before an entry: the opening text for the first and a comma
    // for later ones. Two entries a and b give {"wallets":[a,b once both are written, and the
    // closing text follows after the loop. A failed write is returned as an error instead of going
    // on with the listing.
    if (!out.Write(n++ == 0 ? "{\"wallets\":[" : ",") || !out.WriteValue(wallet::ToJSON(e))) return clientGone();
    return {};
  });
  if (!st) {
    log.Error(failure, {{"error", st.error().msg}});
    return out.Fail(400, http::kFailed, failure, std::move(failureData));
  }
  // With no entries the opening text was never written, so an empty object is sent in place of the
  // closing brackets.
  out.Write(n == 0 ? "{}" : "]}");
  log.Info("writing response", {{"wallets", n}});
  out.Finish();
}

}  // namespace

void accountsWithPositiveWallet(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // This route's failure carries no data; its twin under /customers/ sends an empty wallet list.
  positiveWallets(env, w, r, "failed to get list of customers with positive wallet balance", std::nullopt);
}

void customerUnitDetails(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = getQueryOnce(r, "portal");
  if (portal.empty()) return answer.Fail(400, http::kInvalidInput, "no portal given", "no portal given");
  if (!checkPortal(env, ctx, answer, portal)) return;
  // Asked after the portal check, so a bad portal is reported first. permissionChecked is not
  // consulted: the lookup is made on each request that gets this far.
  if (!holds(env, ctx, systemusers::perm::kViewUnit)) {
    return answer.Fail(400, http::kFailed, "not authorized to do this",
                       "attempt to use /customers/units by unauthorized user", {{"offender", UserLogForm(ctx)}});
  }
  const std::string account = getQueryOnce(r, "account");
  if (account.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no account number given to fetch unit wallet details of",
                       "no account number given");
  }
  // Applies when limit is absent, empty or given more than once, since getQueryOnce returns an
  // empty text for all three.
  uint64_t limit = 30;
  if (const std::string text = getQueryOnce(r, "limit"); !text.empty()) {
    const char* end = text.data() + text.size();
    // The whole text has to be an unsigned number: "-5" and "+5" do not parse, and "12a" stops
    // short of the end. The partly read 12 is then of no consequence, because the request is
    // refused.
    if (auto [p, ec] = std::from_chars(text.data(), end, limit); ec != std::errc() || p != end) {
      return answer.Fail(400, http::kInvalidInput, "invalid row limit given", "invalid row limit given",
                         {{"limit", text}});
    }
  }
  auto rows = customer::GetUnitsTransTable(ctx, *env.db, portal, account, limit);
  if (!rows) {
    return answer.Fail(400, http::kFailed, "Error while handling request, " + rows.error().msg,
                       "error while handling customer unit details request", {{"error", rows.error().msg}},
                       Json(nullptr));
  }
  // An account without rows is answered with null and not with an empty array.
  Json data = rows->empty() ? Json(nullptr) : database::ToJSON(*rows, env.db->Zone());
  // Has to come before the reply, which moves the data away.
  if (log.Enabled(clog::Level::Info)) log.Info("writing response", {{"response", data}});
  answer.OK(std::move(data));
}

void customersGetWalletValue(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!checkPortal(env, ctx, answer, portal)) return;
  const std::string account = r.query.Get("account");
  if (account.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no customer account given", "no customer account given",
                       {{"account", account}});
  }
  const std::string serial = r.query.Get("serialnumber");
  if (serial.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no meter serial number given", "no meter serial number given");
  }
  database::Time end;
  // Sets end as well as checking it; on false the reply about the bad date has gone out.
  if (!readEndDate(answer, r, end)) return;
  auto bal = wallet::GetWalletBal(ctx, *env.db, portal, account, serial, end);
  if (!bal) {
    // The failure sends a default Balance as data, so the field has the same form as in a success.
    return answer.Fail(400, http::kFailed, "failed to fetch customer's current wallet balance, " + bal.error().msg,
                       "failed to fetch customer's current wallet balance", {{"error", bal.error().msg}},
                       wallet::ToJSON(wallet::Balance{}));
  }
  answer.OK(wallet::ToJSON(*bal));
}

void customersGetWalletValues(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!checkPortal(env, ctx, answer, portal)) return;
  std::vector<std::string> accounts;
  const std::string list = r.query.Get("account");
  // Splits at each bar and keeps empty pieces: "a|b|" gives "a", "b" and "". The last piece is
  // pushed before the loop ends, so the list is never empty; a missing parameter yields one empty
  // account.
  for (size_t start = 0;;) {
    const size_t bar = list.find('|', start);
    accounts.push_back(list.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  // Counts the pieces as split, empty and repeated ones included: 200 pass and 201 are refused.
  // Standing before the balance lookup, it bounds the work one request can ask for.
  if (accounts.size() > 200) {
    return answer.Fail(400, http::kInvalidInput,
                       "too many accounts given, this endpoint is limited to 200 accounts per request",
                       "too many accounts given to process", {{"count", accounts.size()}});
  }
  database::Time end;
  if (!readEndDate(answer, r, end)) return;
  // The accounts are moved away here, so their count or names cannot be used afterwards.
  auto bals = wallet::GetBulkWalletBalances(ctx, *env.db, portal, std::move(accounts), end);
  if (!bals) {
    return answer.Fail(400, http::kFailed, "failed to fetch wallet balances for requested customers, " + bals.error().msg,
                       "failed to fetch wallet balances for requested customers", {{"error", bals.error().msg}},
                       Json(nullptr));
  }
  answer.OK(wallet::ToJSON(*bals));
}

void customersWithPositiveCurrencyWall(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // The failure's data is an empty wallet list, where the /wallet/ route sends none.
  positiveWallets(env, w, r, "failed to fetch list of accounts with positive currency wallet",
                  wallet::ToJSON(wallet::Data{}));
}

void unitWalletReconcile(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // Reading the body is left until the user is known to hold the permission.
  if (!r.permissionChecked && !holds(env, ctx, systemusers::perm::kViewUnit)) return refuseReconcile(ctx, answer);
  auto list = customer::DecodeUnitBalances(r.body);
  if (!list) {
    return answer.Fail(400, http::kInvalidInput, "failed to read JSON body", "failed to read JSON body",
                       {{"error", list.error().msg}});
  }
  // Gathers the meters seen so far. The loop goes through the complete list before anything is
  // started, so one bad entry refuses the whole request with no meter touched.
  std::set<std::string> serials;
  for (const auto& b : *list) {
    if (!b.Portal.empty() && !checkPortal(env, ctx, answer, b.Portal)) return;
    // The insert reports false for a serial already present: in a list A, B, A the third entry
    // fails and its meter is named in the reply.
    if (!serials.insert(b.SerialNumber).second) {
      return answer.Fail(400, http::kInvalidInput, "meter " + b.SerialNumber + " is listed more than once",
                         "meter listed more than once", {{"meter", b.SerialNumber}});
    }
  }
  // Starts the work and returns without its outcome, so the OK below tells the client that the
  // reconciliation has begun, not that it succeeded. The list is moved away; the busy meter is
  // therefore named from the result.
  auto started = customer::StartReconcile(ctx, env.db, std::move(*list));
  switch (started.result) {
    case customer::ReconcileStart::Started:
      return answer.OK();
    // A conflict with a run in progress, so 409 with the meter's serial: the client can tell which
    // entry to wait for.
    case customer::ReconcileStart::MeterBusy:
      return answer.Fail(409, http::kFailed, "a reconciliation of meter " + started.serial + " is already running",
                         "unit wallet reconciliation refused: meter in flight", {{"meter", started.serial}});
    // Both cases get the same 503, so the client cannot tell a full service from one that is
    // stopping; in either case it is told to try later.
    case customer::ReconcileStart::TooMany:
    case customer::ReconcileStart::Stopping:
      return answer.Fail(503, http::kFailed, "too many reconciliations running, try again later",
                         "unit wallet reconciliation refused: no task available");
  }
}

void listArrearsTypes(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // A portal given twice is answered as none given, unlike in the handlers that take the first
  // value.
  const std::string portal = getQueryOnce(r, "portal");
  if (portal.empty()) return answer.Fail(400, http::kInvalidInput, "no portal given", "no portal given");
  if (!checkPortal(env, ctx, answer, portal)) return;
  auto types = arrears::ListArrearsTypes(ctx, *env.db, portal);
  if (!types) {
    return answer.Fail(400, http::kFailed, "failed fetching list of arrears types: " + types.error().msg,
                       "failed fetching list of arrears types", {{"error", types.error().msg}});
  }
  // No types at all is answered with null, not with an empty array.
  answer.OK(types->empty() ? Json(nullptr) : database::ToJSON(*types, env.db->Zone()));
}

void customersArrearsHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!checkPortal(env, ctx, answer, portal)) return;
  // {"customers_summery":[...]} ({} for none), written as the totals are read.
  http::EnvelopeStream out(ctx, w, r);
  // Counts the accounts written; it also selects the opening text, the commas and the closing
  // text, as in positiveWallets.
  int64_t n = 0;
  const auto* zone = env.db->Zone();
  auto st = arrears::EachAccountWithArrears(ctx, *env.db, portal, [&](const arrears::CustomersWithArrearsSummery& s) {
    // The key's spelling is part of the reply's format, so correcting it would break clients that
    // read it.
    if (!out.Write(n++ == 0 ? "{\"customers_summery\":[" : ",") || !out.WriteValue(arrears::ToJSON(s, zone)))
      return clientGone();
    // Written with its type because this lambda declares no return type: a bare {} could not be
    // deduced and would not match what clientGone returns.
    return Status{};
  });
  if (!st) {
    log.Error("failed to fetch list of accounts with outstanding arrears balances", {{"error", st.error().msg}});
    // Unlike the two reports below, this failure carries neither data nor the underlying error
    // text, which goes to the log alone.
    return out.Fail(400, http::kFailed, "Failed to fetch list of accounts with outstanding arrears balances",
                    std::nullopt);
  }
  out.Write(n == 0 ? "{}" : "]}");
  log.Info("writing response", {{"accounts", n}});
  out.Finish();
}

namespace {

// Selects which required parameter customersGetArrears reads and which report it runs.
enum class ArrearsReport { ByType, ForCustomer };

// The arrears of every account of one type: {"customers":{"<account>":[...],
// ...}} ({} for none), written account by account as the rows are read.
void arrearsByType(const Env& env, const Context& ctx, const clog::Logger& log, http::ResponseWriter& w,
                   const http::Request& r, const std::string& coa, const std::string& portal, bool details) {
  http::EnvelopeStream out(ctx, w, r);
  int64_t n = 0;
  const auto* zone = env.db->Zone();
  auto st = arrears::EachAccountArrearsByType(
      ctx, *env.db, portal, coa, details,
      [&](const std::string& account, const std::vector<arrears::customersWithArrears>& list) -> Status {
        // Each call writes one complete member, so it has to be given an account's whole list at
        // once; a second call for the same account would repeat its key. Account A with rows x and
        // y, then B with z, gives {"customers":{"A":[x,y],"B":[z] before the end is written. The
        // account goes through Json so that it is quoted and escaped as a key.
        if (!out.Write(n++ == 0 ? "{\"customers\":{" : ",") || !out.WriteValue(Json(account)) || !out.Write(":["))
          return clientGone();
        for (size_t i = 0; i < list.size(); ++i) {
          // The comma precedes each row but the first, which also leaves an empty list as a valid
          // [].
          if ((i > 0 && !out.Write(",")) || !out.WriteValue(arrears::ToJSON(list[i], zone))) return clientGone();
        }
        if (!out.Write("]")) return clientGone();
        return {};
      });
  if (!st) {
    log.Error("failed to fetch list of arrears for given COA", {{"COA", coa}, {"error", st.error().msg}});
    return out.Fail(400, http::kFailed, "Failed to fetch list of arrears for given COA, " + st.error().msg,
                    arrears::ToJSON(arrears::Data{}, zone));
  }
  // The row arrays are already closed, so two braces remain: one for the customers object and one
  // for the object around it.
  out.Write(n == 0 ? "{}" : "}}");
  log.Info("writing response", {{"accounts", n}});
  out.Finish();
}

// The two account reports: the portal, the details flag and the variant's
// required parameter, one report, one reply.
void customersGetArrears(const Env& env, http::ResponseWriter& w, http::Request& r, ArrearsReport variant) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!checkPortal(env, ctx, answer, portal)) return;
  const bool details = arrears::DetailsAsked(r.query.Get("details"));
  const bool byType = variant == ArrearsReport::ByType;
  // The parameter's name depends on the variant, and key then holds either an arrears type or an
  // account number.
  const std::string key = r.query.Get(byType ? "arrears_coa" : "account");
  if (key.empty()) {
    // Fail returns nothing, so either branch can serve as the return expression of this void
    // function.
    return byType ? answer.Fail(400, http::kInvalidInput, "arrears_coa is a required parameter and can not be blank",
                                "no arrears COA provided in the request")
                  : answer.Fail(400, http::kInvalidInput, "account is a required parameter and can not be blank",
                                "no vorla customer account provided in the request");
  }
  // The split between the two ways of answering: a type can cover many accounts and is streamed,
  // while one account's arrears are collected first and sent whole. No reply has been begun at
  // this point, so arrearsByType may open its stream.
  if (byType) return arrearsByType(env, ctx, log, w, r, key, portal, details);
  auto data = arrears::GetAllArrearsForCust(ctx, *env.db, portal, key, details);
  if (!data) {
    // The data is an empty arrears::Data, the same as in the failure of the report by type.
    return answer.Fail(400, http::kFailed, "Failed to fetch list of arrears for given customer account, " + data.error().msg,
                       "failed to fetch list of arrears for given customer account",
                       {{"account", key}, {"error", data.error().msg}}, arrears::ToJSON(arrears::Data{}, env.db->Zone()));
  }
  answer.OK(arrears::ToJSON(*data, env.db->Zone()));
}

}  // namespace

void customersArrearsByType(const Env& env, http::ResponseWriter& w, http::Request& r) {
  customersGetArrears(env, w, r, ArrearsReport::ByType);
}

void customersArrearsForCustomer(const Env& env, http::ResponseWriter& w, http::Request& r) {
  customersGetArrears(env, w, r, ArrearsReport::ForCustomer);
}

}  // namespace vorla::handlers
