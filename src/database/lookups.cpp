/*
 * Each look-up binds its keys to one query and uses the first column of the first row. The account
 * and location look-ups pass through LinkOrUnassigned, which turns a missing row or empty text
 * into "unassigned" and lets other errors through for the caller to prefix. The arrears look-up
 * folds errors into an empty text instead.
 */
#include "database/lookups.h"

namespace vorla::database {

namespace {

// The parentheses keep the portal condition on both alternatives; without them a contract number
// would match in other portals too.
constexpr std::string_view kSelectAccountByContract =
    "SELECT account FROM customers WHERE portal = ? AND (account = ? OR contract = ?)";
constexpr std::string_view kSelectLocidByName =
    "SELECT locid FROM locations WHERE portal = ? AND (locid = ? OR locname = ?)";
// The percent sign is compared with =, so it is a literal portal value here, not a LIKE pattern.
constexpr std::string_view kSelectArrearsType =
    "SELECT arrearstype FROM arrearstype WHERE (portal = ? OR portal = '%') AND coa = ?";

// The first column of the first row; "unassigned" for no row or empty text.
Result<std::string> LinkOrUnassigned(Result<Row> row) {
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) return std::string(kUnassigned);
    return std::unexpected(row.error());
  }
  auto v = row->StrictStr(0);
  if (!v) return std::unexpected(v.error());
  if (v->empty()) return std::string(kUnassigned);
  return std::move(*v);
}

}  // namespace

Result<std::string> lookupByContract(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& number) {
  auto r = LinkOrUnassigned(db.QueryRow(ctx, kSelectAccountByContract, portal, number, number));
  if (!r) return Fail(r.error(), "failed to lookup account number: ");
  return r;
}

Result<std::string> lookupByLocname(const Context& ctx, Database& db, const std::string& portal,
                                    const std::string& text) {
  auto r = LinkOrUnassigned(db.QueryRow(ctx, kSelectLocidByName, portal, text, text));
  if (!r) return Fail(r.error(), "failed to get locid for location: ");
  return r;
}

std::string arrearsTypeLookup(const Context& ctx, Database& db, const std::string& portal, const std::string& coa) {
  auto row = db.QueryRow(ctx, kSelectArrearsType, portal, coa);
  if (!row) return "";
  return row->StrictStr(0).value_or("");
}

}  // namespace vorla::database
