/*
 * Serves the tariff requests: reading tariffs, creating and deleting them, moving meters between
 * them, and changing their charges and rate plans. A handler reads the query or decodes the body,
 * lets CheckPortal confirm the portal, tests the fields it needs, and then makes one call into the
 * tariff namespace, whose result or error becomes the reply. Small helpers hold the steps that
 * several handlers share and write the refusal themselves, so a handler must return as soon as a
 * helper reports one. No state is kept between requests.
 */
#include "handlers/tariff.h"

#include <charconv>
#include <string_view>

#include "common/timefmt.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "database/tariffs.h"
#include "handlers/common.h"
#include "handlers/jsonfields.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"
#include "tariff/tariff.h"

namespace vorla::handlers {

namespace {

// Returns void so that a handler can refuse and leave in a single return statement. The caller
// chooses what is logged, either the portal alone or the whole body; the reply is the same in both
// cases.
void badPortal(const Context& ctx, const clog::Logger& log, http::ResponseWriter& w, const http::Request& r,
               const Json& logged) {
  log.Error("invalid portal given", logged);
  http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "invalid portal given", std::nullopt);
}

// The code is kFailed, not the kInvalidInput used for a body that was read but holds bad values.
// The decoder's message goes to the log and is not sent.
void unreadableBody(const Context& ctx, const clog::Logger& log, http::ResponseWriter& w, const http::Request& r,
                    const Error& e) {
  log.Error("failed to read POST body", {{"error", e.msg}});
  http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to read POST body", std::nullopt);
}

}  // namespace

void tariffListHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  // A tariff::Tariff serves as the search filter: portal, municipality and search text, in that
  // order. The last two are passed on as given, even when empty; just the portal is checked.
  const tariff::Tariff q{r.query.Get("portal"), r.query.Get("selectmuni"), r.query.Get("searchfor")};
  if (!systemusers::CheckPortal(ctx, *env.db, q.Portal)) return badPortal(ctx, log, w, r, {{"portal", q.Portal}});
  auto list = tariff::GetCurrentTariffs(ctx, *env.db, q);
  if (!list) {
    log.Error("failed fetching current tariffs for portal", {{"portal", q.Portal},
                                                              {"muni", q.Muni},
                                                              {"search_for", q.SearchFor},
                                                              {"error", list.error().msg}});
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed fetching current tariffs for portal", std::nullopt);
    return;
  }
  // The database's time zone is handed to the conversion, as in the other replies of this file
  // that carry dated records.
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*list, env.db->Zone()));
}

namespace {

// The common body of the current, historical and future tariff routes; rpType selects which rate
// plans are wanted and is simply passed through.
void getTariff(const Env& env, http::ResponseWriter& w, http::Request& r, int rpType) {
  auto [ctx, log] = getLogger(env, r);
  // The same filter type as in the list, but here SearchFor holds the name of one tariff and the
  // municipality stays blank.
  const tariff::Tariff q{r.query.Get("portal"), "", r.query.Get("tariff")};
  if (!systemusers::CheckPortal(ctx, *env.db, q.Portal)) return badPortal(ctx, log, w, r, {{"portal", q.Portal}});
  // Unlike in the list, an empty name is refused, since this route asks for a single tariff.
  if (q.SearchFor.empty()) {
    log.Error("no tariff specified");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "tariff is required", std::nullopt);
    return;
  }
  auto t = tariff::GetTariff(ctx, *env.db, q, rpType);
  if (!t) {
    log.Error("failed to get tariff information", {{"error", t.error().msg}});
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failid to get tariff information", std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*t, env.db->Zone()));
}

}  // namespace

