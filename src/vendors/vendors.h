// Vendor groups and their running balances. A group's vend mode decides who
// carries the balance: in "Credit" mode each cashier has a row of his own, in
// "PrePaid" mode the group shares one row with login "*".
#pragma once

#include <optional>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/vendors.h"

namespace vorla::vendors {

inline constexpr const char* kVendModeCredit = "Credit";
inline constexpr const char* kVendModePrePaid = "PrePaid";

// The role of a vendor group's administrator.
inline constexpr const char* kRoleVendorAdm = "VENDORADM";

// The records and their JSON and log forms live with the tables' data access.
using database::Vendor;
using database::VendorBalance;
using database::ToJSON;
using database::LogObject;

// getVendor reads the vendor group of a portal, its money in the portal's
// currency. Failure: "failed to fetch vendor information: ..." (no such
// group, an empty number included, or an unreadable row); the portal read's
// error unchanged.
Result<Vendor> getVendor(const Context& ctx, database::Database& db, const std::string& portal,
                         const std::string& number);
Result<Vendor> GetVendorByVendorNum(const Context& ctx, database::Database& db, const std::string& portal,
                                    const std::string& number);
// The group of the user's portal and vendor number.
Result<Vendor> GetVendorForUser(const Context& ctx, database::Database& db, const database::SystemUser& user);

// getCreditVendorBal reads the cashier's row by portal and login; without a
// row, a zero balance of batch 0. Failure: "failed to get vendor balance: ...".
Result<VendorBalance> getCreditVendorBal(const Context& ctx, database::Database& db,
                                         const database::SystemUser& user);
// getPrePaidVendorBal reads the group's "*" row of the user's portal and
// vendor number; without a row, a zero balance of batch 0.
// Failure: "failed to get prepaid vendor balance: ...".
Result<VendorBalance> getPrePaidVendorBal(const Context& ctx, database::Database& db,
                                          const database::SystemUser& user);

// GetVendorBalance returns the balance that applies to the user by its
// group's vend mode; no record (and no error) for any other vend mode.
Result<std::optional<VendorBalance>> GetVendorBalance(const Context& ctx, database::Database& db,
                                                      const database::SystemUser& user);

// CreateNewVendorBalance makes the balance row a new user needs: the
// cashier's own row in a Credit group, the group's "*" row in a PrePaid group
// unless it exists; nothing for any other vend mode. Errors unwrapped.
Status CreateNewVendorBalance(const Context& ctx, database::Database& db, const database::SystemUser& user);

}  // namespace vorla::vendors
