#include "life/life.h"

#include "clog/clog.h"
#include "database/timefmt.h"

namespace vorla::life {

namespace {
constexpr const char* kInsertLife =
    "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, description) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

Result<Life> NewNote(const std::string& portal, const std::string& account, const std::string& locid,
                     const std::string& serial, const std::string& event) {
  if (portal.empty()) return Fail("portal can not be left blank when creating a life note", ErrorKind::InvalidInput);
  Life l;
  l.Portal = portal;
  l.Login = "system";
  l.Account = account;
  l.LocID = locid;
  l.SerialNumber = serial;
  l.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  l.LifeEvent = event;
  return l;
}

nlohmann::ordered_json ToJSON(const Life& l, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  put("portal", l.Portal);
  put("login", l.Login);
  put("account", l.Account);
  put("locid", l.LocID);
  put("serial_number", l.SerialNumber);
  j["created"] = database::FormatRFC3339(l.Created, zone);
  put("life_event", l.LifeEvent);
  put("description", l.Description);
  j["last_mod"] = database::FormatRFC3339(l.LastMod.value_or(database::ZeroTime()), zone);
  return j;
}

nlohmann::ordered_json LogObject(const Life& l) {
  return {{"portal", l.Portal},
          {"login", l.Login},
          {"account", l.Account},
          {"loc_id", l.LocID},
          {"serial_number", l.SerialNumber},
          {"created", database::FormatRFC3339(l.Created, nullptr)},
          {"life_event", l.LifeEvent},
          {"desc", l.Description},
          {"last_mod", database::FormatRFC3339(l.LastMod.value_or(database::ZeroTime()), nullptr)}};
}

Status RecordLifeNote(const Context& ctx, database::Database& db, const Life& note) {
  auto st = database::InsertLifeNote(ctx, db, note);
  if (!st) {
    clog::Get(&ctx).Error("failed recording life note", {{"life_note", LogObject(note)}, {"error", st.error().msg}});
    return st;
  }
  return {};
}

}  // namespace vorla::life

namespace vorla::database {

Status InsertLifeNote(const Context& ctx, Database& db, const life::Life& note) {
  // Written even when the request's context has ended: a note belongs to the
  // change it records.
  auto r = db.Exec(ctx.Detached(), life::kInsertLife, note.Portal, note.Login, note.Account, note.LocID, note.SerialNumber,
                   note.Created, note.LifeEvent, note.Description);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorla::database
