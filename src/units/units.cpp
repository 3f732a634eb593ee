/*
 * Passes the units of measure read from the database to the caller unchanged, success or error,
 * logging a failure on the way.
 */
#include "units/units.h"

#include "clog/clog.h"

namespace vorla::units {

Result<database::UnitArray> ListUnits(const Context& ctx, database::Database& db) {
  auto log = clog::Get(&ctx);
  log.Info("fetching list of supported units");
  auto units = database::GetUnits(db);
  if (!units) log.Error("error occurred while fetching list of units from DB", {{"error", units.error().msg}});
  return units;
}

}  // namespace vorla::units
