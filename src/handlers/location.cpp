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

Json MoveLogForm(const moveRequest& m) {
  return {{"portal", m.Portal}, {"account", m.Account}, {"loc_id", m.LocID}, {"action", m.Action}};
}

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
  const std::string portal = r.query.Get("portal");
  if (!systemusers::CheckPortal(ctx, *env.db, portal)) {
    log.Error("invalid or no portal given", {{"portal", portal}});
    http::writeResponse(ctx, w, r, 400, 201, "invalid or no portal given", std::nullopt);
    return;
  }
  const std::string locid = r.query.Get("locid");
  if (locid.empty()) {
    log.Error("no location id given");
    http::writeResponse(ctx, w, r, 400, 201, "no location id given to fetch details for", std::nullopt);
    return;
  }
  auto loc = location::GetLocation(ctx, *env.db, portal, locid);
  if (!loc) {
    http::writeResponse(ctx, w, r, 400, 300, "failed to fetch location information: " + loc.error().msg,
                        database::ToJSON(database::Location{}, env.db->Zone()));
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", database::ToJSON(*loc, env.db->Zone()));
}

void moveCustomer(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  moveRequest body;
  if (auto st = DecodeTextFields(r.body, {{"portal", &body.Portal},
                                          {"account", &body.Account},
                                          {"loc_id", &body.LocID},
                                          {"action", &body.Action}});
      !st) {
    log.Error("failed reading JSON body from POST", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed to read POST body", std::nullopt);
    return;
  }
  log.Debug("request body", {{"body", MoveLogForm(body)}});
  if (!systemusers::CheckPortal(ctx, *env.db, body.Portal)) {
    log.Error("invalid portal given", {{"body", MoveLogForm(body)}});
    http::writeResponse(ctx, w, r, 400, 201, "invalid portal given", std::nullopt);
    return;
  }
  if (body.LocID.empty()) {
    log.Error("no location ID given", {{"locid", body.LocID}});
    http::writeResponse(ctx, w, r, 400, 201, "missing location ID to move customer", std::nullopt);
    return;
  }
  const auto& user = systemusers::Get(ctx);
  Status st;
  if (body.Action == "movein") {
    st = location::MoveIn(ctx, env.db, body.Portal, body.Account, user, body.LocID);
  } else if (body.Action == "moveout") {
    st = location::MoveOut(ctx, env.db, body.Portal, body.LocID, user);
  } else {
    log.Error("no action or invalid action to perform specified");
    http::writeResponse(ctx, w, r, 400, 201, "no action or invalid action to perform specified", std::nullopt);
    return;
  }
  if (!st) {
    http::writeResponse(ctx, w, r, 400, 300, "failed to move in/out customer, error: " + st.error().msg, std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", std::nullopt);
}

namespace {

// The checks swap, add and remove share; false once the refusal is written.
// badPortal is the text a refused portal is answered with.
bool readMeterChange(const Env& env, const Context& ctx, const clog::Logger& log, http::ResponseWriter& w,
                     const http::Request& r, const std::string& badPortal, location::Meter& req) {
  if (auto st = decodeMeterChange(r.body, req); !st) {
    log.Error("failed reading JSON body from POST", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, "failed to read POST body", std::nullopt);
    return false;
  }
  log.Debug("request body", {{"body", location::ToJSON(req)}});
  if (!systemusers::CheckPortal(ctx, *env.db, req.Portal)) {
    log.Error("invalid portal given", {{"body", location::ToJSON(req)}});
    http::writeResponse(ctx, w, r, 400, 201, badPortal, std::nullopt);
    return false;
  }
  if (req.LocID.empty()) {
    log.Error("no location ID given", {{"request", location::ToJSON(req)}});
    http::writeResponse(ctx, w, r, 400, 201, "missing location ID for meter swap", std::nullopt);
    return false;
  }
  if (req.SerialNumber.empty()) {
    log.Error("no meter serial number given", {{"request", location::ToJSON(req)}});
    http::writeResponse(ctx, w, r, 400, 201, "missing serial number for new meter", std::nullopt);
    return false;
  }
  if (req.LifeNote.empty()) {
    log.Error("no life note for meter swap given", {{"request", location::ToJSON(req)}});
    http::writeResponse(ctx, w, r, 400, 201, "missing life note for meter swap", std::nullopt);
    return false;
  }
  return true;
}

}  // namespace

void swapMeter(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  location::Meter req;
  if (!readMeterChange(env, ctx, log, w, r, "invalid portal given", req)) return;
  if (auto st = location::SwapMeter(ctx, env.db, systemusers::Get(ctx), req); !st) {
    log.Error("failed to swap meter", {{"error", st.error().msg}});
    http::writeResponse(ctx, w, r, 400, 300, st.error().msg, std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", std::nullopt);
}

namespace {

void addRemoveMeter(const Env& env, http::ResponseWriter& w, http::Request& r, std::string_view action) {
  auto [ctx, log] = getLogger(env, r);
  location::Meter req;
  // The add and remove paths have always answered a bad portal with this text.
  if (!readMeterChange(env, ctx, log, w, r, "invalid portall given", req)) return;
  const auto& user = systemusers::Get(ctx);
  if (action == "add") {
    if (auto st = location::AddMeter(ctx, env.db, user, req); !st) {
      http::writeResponse(ctx, w, r, 400, 300, "failed to add meter, error: " + st.error().msg, std::nullopt);
      return;
    }
  } else if (auto st = location::RemoveMeter(ctx, env.db, user, req); !st) {
    http::writeResponse(ctx, w, r, 400, 300, "failed to remove meter, error: " + st.error().msg, std::nullopt);
    return;
  }
  http::writeResponse(ctx, w, r, 200, 0, "", std::nullopt);
}

}  // namespace

void addMeter(const Env& env, http::ResponseWriter& w, http::Request& r) { addRemoveMeter(env, w, r, "add"); }

void removeMeter(const Env& env, http::ResponseWriter& w, http::Request& r) { addRemoveMeter(env, w, r, "remove"); }

}  // namespace vorla::handlers
