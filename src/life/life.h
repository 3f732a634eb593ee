// Life notes: the audit trail. Every change a user or a background job makes
// to a user, customer, location, meter, tariff, vendor group or transaction
// writes one, as a rule inside the transaction of the change.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::life {

struct Life {
  std::string Portal;
  std::string Login;
  std::string Account;
  std::string LocID;
  std::string SerialNumber;
  database::Time Created = database::ZeroTime();
  std::string LifeEvent;
  std::string Description;
  std::optional<database::Time> LastMod;  // never set by the service
};

// JSON form: empty texts left out.
nlohmann::ordered_json ToJSON(const Life& l, const date::time_zone* zone);
// Log form: portal, login, account, loc_id, serial_number, created, life_event, desc, last_mod.
nlohmann::ordered_json LogObject(const Life& l);

// NewNote makes a note with Login "system" and Created now; an empty portal
// is refused with "portal can not be left blank when creating a life note".
Result<Life> NewNote(const std::string& portal, const std::string& account, const std::string& locid,
                     const std::string& serial, const std::string& event);

// RecordLifeNote stores the note; a failure is logged ("failed recording life
// note") and returned unchanged.
Status RecordLifeNote(const Context& ctx, database::Database& db, const Life& note);

}  // namespace vorla::life

namespace vorla::database {
// InsertLifeNote inserts one row into life; the database error is returned unwrapped.
Status InsertLifeNote(const Context& ctx, Database& db, const life::Life& note);
}  // namespace vorla::database
