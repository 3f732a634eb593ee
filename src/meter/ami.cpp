#include "meter/ami.h"

#include <cfloat>
#include <cmath>
#include <cstdio>

#include "clog/clog.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "config/config.h"
#include "connector/connector.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/mq.h"
#include "life/life.h"
#include "systemusers/tenancy.h"

namespace vorla::meter {

namespace {

using Json = nlohmann::ordered_json;


constexpr std::string_view kPendingAny = "PendingAny";
constexpr std::string_view kDefaultProfile = "Default";
constexpr std::string_view kModePendingDisco = "PENDINGDISCO";
constexpr std::string_view kModeDiscoRange = "DISCORANGE";
constexpr const char* kInTx = "AMI commands can not run inside a database transaction";

// What tells the commands apart.
enum class Kind { Connect, Disconnect, Read, GetState, Units };

struct Command {
  Kind kind;
  std::string_view opening;   // debug line at the start
  std::string_view fallback;  // warning when the batch's com type is unknown
  std::string_view before;    // state set before the meter is queued; empty: none
  std::string_view after;     // state set once the line is written, on meters still in "before"; empty: none
};

Command CommandOf(Kind k) {
  switch (k) {
    case Kind::Connect:
      return {k, "meters to connect under portal", "failed looking up com type for meter", kStateConnect,
              kStateConnecting};
    case Kind::Disconnect:
      return {k, "meters to set to Pending Disconnection state", "failed looking up com type for meter",
              kStatePendingDisco, kStateDisconnecting};
    case Kind::Read:
      return {k, "sending on-demand read request for meters",
              "failed looking up com type for meter, falling back to com type of \"none\"", "", ""};
    case Kind::GetState:
      return {k, "handling get meter state request", "failed looking up com type for meter", "", ""};
    case Kind::Units:
      break;
  }
  return {Kind::Units, "meters to send credit values to", "failed looking up com type for meter", "", ""};
}

// One command run: its settings and what it has done so far.
struct Run {
  Context ctx;
  clog::Logger log;
  database::Database& db;
  Command cmd;
  std::string login;
  std::string portal;  // of notes and statements
  std::string lifeNote;
  bool force = false;
  float units = 0;
  std::string action;  // unit commands
  connector::Request req;
  Data data;
};

std::string WithAdditional(std::string desc, const std::string& extra) {
  if (!extra.empty()) desc += " Additional: " + extra;
  return desc;
}

std::string UnitsText(float units) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%f", static_cast<double>(units));
  return buf;
}

// Sets the state of the meter rows with the serial number; a failure becomes
// an error entry of the result.
Status updateMeterState(Run& run, const std::string& serial, std::string_view state) {
  auto st = database::UpdateMeterState(run.ctx, run.db, serial, state);
  if (!st) {
    run.log.Error("error updating meter state", {{"meter", serial}, {"error", st.error().msg}});
    run.data.AddError(serial, st.error().msg);
  }
  return st;
}

// Moves the sent meters from the command's "before" state to its "after"
// state. The connector may answer before this runs (its call-back can arrive
// as soon as the line is in the pipe); a meter whose state its call-back has
// already set keeps that state instead of going back to "in progress".
void afterSentMeterState(Run& run) {
  for (const auto& m : run.req.Meter) {
    auto r = database::MoveMeterState(run.ctx, run.db, m.SerialNumber, run.cmd.before, run.cmd.after);
    if (!r) {
      run.log.Error("error updating meter state",
                    {{"meter", m.SerialNumber}, {"new meter state", run.cmd.after}, {"error", r.error().msg}});
    } else if (*r == 0) {
      run.log.Debug("meter state already moved on, left as it is",
                    {{"meter", m.SerialNumber}, {"new meter state", run.cmd.after}});
    }
  }
}

void recordNote(Run& run, const std::string& account, const std::string& locid, const std::string& serial,
                const std::string& event, std::string description) {
  auto note = life::NewNote(run.portal, account, locid, serial, event);
  if (!note) {
    run.log.Error("failed creating life note", {{"serialnumber", serial}, {"error", note.error().msg}});
    return;
  }
  note->Login = run.login;
  note->Description = std::move(description);
  (void)life::RecordLifeNote(run.ctx, run.db, *note);  // logs its own failure
}

// The com type of the batch: that of the first meter, or "none".
std::string batchComType(Run& run, const std::vector<std::string>& serials) {
  auto m = database::GetMeter(run.ctx, run.db, serials.front(), "");
  std::string err;
  if (!m) {
    err = m.error().msg;
  } else if (run.ctx.user && !systemusers::CanActInPortal(run.ctx, m->Portal)) {
    // Another tenant's meter tells nothing about this batch.
    err = "no meter found with serial number: " + serials.front() + " or ID: ";
  } else if (m->Com.empty()) {
    err = "meter has no com type";
  } else {
    return m->Com;
  }
  run.log.Warn(run.cmd.fallback, {{"meters", serials}, {"error", err}});
  return std::string(connector::kNoComType);
}

// Loads the meter of a serial number for this command: the exact serial
// number, a real meter, and one the acting user may act on.
Result<database::Meter> loadMeter(Run& run, const std::string& serial) {
  if (serial == database::kUnassigned) return Fail("\"unassigned\" names no meter", ErrorKind::NotFound);
  auto m = database::GetMeter(run.ctx, run.db, serial, "");
  if (!m) return m;
  if (run.ctx.user && !systemusers::CanActInPortal(run.ctx, m->Portal)) {
    // Refused exactly as a meter that does not exist.
    return Fail("no meter found with serial number: " + serial + " or ID: ", ErrorKind::NotFound);
  }
  if (m->SerialNumber != serial) {
    return Fail("meter found has serial number \"" + m->SerialNumber + "\"", ErrorKind::NotFound);
  }
  return m;
}

// Queues the meter's row. A meter whose row cannot be written is not sent:
// the connector's report on it would be refused, and with it the report on
// every other meter of the line.
Status writeMQRecord(Run& run, const database::Meter& m) {
  if (run.log.Enabled(clog::Level::Debug)) {
    run.log.Debug("Data to write to MQ", {{"cmd", connector::LogObject(run.req)}, {"m", database::LogObject(m)}});
  }
  auto st = database::AddToMQ(run.ctx, run.db, run.req, m);
  if (!st) {
    run.log.Error("failed to write to the MQ table",
                  {{"cmd", connector::LogObject(run.req)}, {"error", st.error().msg}});
  }
  return st;
}

void setGroup6(Run& run, const database::Meter& m, std::string_view group6) {
  if (m.Account == database::kUnassigned) return;
  if (auto r = database::SetCustomerGroup6(run.ctx, run.db, run.portal, m.Account, group6); !r) {
    run.log.Error("failed updating customer group6 field", {{"portal", run.portal},
                                                            {"account", m.Account},
                                                            {"group6", group6},
                                                            {"error", r.error().msg}});
  }
}

void stampReadRequest(Run& run, const std::string& serial) {
  if (auto st = database::StampReadRequest(run.ctx, run.db, run.portal, serial); !st) {
    run.log.Error("failed updating meters.lastreadreq",
                  {{"portal", run.portal}, {"meter", serial}, {"error", st.error().msg}});
  }
}

// The note and the extra step of a queued meter, and its count.
void afterQueued(Run& run, const database::Meter& m) {
  const std::string& s = m.SerialNumber;
  switch (run.cmd.kind) {
    case Kind::Connect:
      recordNote(run, m.Account, m.LocID, s, "connect", WithAdditional("Connecting meter " + s, run.lifeNote));
      setGroup6(run, m, kStateConnected);
      ++run.data.StatesUpdated;
      return;
    case Kind::Disconnect:
      recordNote(run, m.Account, m.LocID, s, "disconnect", WithAdditional("Disconnecting meter " + s, run.lifeNote));
      setGroup6(run, m, kStateDisconnected);
      ++run.data.StatesUpdated;
      return;
    case Kind::Read:
      recordNote(run, m.Account, m.LocID, s, "readmeter", WithAdditional("On-demand read for meter " + s, run.lifeNote));
      stampReadRequest(run, s);
      ++run.data.Reads;
      return;
    case Kind::GetState:
      recordNote(run, m.Account, m.LocID, s, "getstate", "Getting current meter state for meter " + s);
      ++run.data.StatesUpdated;
      return;
    case Kind::Units:
      recordNote(run, m.Account, m.LocID, s, "unit-adjustment",
                 WithAdditional(run.action + " " + UnitsText(run.units) + " units sent to meter " + s, run.lifeNote));
      ++run.data.UnitAdjustments;
      return;
  }
}

// Writes the line; when that fails, every queued row of the request is
// finished as failed and every meter gets an "error" note and entry.
bool sendRequest(Run& run, const std::string& comType) {
  auto st = run.req.Send(run.ctx, comType);
  if (st) return true;
  const std::string err = st.error().msg;
  run.log.Error("failed sending command to connector", {{"error", err}});
  run.data.StatesUpdated = 0;
  if (auto u = database::UpdateMqRecord(run.ctx, run.db, run.req.ReqID, "%", "FAIL"); !u) {
    run.log.Error("failed updating mq record", {{"UUID", run.req.ReqID}, {"error", u.error().msg}});
  }
  for (size_t i = 0; i < run.req.Meter.size(); ++i) {
    const std::string& serial = run.req.Meter[i].SerialNumber;
    recordNote(run, run.req.Account[i], run.req.LocID[i], serial, "error", "Command " + run.req.Cmd + " failed to run");
    run.data.AddError(serial, err);
  }
  return false;
}

Data runCommand(Run& run, const std::vector<std::string>& serials, std::string_view word) {
  run.log.Debug(run.cmd.opening, {{"portal", run.portal}, {"meters", serials}});
  if (serials.empty()) return run.data;
  if (run.db.InTx()) {
    // The rows must be committed before the line goes out, and no pipe is
    // written while a transaction is open.
    run.log.Error(kInTx, {{"meters", serials}});
    for (const auto& s : serials) run.data.AddError(s, kInTx);
    return run.data;
  }
  run.req = connector::New();
  run.req.Cmd = std::string(word);
  const std::string comType = batchComType(run, serials);

  for (const auto& serial : serials) {
    auto m = loadMeter(run, serial);
    if (!m) {
      if (run.cmd.kind == Kind::Units) {
        run.log.Error("failed to fetch meter data",
                      {{"given_serial_number", serial}, {"returned_serial_number", ""}, {"error", m.error().msg}});
      } else {
        run.log.Error("failed to fetch meter data", {{"error", m.error().msg}});
      }
      continue;
    }
    // The state step comes after the meter is loaded, not before: the load
    // refuses another tenant's meter and a serial number that matches a
    // stored one only by letter case or trailing blanks, and such a meter's
    // state must not move either (the UPDATE would match it the same loose
    // way). So only the exact, permitted meter gets the state.
    if (!run.cmd.before.empty()) {
      if (!updateMeterState(run, m->SerialNumber, run.cmd.before)) continue;
      if (run.cmd.kind == Kind::Disconnect) run.log.Debug("meter state updated", {{"meter", m->SerialNumber}});
    }
    if (run.cmd.kind == Kind::Disconnect && !run.force && IsHeld(run.ctx.cfg, m->Portal, m->DiscoProfile)) {
      ++run.data.StatesUpdated;  // held for the scheduler
      continue;
    }
    run.req.AddMeter(*m);
    if (run.cmd.kind == Kind::Units) run.req.Units = run.units;
    if (auto st = writeMQRecord(run, *m); !st) {
      run.req.Account.pop_back();
      run.req.LocID.pop_back();
      run.req.Meter.pop_back();
      run.data.AddError(m->SerialNumber, "failed to write to the MQ table: " + st.error().msg);
      continue;
    }
    afterQueued(run, *m);
  }

  if (!run.req.Meter.empty() && sendRequest(run, comType) && !run.cmd.after.empty()) {
    afterSentMeterState(run);
  }
  return run.data;
}

// A command runs to its end once started, even when the request that asked
// for it goes away: its rows are either sent or finished as failed. The pipe
// write keeps its own deadline.
Run NewRun(const Context& ctx, database::Database& db, Kind kind, const std::string& login, std::string portal) {
  Context c = ctx.Detached();
  auto log = clog::Get(&c);
  return Run{std::move(c), std::move(log), db, CommandOf(kind), login, std::move(portal), "", false, 0, "", {}, {}};
}

std::string NotesPortal(const std::string& portal) { return portal.empty() ? "%" : portal; }

// ---- decoding ----------------------------------------------------------------

Error TypeError(const nlohmann::json& v, std::string_view key, std::string_view want) {
  return Error("cannot decode " + std::string(v.type_name()) + " into " + std::string(key) + " (" +
                   std::string(want) + ")",
               ErrorKind::InvalidInput);
}

}  // namespace

