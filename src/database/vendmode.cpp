#include "database/vendmode.h"

namespace vorla::database {

namespace {

constexpr const char* kLockVendMode =
    "SELECT vendmode\n"
    "FROM vendors\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?\n"
    "FOR UPDATE";

}  // namespace

Result<std::string> LockVendMode(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& vendorNumber) {
  auto row = db.QueryRow(ctx, kLockVendMode, portal, vendorNumber);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

}  // namespace vorla::database
