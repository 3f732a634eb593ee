#include "database/vendmode.h"

namespace vorla::database {

namespace {

constexpr const char* kLockVendMode =
    "SELECT vendmode\n"
    "FROM vendors\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?\n"
    "FOR UPDATE";

// A shared lock: payments of the group go on side by side, a vend-mode
// change (FOR UPDATE above) waits for them and they for it.
constexpr const char* kShareVendMode =
    "SELECT vendmode\n"
    "FROM vendors\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?\n"
    "LOCK IN SHARE MODE";

}  // namespace

Result<std::string> LockVendMode(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& vendorNumber) {
  auto row = db.QueryRow(ctx, kLockVendMode, portal, vendorNumber);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

Result<std::string> ShareVendMode(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& vendorNumber) {
  auto row = db.QueryRow(ctx, kShareVendMode, portal, vendorNumber);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

}  // namespace vorla::database
