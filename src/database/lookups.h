// Look-ups of accounts, locations and arrears types by the keys people type.
#pragma once

#include <string>

#include "database/database.h"

namespace vorla::database {

// The account of the portal's customer whose account or contract number is
// number; "unassigned" when none matches or its account is empty.
// Failure: "failed to lookup account number: ...".
Result<std::string> lookupByContract(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& number);

// The location ID of the portal's location whose ID or name is text;
// "unassigned" when none matches or its ID is empty.
// Failure: "failed to get locid for location: ...".
Result<std::string> lookupByLocname(const Context& ctx, Database& db, const std::string& portal,
                                    const std::string& text);

// The arrears type of a chart-of-accounts code, from the portal's rows or the
// rows shared by every portal (portal "%"); empty when none or on failure.
std::string arrearsTypeLookup(const Context& ctx, Database& db, const std::string& portal, const std::string& coa);

}  // namespace vorla::database
