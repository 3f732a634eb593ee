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

// GetUserBatchNum returns the current batch number of the balance that
// applies to the user: the cashier's own row in a Credit group, the group's
// "*" row in a PrePaid group; 0 without a row or for any other vend mode.
// Errors: the group lookup's as it comes, "failed to get users current batch
// number: ...".
Result<int64_t> GetUserBatchNum(const Context& ctx, database::Database& db, const database::SystemUser& user);

// How a balance moves: a Credit takes money back from what a cashier owes
// (a Credit group's balance goes down, a PrePaid group's goes up), a Debit
// the other way round.
enum class BalAdjType { Credit = 0, Debit = 1 };

// AdjustVendorBalance moves the balance of b's row (portal, login, vendor
// number) by amount as its group's vend mode says, in one relative update
// under the row's lock: the batch number and batch-close time stay what the
// row holds (a batch closed meanwhile stays closed). Errors (a missing row
// and a vend mode other than Credit and PrePaid included): "failed to update
// vendor balance: ...".
Status AdjustVendorBalance(const Context& ctx, database::Database& db, const VendorBalance& b, BalAdjType op,
                           const currency::Money& amount);

}  // namespace vorla::vendors
