/*
 * Builds audit notes in memory and writes them through whatever connection the caller passes, so a
 * note given a transaction commits or rolls back with that change.
 */
#include "life/life.h"

#include "clog/clog.h"

namespace vorla::life {

Result<Life> NewNote(const std::string& portal, const std::string& account, const std::string& locid,
                     const std::string& serial, const std::string& event) {
  if (portal.empty()) return Fail("portal can not be left blank when creating a life note", ErrorKind::InvalidInput);
  Life l;
  l.Portal = portal;
  l.Login = "system";
  l.Account = account;
  l.LocID = locid;
  l.SerialNumber = serial;
  // Created is cut to whole seconds, so notes made within one second carry the same time.
  l.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  l.LifeEvent = event;
  return l;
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
