/*
 * Runs single-statement updates and look-ups on the tables locations, meters and customers. The
 * setters hand the result of db.Exec to changed(), which turns it into a row count or the
 * database's error; the finders read one row and convert its columns. Nothing here opens a
 * transaction or keeps records between calls, so several link columns move together only if the
 * caller runs the calls in one transaction.
 */
#include "database/trinitylinks.h"

namespace vorla::database {

namespace {

constexpr std::string_view kSetLocationAccount = "UPDATE locations SET account = ? WHERE portal = ? AND locid = ?";
constexpr std::string_view kSetLocationSerial =
    "UPDATE locations SET serialnumber = ? WHERE portal = ? AND locid = ?";
// The parentheses matter: AND binds tighter than OR, so without them the second portal value alone
// would match and meters with other serial numbers would be rewritten. The portal column is not
// set, so an unassigned meter stays unassigned.
constexpr std::string_view kSetMeterAccount =
    "UPDATE meters SET account = ? WHERE serialnumber = ? AND (portal = ? OR portal = ?)";
constexpr std::string_view kSetMeterAccountLocID =
    "UPDATE meters SET account = ?, locid = ? WHERE serialnumber = ? AND (portal = ? OR portal = ?)";
constexpr std::string_view kSelectLocationLink =
    "SELECT locid, account FROM locations WHERE portal = ? AND (locid = ? OR locname = ?) LIMIT 1";
constexpr std::string_view kSelectCustomerAccount =
    "SELECT account FROM customers WHERE portal = ? AND (account = ? OR contract = ?) LIMIT 1";
constexpr std::string_view kSelectMeterCom =
    "SELECT com FROM meters WHERE serialnumber = ? AND (portal = ? OR portal = ?) LIMIT 1";

// Hands on the affected count, not the matched one that ExecResult also carries, so 0 need not
// mean that the record is missing.
Result<int64_t> changed(const Result<ExecResult>& r) {
  if (!r) return std::unexpected(r.error());
  return static_cast<int64_t>(r->affected);
}

// Built once on first use and kept for the rest of the program, so the returned reference stays
// valid for the calls that bind it.
const std::string& unassigned() {
  static const std::string u(kUnassigned);
  return u;
}

}  // namespace

Result<int64_t> SetLocationAccount(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& locid, const std::string& account) {
  return changed(db.Exec(ctx, kSetLocationAccount, account, portal, locid));
}

Result<int64_t> SetLocationSerial(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& locid, const std::string& serial) {
  return changed(db.Exec(ctx, kSetLocationSerial, serial, portal, locid));
}

Result<int64_t> SetMeterAccount(const Context& ctx, Database& db, const std::string& portal,
                                const std::string& serial, const std::string& account) {
  return changed(db.Exec(ctx, kSetMeterAccount, account, serial, portal, unassigned()));
}

Result<int64_t> SetMeterAccountLocID(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& serial, const std::string& account,
                                     const std::string& locid) {
  return changed(db.Exec(ctx, kSetMeterAccountLocID, account, locid, serial, portal, unassigned()));
}

Result<LocationLink> FindLocationLink(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& key) {
  // The key is bound twice, once for each column of the OR.
  auto row = db.QueryRow(ctx, kSelectLocationLink, portal, key, key);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  LocationLink l;
  l.LocID = c.Str();
  l.Account = c.NullStr();
  // One check covers both column reads above; l is returned only if neither failed.
  if (c.err()) return std::unexpected(*c.err());
  return l;
}

Result<std::string> FindCustomerAccount(const Context& ctx, Database& db, const std::string& portal,
                                        const std::string& key) {
  auto row = db.QueryRow(ctx, kSelectCustomerAccount, portal, key, key);
  if (!row) return std::unexpected(row.error());
  // A customer without an account number cannot be linked: as good as none.
  std::string account = row->Str(0);
  if (account.empty()) return std::unexpected(Error(kNoRows, ErrorKind::NotFound));
  return account;
}

Result<std::string> FindMeterCom(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& serial) {
  auto row = db.QueryRow(ctx, kSelectMeterCom, serial, portal, unassigned());
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

}  // namespace vorla::database