void getTariffByStartDate(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  tariff::RatePlan rp;
  rp.Portal = r.query.Get("portal");
  // Checked as soon as the portal is read, so a user outside the portal gets this refusal whatever
  // else is missing from the query.
  if (!systemusers::CheckPortal(ctx, *env.db, rp.Portal)) return badPortal(ctx, log, w, r, {{"portal", rp.Portal}});
  rp.Tariff = r.query.Get("tariff");
  if (rp.Tariff.empty()) {
    log.Error("no tariff specified");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no tariff specified", std::nullopt);
    return;
  }
  const std::string start = r.query.Get("start_date");
  // An absent date is told apart from a malformed one, which is refused after parsing.
  if (start.empty()) {
    log.Error("no start date for tariff was specified");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no start data for tariff was specified", std::nullopt);
    return;
  }
  // An RFC 3339 time has a date, a clock time and a zone offset, so a bare calendar day does not
  // qualify. The result is empty on failure and must be tested before it is used.
  auto at = timefmt::ParseRFC3339(start);
  if (!at) {
    log.Error("failed to parse given start date", {{"start_date", start}, {"error", "not an RFC 3339 time"}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "failed to parse given start date", std::nullopt);
    return;
  }
  rp.StartDate = *at;
  auto t = tariff::GetTariffByStartDate(ctx, *env.db, rp);
  if (!t) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed getting tariff", std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*t, env.db->Zone()));
}

void deleteEmptyTariff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  tariff::Tariff q;
  // The decoder writes through the given pointers into q, with the body's "tariff" going into
  // SearchFor. If it fails, the handler leaves before reading any of them.
  if (auto st = DecodeTextFields(r.body, {{"portal", &q.Portal}, {"tariff", &q.SearchFor}}); !st)
    return unreadableBody(ctx, log, w, r, st.error());
  // Built from the decoded fields, so the log shows these two and not other content of the body.
  const Json body = {{"portal", q.Portal}, {"tariff", q.SearchFor}};
  log.Debug("POST body contents", {{"body", body}});
  if (!systemusers::CheckPortal(ctx, *env.db, q.Portal)) return badPortal(ctx, log, w, r, {{"portal", q.Portal}});
  // Stops a delete request that names no tariff before it reaches the database.
  if (q.SearchFor.empty()) {
    log.Error("no tariff to delete given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no tariff to delete given", std::nullopt);
    return;
  }
  if (auto st = tariff::DeleteEmptyTariff(ctx, *env.db, q); !st) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to delete tariff", std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", std::nullopt);
}

void moveMetersToTariff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  std::string portal, from, to;
  // An unreadable body ends the request here; the two tariff names are not tested in this handler
  // but left to MoveMetersToTariff.
  if (auto st = DecodeTextFields(r.body, {{"portal", &portal}, {"from_tariff", &from}, {"to_tariff", &to}}); !st)
    return unreadableBody(ctx, log, w, r, st.error());
  log.Debug("POST body contents", {{"body", {{"portal", portal}, {"from_tariff", from}, {"to_tariff", to}}}});
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) return badPortal(ctx, log, w, r, {{"portal", portal}});
  auto moved = tariff::MoveMetersToTariff(ctx, *env.db, portal, from, to);
  if (!moved) {
    log.Error("failed to move meters to new tariff", {{"error", moved.error().msg}});
    // On failure the data is 0, which stands where the result of the move would be, and the error
    // text is passed to the caller.
    http::writeResponse(ctx, w, r, 400, http::kFailed, moved.error().msg, Json(0));
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", Json(*moved));
}

void createTariff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  // Decoding has to succeed first, because the log line and all checks below read from the result.
  auto nt = tariff::NewTariffFromJSON(r.body);
  if (!nt) return unreadableBody(ctx, log, w, r, nt.error());
  log.Debug("POST body contents", {{"body", tariff::LogObject(*nt)}});
  if (!systemusers::CheckPortal(ctx, *env.db, nt->Portal))
    return badPortal(ctx, log, w, r, {{"portal", nt->Portal}});
  // A name of white space only would become the empty name.
  if (tariff::NormaliseName(nt->Name).empty()) {
    // The test above uses the normalised name, but nt->Name itself is left as sent and goes to
    // CreateNewTariff in that form.
    log.Error("no tariff name given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "tariff name is required", std::nullopt);
    return;
  }
  // The description and units are tested as sent, without normalising. The checks run one at a
  // time, so a body lacking several fields is told about the first one.
  if (nt->Desc.empty()) {
    log.Error("no tariff description was given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "tariff description is required", std::nullopt);
    return;
  }
  if (nt->Units.empty()) {
    log.Error("no tariff units was given");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "tariff units is required", std::nullopt);
    return;
  }
  auto t = tariff::CreateNewTariff(ctx, *env.db, *nt);
  if (!t) {
    log.Error("failed to create new tariff", {{"error", t.error().msg}});
    // An empty Tariff is sent as data, so a failed creation has the same shape as a successful
    // one; the message includes the cause.
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to create new tariff: " + t.error().msg,
                        database::ToJSON(database::Tariff{}, env.db->Zone()));
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*t, env.db->Zone()));
}

