/*
 * Runs the shift report queries and the login list of a vendor group. The two shift functions pass
 * the caller's visitor to QueryEach along with the query, so this code gathers no list of
 * transactions, while the login list is collected by ReadLogins from vendors.h. No state is kept
 * between calls.
 */
#include "database/vendorreports.h"

#include "database/vendors.h"

namespace vorla::database {

namespace {

// The rows sort by the stored time: the alias "Created" is the 12-hour text,
// which an unqualified "created" in ORDER BY would name instead (and sort
// 03:05 PM before 09:30 AM).
constexpr const char* kShiftByLogin =
    "SELECT login AS 'Login', batchnum AS 'Batch', DATE_FORMAT(created, '%Y-%m-%d %h:%i') AS 'Created',\n"
    "\taccount AS 'Account', serialnumber AS 'SerialNumber', type AS 'Type', wh/1000 AS 'kWh',\n"
    "\tarrears AS 'Arrears', other AS 'Wallet', services AS 'Electricity', amount AS 'Amount',\n"
    "\tvendoraddtransfee AS 'Vendor Fee'\n"
    "FROM transactions\n"
    "WHERE login = ? AND\n"
    "\tportal = ? AND\n"
    "\tcreated BETWEEN ? AND ?\n"
    "ORDER BY transactions.batchnum, transactions.type, transactions.created, transactions.uniq";

// The column list is that of kShiftByLogin, alias for alias, so one visitor can serve both; a
// change to one list belongs in the other too. Only the filter column and the leading sort by
// login differ.
constexpr const char* kShiftByVendor =
    "SELECT login AS 'Login', batchnum AS 'Batch', DATE_FORMAT(created, '%Y-%m-%d %h:%i') AS 'Created',\n"
    "\taccount AS 'Account', serialnumber AS 'SerialNumber', type AS 'Type', wh/1000 AS 'kWh',\n"
    "\tarrears AS 'Arrears', other AS 'Wallet', services AS 'Electricity', amount AS 'Amount',\n"
    "\tvendoraddtransfee AS 'Vendor Fee'\n"
    "FROM transactions\n"
    "WHERE vendornumber = ? AND\n"
    "\tportal = ? AND\n"
    "\tcreated BETWEEN ? AND ?\n"
    "ORDER BY transactions.login, transactions.batchnum, transactions.type, transactions.created, transactions.uniq";

constexpr const char* kGroupLogins =
    "SELECT login\n"
    "FROM systemusers\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?\n"
    "ORDER BY login";

}  // namespace

Status ShiftTransactionsByLogin(const Context& ctx, Database& db, const std::string& login, const std::string& portal,
                                const std::string& from, const std::string& to, const RowVisitor& visit) {
  // The values after visit fill the placeholders in order: login comes before portal here, as in
  // the WHERE clause.
  return db.QueryEach(ctx, kShiftByLogin, visit, login, portal, from, to);
}

Status ShiftTransactionsByVendor(const Context& ctx, Database& db, const std::string& vendorNumber,
                                 const std::string& portal, const std::string& from, const std::string& to,
                                 const RowVisitor& visit) {
  return db.QueryEach(ctx, kShiftByVendor, visit, vendorNumber, portal, from, to);
}

Result<std::vector<std::string>> VendorGroupLoginsByLogin(const Context& ctx, Database& db, const std::string& portal,
                                                          const std::string& vendorNumber) {
  // ReadLogins keeps the order of the rows, so the ORDER BY of the query is the order of the
  // result.
  return ReadLogins(db.Query(ctx, kGroupLogins, portal, vendorNumber));
}

}  // namespace vorla::database
