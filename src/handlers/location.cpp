/*
 * Reads a location, moves customers in and out of one, and swaps, adds or removes its meter. The
 * changes take their fields from a JSON body and refuse an unusable one before anything in
 * location:: is called; that call then gets the database, the acting user and the request. The
 * three meter changes share readMeterChange, which decodes, checks and, on failure, also answers.
 * moveCustomer has its own checks because it needs an action and no meter data.
 */
#include <string_view>

#include "database/database.h"
#include "database/locations.h"
#include "handlers/common.h"
#include "handlers/location.h"
#include "handlers/jsonfields.h"
#include "location/location.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

// The body of move-customer.
struct moveRequest {
  std::string Portal;   // portal
  std::string Account;  // account: used by "movein" only
  std::string LocID;    // loc_id
  std::string Action;   // action: "movein" or "moveout"
};

// Uses the key names of the request body, so a logged body reads like the one the client sent.
Json MoveLogForm(const moveRequest& m) {
  return {{"portal", m.Portal}, {"account", m.Account}, {"loc_id", m.LocID}, {"action", m.Action}};
}

// Absent or null keys leave their field as it was. When a value is not text the decoding stops
// there, and fields read earlier may already be set, so m is of use only after success.
Status decodeMeterChange(const std::string& body, location::Meter& m) {
  return DecodeTextFields(body, {{"portal", &m.Portal},
                                 {"loc_id", &m.LocID},
                                 {"serial_number", &m.SerialNumber},
                                 {"seal", &m.Seal},
                                 {"installed_by", &m.InstalledBy},
                                 {"life_note", &m.LifeNote}});
}

}  // namespace

void getLocation(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid or no portal given", "invalid or no portal given",
                       {{"portal", portal}});
  }
  const std::string locid = r.query.Get("locid");
  // The location ID is looked at only after the portal was accepted.
  if (locid.empty()) {
    return answer.Fail(400, http::kInvalidInput, "no location id given to fetch details for", "no location id given");
  }
  auto loc = location::GetLocation(ctx, *env.db, portal, locid);
  if (!loc) {
    // This failure carries data as well: a default Location in the same JSON form as a found one,
    // next to the error text.
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to fetch location information: " + loc.error().msg,
                        database::ToJSON(database::Location{}, env.db->Zone()));
    return;
  }
  answer.OK(database::ToJSON(*loc, env.db->Zone()));
}

void moveCustomer(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  moveRequest body;
  if (auto st = DecodeTextFields(r.body, {{"portal", &body.Portal},
                                          {"account", &body.Account},
                                          {"loc_id", &body.LocID},
                                          {"action", &body.Action}});
      !st) {
    return answer.Fail(400, http::kFailed, "failed to read POST body", "failed reading JSON body from POST",
                       {{"error", st.error().msg}});
  }
  log.Debug("request body", {{"body", MoveLogForm(body)}});
  // Portal and location are checked before the action, so a request with a wrong location and a
  // wrong action is told about the location.
  if (!systemusers::CheckPortal(ctx, *env.db, body.Portal)) {
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given",
                       {{"body", MoveLogForm(body)}});
  }
  if (body.LocID.empty()) {
    return answer.Fail(400, http::kInvalidInput, "missing location ID to move customer", "no location ID given",
                       {{"locid", body.LocID}});
  }
  const auto& user = systemusers::Get(ctx);
  // Both valid actions assign this and any other action returns, so the check further down sees
  // the result of the move.
  Status st;
  // The action must match exactly: key names are accepted in other letter case, but a value such
  // as "MoveIn" is refused.
  if (body.Action == "movein") {
    st = location::MoveIn(ctx, env.db, body.Portal, body.Account, user, body.LocID);
  } else if (body.Action == "moveout") {
    // The account from the body is not passed on: a move out is identified by portal and location
    // alone.
    st = location::MoveOut(ctx, env.db, body.Portal, body.LocID, user);
  } else {
    return answer.Fail(400, http::kInvalidInput, "no action or invalid action to perform specified",
                       "no action or invalid action to perform specified");
  }
  if (!st) {
    // One text serves both actions; what tells them apart is the error appended to it.
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to move in/out customer, error: " + st.error().msg,
                        std::nullopt);
    return;
  }
  answer.OK();
}