// The checks both charge updates make before the change itself; false once
// the refusal is written.
template <class Charge>
bool readCharge(const Env& env, const Context& ctx, const clog::Logger& log, http::ResponseWriter& w,
                const http::Request& r, const Result<Charge>& body, const Json& logged) {
  // The decoded charge is passed in as a Result, and this is the one place where a failed decoding
  // is answered. After a true return the caller may dereference it. Charge can be any type with
  // Portal and Tariff fields.
  if (!body) {
    unreadableBody(ctx, log, w, r, body.error());
    return false;
  }
  log.Debug("POST body contents", {{"body", logged}});
  if (!systemusers::CheckPortal(ctx, *env.db, body->Portal)) {
    // The whole logged form is recorded here, not just the portal, so the refused change can be
    // traced.
    badPortal(ctx, log, w, r, {{"body", logged}});
    return false;
  }
  if (body->Tariff.empty()) {
    log.Error("no tariff specified", {{"body", logged}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no tariff specified", std::nullopt);
    return false;
  }
  return true;
}

void updateFixedCharge(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  auto f = database::TariffFixedFromJSON(r.body);
  // Arguments are evaluated before readCharge can test f, so the conditional is needed: without it
  // a failed decoding would be dereferenced just to build the log value. An empty Json takes its
  // place and is not logged in that case.
  if (!readCharge(env, ctx, log, w, r, f, f ? database::LogObject(*f) : Json())) return;
  auto done = tariff::UpdateFixedCharge(ctx, *env.db, *f);
  if (!done) {
    log.Error("failed to update tariff fixed charge", {{"error", done.error().msg}});
    // The error text is passed on, with an empty charge as data to keep the shape of the reply.
    http::writeResponse(ctx, w, r, 400, http::kFailed, done.error().msg, database::ToJSON(database::TariffFixed{}));
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*done));
}

void updateKVAFixedCharge(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  auto k = database::KVAFixedFromJSON(r.body);
  // The same guard as for the fixed charge: k is dereferenced for the log value only if decoding
  // succeeded.
  if (!readCharge(env, ctx, log, w, r, k, k ? database::LogObject(*k) : Json())) return;
  auto done = tariff::UpdateKVAFixed(ctx, *env.db, *k);
  if (!done) {
    log.Error("failed to update tariff KVA fixed charge", {{"error", done.error().msg}});
    // Differs from the fixed charge reply in that this conversion also takes the database's time
    // zone.
    http::writeResponse(ctx, w, r, 400, http::kFailed, done.error().msg,
                        database::ToJSON(database::KVAFixed{}, env.db->Zone()));
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*done, env.db->Zone()));
}


void getCurrentTariff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  // The three routes differ just in this constant; all checks and replies are in getTariff.
  getTariff(env, w, r, tariff::kCurrentPlans);
}
void getHistoricalTariff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  getTariff(env, w, r, tariff::kHistoricalPlans);
}
void getFutureTariff(const Env& env, http::ResponseWriter& w, http::Request& r) {
  getTariff(env, w, r, tariff::kFuturePlans);
}

