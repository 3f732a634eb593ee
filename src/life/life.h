// Life notes: the audit trail. Every change a user or a background job makes
// to a user, customer, location, meter, tariff, vendor group or transaction
// writes one, as a rule inside the transaction of the change.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/life.h"

namespace vorla::life {

// The record and its JSON and log forms live with the table's data access.
using database::Life;
using database::ToJSON;
using database::LogObject;

// NewNote makes a note with Login "system" and Created now; an empty portal
// is refused with "portal can not be left blank when creating a life note".
Result<Life> NewNote(const std::string& portal, const std::string& account, const std::string& locid,
                     const std::string& serial, const std::string& event);

// RecordLifeNote stores the note; a failure is logged ("failed recording life
// note") and returned unchanged.
Status RecordLifeNote(const Context& ctx, database::Database& db, const Life& note);

}  // namespace vorla::life
