// Meter service functions: loading a meter for a request and the com-type
// catalogue, with the logging around the data-access calls.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/comtypes.h"
#include "database/database.h"
#include "database/meters.h"

namespace vorla::meter {

using database::ComType;
using database::Coms;
using database::Meter;
using database::Source;

// GetMeter loads the meter with that serial number, whatever portal it is
// in; the portal names the request in the log lines only. When the context
// carries an acting user, a meter of a portal that user may not act in is
// answered exactly as a meter that does not exist. Errors: "failed to get
// meter: ..." (kind NotFound when there is no such meter for this user).
Result<Meter> GetMeter(const Context& ctx, database::Database& db, const std::string& portal,
                       const std::string& serial);

// SupportedComs loads the com-type catalogue: "failed to get meter coms: ...".
// The catalogue needs a handle that is not a transaction.
Result<Coms> SupportedComs(const Context& ctx, database::Database& db);

}  // namespace vorla::meter
