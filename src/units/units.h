// The units of measure the vending system supports.
#pragma once

#include "common/context.h"
#include "database/database.h"
#include "database/reference.h"

namespace vorla::units {

// ListUnits returns the supported units; a failure is logged ("error occurred
// while fetching list of units from DB") and returned.
Result<database::UnitArray> ListUnits(const Context& ctx, database::Database& db);

}  // namespace vorla::units
