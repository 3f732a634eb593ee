// Data access on life, the audit trail: one note per change.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace date { class time_zone; }

namespace vorla::database {

struct Life {
  std::string Portal;
  std::string Login;
  std::string Account;
  std::string LocID;
  std::string SerialNumber;
  Time Created = ZeroTime();
  std::string LifeEvent;
  std::string Description;
  std::optional<Time> LastMod;  // never set by the service
};

// JSON form: empty texts left out.
nlohmann::ordered_json ToJSON(const Life& l, const date::time_zone* zone);
// Log form: portal, login, account, loc_id, serial_number, created, life_event, desc, last_mod.
nlohmann::ordered_json LogObject(const Life& l);

// InsertLifeNote inserts one row into life, even when the request's context
// has ended; the database error is returned unwrapped.
Status InsertLifeNote(const Context& ctx, Database& db, const Life& note);
// InsertLifeNotes inserts the notes in their order as one multi-row INSERT
// (none: nothing), as InsertLifeNote inserts one.
Status InsertLifeNotes(const Context& ctx, Database& db, const std::vector<Life>& notes);

}  // namespace vorla::database
