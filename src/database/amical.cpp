/*
 * Looks up one calendar row by portal, date and mode and reduces it to yes or no, so a query error
 * never reaches the caller.
 */
#include "database/amical.h"

namespace vorla::database {

namespace {

constexpr const char* kSelectHoliday =
    "SELECT uniq\nFROM amical\nWHERE portal = ? AND\n\tdate = ? AND\n\tmode = 'NO DISCONNECTS'";

}  // namespace

bool IsAMIHoliday(const Context& ctx, Database& db, const std::string& portal, const std::string& date) {
  auto row = db.QueryRow(ctx, kSelectHoliday, portal, date);
  if (!row) return false;
  return row->Int(0) != 0;
}

}  // namespace vorla::database