namespace {

// The checks swap, add and remove share; false once the refusal is written.
// badPortal is the text a refused portal is answered with.
bool readMeterChange(const Env& env, const Answer& answer, const http::Request& r, const std::string& badPortal,
                     location::Meter& req) {
  // The checks run in the order JSON, portal, location, serial number, life note, and the first
  // failure is the one answered. Seal and InstalledBy are not checked here, so they may reach
  // location:: empty.
  const auto& log = answer.log;
  if (auto st = decodeMeterChange(r.body, req); !st) {
    answer.Fail(400, http::kFailed, "failed to read POST body", "failed reading JSON body from POST",
                {{"error", st.error().msg}});
    return false;
  }
  log.Debug("request body", {{"body", location::ToJSON(req)}});
  if (!systemusers::CheckPortal(answer.ctx, *env.db, req.Portal)) {
    // Only the reply varies with badPortal; the log message is the same for the three callers.
    answer.Fail(400, http::kInvalidInput, badPortal, "invalid portal given", {{"body", location::ToJSON(req)}});
    return false;
  }
  if (req.LocID.empty()) {
    answer.Fail(400, http::kInvalidInput, "missing location ID for meter swap", "no location ID given",
                {{"request", location::ToJSON(req)}});
    return false;
  }
  if (req.SerialNumber.empty()) {
    answer.Fail(400, http::kInvalidInput, "missing serial number for new meter", "no meter serial number given",
                {{"request", location::ToJSON(req)}});
    return false;
  }
  if (req.LifeNote.empty()) {
    answer.Fail(400, http::kInvalidInput, "missing life note for meter swap", "no life note for meter swap given",
                {{"request", location::ToJSON(req)}});
    return false;
  }
  // From here on the caller can rely on an accepted portal and on a location ID, serial number and
  // life note that are not empty.
  return true;
}

}  // namespace

void swapMeter(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  location::Meter req;
  // The refusal has been written by then, so a plain return is right; a further answer would be a
  // second reply.
  if (!readMeterChange(env, answer, r, "invalid portal given", req)) return;
  if (auto st = location::SwapMeter(ctx, env.db, systemusers::Get(ctx), req); !st) {
    // The error's own text is the reply, without the lead-in that add and remove put before
    // theirs.
    return answer.Fail(400, http::kFailed, st.error().msg, "failed to swap meter", {{"error", st.error().msg}});
  }
  answer.OK();
}

namespace {

// Handles both adding and removing, which differ only in the location:: call and the failure text.
// Any action other than "add" removes the meter, so the callers' words matter.
void addRemoveMeter(const Env& env, http::ResponseWriter& w, http::Request& r, std::string_view action) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  location::Meter req;
  // The add and remove paths have always answered a bad portal with this text.
  if (!readMeterChange(env, answer, r, "invalid portall given", req)) return;
  const auto& user = systemusers::Get(ctx);
  if (action == "add") {
    if (auto st = location::AddMeter(ctx, env.db, user, req); !st) {
      http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to add meter, error: " + st.error().msg, std::nullopt);
      return;
    }
  } else if (auto st = location::RemoveMeter(ctx, env.db, user, req); !st) {
    http::writeResponse(ctx, w, r, 400, http::kFailed, "failed to remove meter, error: " + st.error().msg,
                        std::nullopt);
    return;
  }
  // Both branches return on failure, so this is reached only after a successful change.
  answer.OK();
}

}  // namespace

// The word has to equal the one compared in addRemoveMeter; a different spelling would remove the
// meter instead of adding it.
void addMeter(const Env& env, http::ResponseWriter& w, http::Request& r) { addRemoveMeter(env, w, r, "add"); }

void removeMeter(const Env& env, http::ResponseWriter& w, http::Request& r) { addRemoveMeter(env, w, r, "remove"); }

}  // namespace vorla::handlers