void Data::AddError(std::string serial, std::string error) {
  Errors.push_back(MeterError{std::move(serial), std::move(error)});
  ++ErrorCount;
}

Json ToJSON(const MeterCom& m) {
  Json o = Json::object();
  if (!m.SerialNumber.empty()) o["serial_number"] = m.SerialNumber;
  if (!m.ComType.empty()) o["com_type"] = m.ComType;
  return o;
}

Json ToJSON(const Data& d) {
  Json j = Json::object();
  if (d.StatesUpdated != 0) j["states_updated"] = d.StatesUpdated;
  if (d.Reads != 0) j["reads"] = d.Reads;
  if (d.UnitAdjustments != 0) j["unit_adjustments"] = d.UnitAdjustments;
  if (d.ErrorCount != 0) j["error_count"] = d.ErrorCount;
  if (!d.Errors.empty()) {
    Json a = Json::array();
    for (const auto& e : d.Errors) {
      Json o = Json::object();
      if (!e.SerialNumber.empty()) o["serial_number"] = e.SerialNumber;
      if (!e.Error.empty()) o["error"] = e.Error;
      a.push_back(std::move(o));
    }
    j["errors"] = std::move(a);
  }
  if (!d.Meters.empty()) {
    Json a = Json::array();
    for (const auto& m : d.Meters) a.push_back(ToJSON(m));
    j["meters"] = std::move(a);
  }
  return j;
}

