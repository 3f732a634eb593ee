// The AMI holiday calendar, table amical: one row per portal and date, kept by
// other programs of the vending system. On a day whose row has the mode
// "NO DISCONNECTS" no pending disconnection is sent for that portal.
#pragma once

#include <string>

#include "common/context.h"
#include "database/database.h"

namespace vorla::database {

// IsAMIHoliday tells whether date (text the database reads as a date, such as
// 2023-5-9 or 2023-05-09) is a "NO DISCONNECTS" day of the portal. Any
// failure, a missing row included, answers false.
bool IsAMIHoliday(const Context& ctx, Database& db, const std::string& portal, const std::string& date);

}  // namespace vorla::database
