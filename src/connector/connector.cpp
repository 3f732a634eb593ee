/*
 * Turns a command for meters into one line of JSON and hands it to the pipe of a com type.
 * Request::Send drives this: it refuses com types that cannot have a pipe, fixes the deadline,
 * lets Encode build the text, adds the line feed and passes the result to WriteLine. LogObject
 * builds a separate log form from the same fields, so a field added to Encode has to be added
 * there as well.
 */
#include "connector/connector.h"

#include <cmath>
#include <cstdlib>
#include <stdexcept>

#include "clog/clog.h"
#include "common/jsontext.h"
#include "config/config.h"
#include "connector/pipes.h"

namespace vorla::connector {

namespace {

// A JSON string as every JSON text of the service writes it (<, > and &
// escaped, invalid UTF-8 replaced).
std::string QuoteJSON(const std::string& s) {
  std::string out;
  json::AppendString(out, s);
  return out;
}

// The shortest text that reads back as the same float.
Result<std::string> FormatFloat32(float v) {
  std::string out;
  try {
    json::AppendReal(out, v);
  } catch (const std::domain_error& e) {
    return Fail(e.what());
  }
  return out;
}

nlohmann::ordered_json MeterLog(const connector::Meter& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!m.SerialNumber.empty()) j["serial_number"] = m.SerialNumber;
  if (!m.ID.empty()) j["id"] = m.ID;
  if (!m.Server.empty()) j["server"] = m.Server;
  return j;
}

}  // namespace

Request New() {
  Request r;
  r.ReqID = NewUUID();
  return r;
}

Result<std::string> Encode(const Request& r) {
  std::string out = "{\"req_id\":" + QuoteJSON(r.ReqID);
  auto list = [&](const char* key, const std::vector<std::string>& v) {
    // Only an empty list drops the key. An empty string inside a list is still written as "",
    // which keeps account, locid and meter aligned by position.
    if (v.empty()) return;
    out += ",\"";
    out += key;
    out += "\":[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out += ',';
      out += QuoteJSON(v[i]);
    }
    out += ']';
  };
  list("account", r.Account);
  list("locid", r.LocID);
  out += ",\"meter\":";
  if (r.Meter.empty()) {
    out += "null";
  } else {
    out += '[';
    for (size_t i = 0; i < r.Meter.size(); ++i) {
      const auto& m = r.Meter[i];
      if (i) out += ',';
      out += '{';
      // Tracks whether a comma is due, since any of the three keys may be left out: a meter with
      // only an ID of 7 gives {"id":"7"}, and one with no texts gives {}.
      bool first = true;
      auto field = [&](const char* key, const std::string& v) {
        if (v.empty()) return;
        if (!first) out += ',';
        first = false;
        out += '"';
        out += key;
        out += "\":";
        out += QuoteJSON(v);
      };
      field("serial_number", m.SerialNumber);
      field("id", m.ID);
      field("server", m.Server);
      out += '}';
    }
    out += ']';
  }
  out += ",\"command\":" + QuoteJSON(r.Cmd);
  if (r.Units != 0) {  // NaN too: it is refused below
    auto u = FormatFloat32(r.Units);
    if (!u) return Fail(u.error());
    out += ",\"units\":" + *u;
  }
  out += '}';
  return out;
}

nlohmann::ordered_json LogObject(const Request& r) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["req_id"] = r.ReqID;
  if (!r.Account.empty()) j["account"] = r.Account;
  if (!r.LocID.empty()) j["locid"] = r.LocID;
  if (r.Meter.empty()) {
    j["meter"] = nullptr;
  } else {
    auto a = nlohmann::ordered_json::array();
    for (const auto& m : r.Meter) a.push_back(MeterLog(m));
    j["meter"] = std::move(a);
  }
  j["command"] = r.Cmd;
  // A log record must not fail over a bad number, so NaN and infinity are left out here, while
  // Encode returns an error for them.
  if (r.Units != 0 && std::isfinite(r.Units)) j["units"] = r.Units;
  return j;
}

Status Request::Send(const Context& ctx, std::string_view comType) const {
  auto log = clog::Get(&ctx);
  if (comType == kNoComType) {
    log.Error("attempt to send command to meter with \"none\" comtype set",
              {{"request", LogObject(*this)}, {"com-type", comType}});
    return Fail("can not send commands to meters without AMI/AMR com type", ErrorKind::InvalidInput);
  }
  // Checked before anything else: the name becomes a file name.
  if (auto st = CheckComTypeName(comType); !st) {
    log.Error("refused com type name for a connector pipe", {{"com-type", comType}, {"error", st.error().msg}});
    return st;
  }
  // The deadline is taken once, before encoding, so opening the pipe, waiting for its lock and
  // writing all share one time budget.
  auto deadline = std::chrono::steady_clock::now() + PipeTimeout(ctx.cfg);
  std::string dir = PipeDir(ctx.cfg);

  auto line = Encode(*this);
  if (!line) return Fail(line.error(), "failed to parse JSON: ");
  log.Debug("writing command to connector FiFo file", {{"cmd", *line}, {"connector", comType}});
  // The line feed ends the command for the reader. It is added after the log call, so the logged
  // text stays the bare JSON.
  line->push_back('\n');
  return WriteLine(ctx, dir, comType, *line, deadline);
}

}  // namespace vorla::connector