Result<Req> DecodeReq(const std::string& body) {
  static constexpr std::string_view kKeys[] = {"portal", "serial_numbers", "units", "life_note"};
  // The first value only, as a stream decoder reads it; members that name no
  // field are read past.
  JSONOptions opts;
  opts.input = JSONInput::FirstValue;
  opts.keep = [](std::string_view key) {
    for (auto k : kKeys)
      if (EqualFold(k, key)) return true;
    return false;
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) {
    if (!parsed.error().Limit() && body.find_first_not_of(" \t\r\n") == std::string::npos)
      return Fail("EOF", ErrorKind::InvalidInput);
    return std::unexpected(parsed.error().AsError());
  }
  const nlohmann::json& j = *parsed;
  Req r;
  if (j.is_null()) return r;
  if (!j.is_object()) return std::unexpected(TypeError(j, "request", "object"));
  for (const auto& [key, v] : j.items()) {
    int f = -1;
    for (int i = 0; i < 4 && f < 0; ++i)
      if (kKeys[i] == key) f = i;
    for (int i = 0; i < 4 && f < 0; ++i)
      if (EqualFold(kKeys[i], key)) f = i;
    if (f < 0 || v.is_null()) continue;
    switch (f) {
      case 0:
      case 3:
        if (!v.is_string()) return std::unexpected(TypeError(v, kKeys[f], "text"));
        (f == 0 ? r.Portal : r.LifeNote) = v.get<std::string>();
        break;
      case 1:
        if (!v.is_array()) return std::unexpected(TypeError(v, kKeys[f], "list of text"));
        r.SerialNumbers.clear();
        for (const auto& item : v) {
          if (item.is_null()) {
            r.SerialNumbers.emplace_back();
            continue;
          }
          if (!item.is_string()) return std::unexpected(TypeError(item, kKeys[f], "text"));
          r.SerialNumbers.push_back(item.get<std::string>());
        }
        break;
      case 2: {
        if (!v.is_number()) return std::unexpected(TypeError(v, kKeys[f], "number"));
        const double d = v.get<double>();
        if (!std::isfinite(d) || std::fabs(d) > FLT_MAX) {
          return Fail("cannot decode number " + v.dump() + " into units (32-bit float)", ErrorKind::InvalidInput);
        }
        r.Units = static_cast<float>(d);
        break;
      }
    }
  }
  return r;
}