namespace {

// The checks scheduling and changing a plan share before the change itself;
// nullopt once the refusal is written.
std::optional<tariff::RatePlan> readRatePlan(const Env& env, const Context& ctx, const clog::Logger& log,
                                             http::ResponseWriter& w, const http::Request& r) {
  auto rp = tariff::RatePlanFromJSON(r.body);
  if (!rp) {
    unreadableBody(ctx, log, w, r, rp.error());
    return std::nullopt;
  }
  // Taken before the end date and login are filled in below, so the log shows the plan as it was
  // decoded and not the completed one.
  const Json body = tariff::ToJSON(*rp);
  log.Debug("POST body contents", {{"body", body}});
  if (!systemusers::CheckPortal(ctx, *env.db, rp->Portal)) {
    badPortal(ctx, log, w, r, {{"body", body}});
    return std::nullopt;
  }
  if (rp->Tariff.empty()) {
    log.Error("no tariff specified", {{"body", body}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no tariff specified", std::nullopt);
    return std::nullopt;
  }
  // The start has to be present before the next step, since a missing end date is derived from it.
  if (database::IsZero(rp->StartDate)) {
    log.Error("no start time specified", {{"body", body}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no start time specified", std::nullopt);
    return std::nullopt;
  }
  // A plan without an end is given one by TwentyYearsOn, counted from its start. The end offset is
  // copied from the start so that date and offset belong together; an offset sent without an end
  // date is overwritten. A plan that has an end date keeps both values.
  if (database::IsZero(rp->EndDate)) {
    rp->EndDate = tariff::TwentyYearsOn(rp->StartDate, rp->StartOffset);
    rp->EndOffset = rp->StartOffset;
  }
  // Set from the acting user, replacing whatever the decoded plan held, so the body cannot decide
  // under whose name the change is made.
  rp->Login = systemusers::Get(ctx).Login;
  // Moves the plan out of the Result into the returned optional; rp is not used again.
  return std::move(*rp);
}

// A base-10 signed 64-bit integer with an optional sign and nothing else.
std::optional<int64_t> parseID(std::string_view text) {
  // std::from_chars accepts a leading minus but not a plus, so the plus is removed by hand: "+12"
  // becomes "12" and gives 12.
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // Without this test "+-12" would lose its plus and be read as -12. A second plus needs no
    // test, as from_chars rejects it.
    if (!text.empty() && text.front() == '-') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Parsing must use up the whole text. For "12a" it stops at the letter, so end falls short and
  // the result is nullopt. A value such as 9223372036854775808, one above the largest int64_t,
  // sets ec, and so does a leading space, since from_chars skips none.
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

}  // namespace

void createFutureRatePlans(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  auto rp = readRatePlan(env, ctx, log, w, r);
  // readRatePlan has already written the refusal, so writing another reply here would answer the
  // request twice.
  if (!rp) return;
  auto plans = tariff::CreateNewRatePlan(ctx, *env.db, *rp);
  if (!plans) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed creating rate plans", std::nullopt);
    return;
  }
  // The data is the set of plans CreateNewRatePlan returns, where the update below replies with a
  // single plan.
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*plans, env.db->Zone()));
}

void updateCurrentRatePlan(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  // The same checks and defaults as for a new plan, so an update without an end date also gets the
  // derived one and does not keep an earlier end.
  auto rp = readRatePlan(env, ctx, log, w, r);
  if (!rp) return;
  auto plan = tariff::UpdateCurrentRatePlan(ctx, *env.db, *rp);
  if (!plan) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed updating rate plan", std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*plan, env.db->Zone()));
}

void deleteRatePlan(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) return badPortal(ctx, log, w, r, {{"portal", portal}});
  const std::string tariffName = r.query.Get("tariff");
  const std::string idText = r.query.Get("rateplan");
  // The text is parsed strictly, so an empty or partly numeric ID is refused instead of being
  // taken as 0 or cut short and naming a different plan.
  auto id = parseID(idText);
  if (!id) {
    log.Error("failed to parse rate plan ID",
              {{"rateplan_id", idText}, {"error", "not a base-10 integer of 64 bits"}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "invalid rateplan ID given", std::nullopt);
    return;
  }
  // The portal and tariff name are passed along with the ID, so the call does not have to rely on
  // the number alone.
  if (auto st = tariff::DeleteRatePlan(ctx, *env.db, portal, tariffName, *id); !st) {
    log.Error("failed to delete rateplan", {{"error", st.error().msg}});
    // A failed deletion is answered with status 500, while the other failures in this file use
    // 400.
    http::writeResponse(ctx, w, r, 500, http::kFailed, "failed to delete rateplan: " + st.error().msg, std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", std::nullopt);
}

void deleteFutureRatePlans(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) return badPortal(ctx, log, w, r, {{"portal", portal}});
  // Takes no plan ID: the portal and the tariff name alone say whose future plans are deleted.
  if (auto st = tariff::DeleteFutureRatePlans(ctx, *env.db, portal, r.query.Get("tariff")); !st) {
    log.Error("failed to delete future rates", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to delete future rates: " + st.error().msg,
                        std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", std::nullopt);
}

void getAllTariffFuelChargeAvg(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) return badPortal(ctx, log, w, r, {{"portal", portal}});
  // Needs the portal and nothing else, as the average is asked for across its tariffs.
  auto avg = tariff::AllTariffFuelChargeAvg(ctx, *env.db, portal);
  if (!avg) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to fetch fuel charge for tariff", std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", database::ToJSON(*avg, env.db->Zone()));
}

void updateAllTariffFuelCharge(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  auto req = tariff::FuelChargeRequestFromJSON(r.body);
  if (!req) return unreadableBody(ctx, log, w, r, req.error());
  log.Debug("POST body contents", {{"body", tariff::ToJSON(*req)}});
  if (!systemusers::CheckPortal(ctx, *env.db, req->Portal))
    return badPortal(ctx, log, w, r, {{"portal", req->Portal}});
  // Two adjustment types are known, matched exactly and including case. The type is tested before
  // the amount because it decides whether an amount is required.
  if (req->Type != "setprice" && req->Type != "adjprice") {
    log.Error("invalid adjustment type given", {{"type", req->Type}});
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "invalid adjustemnt type given", std::nullopt);
    return;
  }
  // A price to set must be given: a body without one would set every fuel
  // charge of the portal to 0 (an explicit 0 still does).
  if (req->Type == "setprice" && !req->AmtGiven) {
    // AmtGiven separates a missing amount from a 0 that was sent, which the number alone could not
    // do. The test applies to "setprice"; an "adjprice" goes on with the decoded amount.
    log.Error("no fuel charge amount given to set");
    http::writeResponse(ctx, w, r, 400, http::kInvalidInput, "no fuel charge amount (amt) given to set", std::nullopt);
    return;
  }
  // The middle field stays blank because no single tariff is named: the change applies to the
  // portal's tariffs as a whole. The type tells the call how to use the amount.
  if (auto st = tariff::UpdateFuelChargeForAllTariffs(ctx, *env.db, {req->Portal, "", req->Amt}, req->Type); !st) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed updating fuel charge for tariffs", std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, http::kOK, "", std::nullopt);
}

}  // namespace vorla::handlers
