// Linking a customer account, a location and a meter (a trinity). Each link
// whose value is "unassigned" is skipped. Runs on the caller's handle, as a
// rule its open transaction: a failure leaves earlier statements in place for
// the caller to roll back.
#pragma once

#include <string>

#include "database/database.h"

namespace vorla::database {

// Links account, location and meter, then copies the meter's tariff onto the
// location when both are assigned. Failures: "trinity creation from account
// failed: ...", "trinity creation from meter failed: ...", "trinity creation
// from location failed: ...", "failed to sync meter and location tariff
// information: ...".
Status createTrinity(const Context& ctx, Database& db, const std::string& portal, const std::string& account,
                     const std::string& locid, const std::string& serial);

// The account side: the meter's and the location's account.
Status createTrinityFromAccount(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& account, const std::string& locid, const std::string& serial);

// Copies the meter's tariff and subtariff (NULL as empty) onto the location.
Status syncLocTariff(Database& db, const std::string& portal, const std::string& serial, const std::string& locid);

}  // namespace vorla::database