Json LogObject(const Req& r) {
  Json j = Json::object();
  j["portal"] = r.Portal;
  j["action"] = r.Action;
  j["serial_numbers"] = r.SerialNumbers;
  j["units"] = r.Units;
  j["life_note"] = r.LifeNote;
  return j;
}

bool IsHeld(const config::Config* cfg, const std::string& meterPortal, const std::string& discoProfile) {
  if (discoProfile == kPendingAny) return true;
  if (discoProfile != kDefaultProfile || !cfg) return false;
  auto it = cfg->AmiConfig.find(meterPortal);
  if (it == cfg->AmiConfig.end()) return false;
  return it->second.DiscoMode == kModePendingDisco || it->second.DiscoMode == kModeDiscoRange;
}

Data Connect(const Context& ctx, database::Database& db, const std::string& login,
             const std::vector<std::string>& serials, const std::string& portal, const std::string& lifeNote) {
  Run run = NewRun(ctx, db, Kind::Connect, login, NotesPortal(portal));
  run.lifeNote = lifeNote;
  return runCommand(run, serials, connector::kConnect);
}

Data Disconnect(const Context& ctx, database::Database& db, const std::string& login,
                const std::vector<std::string>& serials, const std::string& portal, const std::string& lifeNote,
                bool force) {
  Run run = NewRun(ctx, db, Kind::Disconnect, login, NotesPortal(portal));
  run.lifeNote = lifeNote;
  run.force = force;
  return runCommand(run, serials, connector::kDisconnect);
}

