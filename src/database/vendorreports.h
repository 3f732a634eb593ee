// Data access of the vendor reports: the transactions of a cashier or of a
// vendor group over a period, with the columns the shift reports show, and
// the logins of a group in login order.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// ShiftTransactionsByLogin reads the transactions the login made in the
// portal with created between from and to (the texts as given, both ends
// included), ordered by batch, type and time of creation, and hands them to
// visit as they are read (Database::QueryEach). The columns, by their names
// "Login", "Batch", "Created" (YYYY-MM-DD hh:mm, 12-hour clock), "Account",
// "SerialNumber", "Type", "kWh", "Arrears", "Wallet", "Electricity",
// "Amount", "Vendor Fee". Errors unwrapped.
Status ShiftTransactionsByLogin(const Context& ctx, Database& db, const std::string& login, const std::string& portal,
                                const std::string& from, const std::string& to, const RowVisitor& visit);

// ShiftTransactionsByVendor is the same for the transactions of a vendor
// group, ordered by login first.
Status ShiftTransactionsByVendor(const Context& ctx, Database& db, const std::string& vendorNumber,
                                 const std::string& portal, const std::string& from, const std::string& to,
                                 const RowVisitor& visit);

// VendorGroupLoginsByLogin lists the logins of the system users of the
// portal's group, in login order. Errors unwrapped.
Result<std::vector<std::string>> VendorGroupLoginsByLogin(const Context& ctx, Database& db, const std::string& portal,
                                                          const std::string& vendorNumber);

}  // namespace vorla::database
