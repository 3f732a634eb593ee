/*
 * Turns audit notes into two JSON forms and inserts them singly or as one batch. ToJSON drops
 * empty texts and formats times in the zone it is given, while LogObject keeps its full set of
 * keys and passes no zone. Both inserts name the same eight columns in the same order and detach
 * from the caller's context.
 */
#include "database/life.h"

#include "common/timefmt.h"

namespace vorla::database {

nlohmann::ordered_json ToJSON(const Life& l, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto put = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  // ordered_json keeps insertion order, so the order of these calls is the order of the keys.
  put("portal", l.Portal);
  put("login", l.Login);
  put("account", l.Account);
  put("locid", l.LocID);
  put("serial_number", l.SerialNumber);
  j["created"] = timefmt::FormatRFC3339(l.Created, zone);
  put("life_event", l.LifeEvent);
  put("description", l.Description);
  // An unset LastMod is written as the zero time, so the key is present even when there is no
  // value.
  j["last_mod"] = timefmt::FormatRFC3339(l.LastMod.value_or(ZeroTime()), zone);
  return j;
}

nlohmann::ordered_json LogObject(const Life& l) {
  return {{"portal", l.Portal},
          {"login", l.Login},
          {"account", l.Account},
          {"loc_id", l.LocID},
          {"serial_number", l.SerialNumber},
          {"created", timefmt::FormatRFC3339(l.Created, nullptr)},
          {"life_event", l.LifeEvent},
          {"desc", l.Description},
          {"last_mod", timefmt::FormatRFC3339(l.LastMod.value_or(ZeroTime()), nullptr)}};
}

namespace {
constexpr const char* kInsertLife =
    "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, description) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

Status InsertLifeNote(const Context& ctx, Database& db, const Life& note) {
  // Written even when the request's context has ended: a note belongs to the
  // change it records.
  auto r = db.Exec(ctx.Detached(), kInsertLife, note.Portal, note.Login, note.Account, note.LocID, note.SerialNumber,
                   note.Created, note.LifeEvent, note.Description);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
constexpr std::string_view kInsertLifeHead =
    "INSERT INTO life (portal, login, account, locid, serialnumber, created, lifeevent, description) VALUES ";
constexpr std::string_view kInsertLifeRow = "(?, ?, ?, ?, ?, ?, ?, ?)";
}  // namespace

Status InsertLifeNotes(const Context& ctx, Database& db, const std::vector<Life>& notes) {
  // Without rows the text would end at VALUES, which is not valid SQL.
  if (notes.empty()) return {};
  // The statement is the placeholders of n rows, never input.
  std::string sql(kInsertLifeHead);
  std::vector<Value> args;
  args.reserve(notes.size() * 8);
  for (size_t i = 0; i < notes.size(); ++i) {
    if (i) sql += ',';
    sql += kInsertLifeRow;
    const Life& n = notes[i];
    // The arguments follow the column order of kInsertLifeHead; pointers spare the list a copy of
    // each string.
    for (const std::string* v : {&n.Portal, &n.Login, &n.Account, &n.LocID, &n.SerialNumber})
      args.push_back(detail::ToValue(*v));
    args.push_back(detail::ToValue(n.Created));
    args.push_back(detail::ToValue(n.LifeEvent));
    args.push_back(detail::ToValue(n.Description));
  }
  // The text grows with the number of notes, so each batch size is prepared as a statement of its
  // own.
  auto r = db.ExecArgs(ctx.Detached(), sql, args);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorla::database