Data Read(const Context& ctx, database::Database& db, const std::string& login,
          const std::vector<std::string>& serials, const std::string& portal, const std::string& lifeNote) {
  Run run = NewRun(ctx, db, Kind::Read, login, NotesPortal(portal));
  run.lifeNote = lifeNote;
  return runCommand(run, serials, connector::kRead);
}

Data GetState(const Context& ctx, database::Database& db, const std::string& login,
              const std::vector<std::string>& serials, const std::string& portal) {
  Run run = NewRun(ctx, db, Kind::GetState, login, NotesPortal(portal));
  return runCommand(run, serials, connector::kGetState);
}

Data SendUnits(const Context& ctx, database::Database& db, const std::string& login, const Req& req) {
  Run run = NewRun(ctx, db, Kind::Units, login, req.Portal);
  run.lifeNote = req.LifeNote;
  run.units = req.Units;
  run.action = req.Action;
  std::string_view word;
  if (req.Action == kAddUnits) {
    word = connector::kAddCredit;
  } else if (req.Action == kSetUnits) {
    word = connector::kSetCredit;
  } else {
    run.log.Error("unknown unit command", {{"action", req.Action}});
    for (const auto& s : req.SerialNumbers) run.data.AddError(s, "unknown unit command \"" + req.Action + "\"");
    return run.data;
  }
  return runCommand(run, req.SerialNumbers, word);
}

}  // namespace vorla::meter
