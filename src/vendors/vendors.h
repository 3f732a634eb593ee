// Vendor groups and their running balances. A group's vend mode decides who
// carries the balance: in "Credit" mode each cashier has a row of his own, in
// "PrePaid" mode the group shares one row with login "*".
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/vendors.h"

namespace vorla::vendors {

using database::kVendModeCredit;
using database::kVendModePrePaid;

// The role of a vendor group's administrator.
inline constexpr const char* kRoleVendorAdm = "VENDORADM";
struct Role {
  const char* Word;
  const char* Description;
};
inline constexpr Role RoleVendorAdm{kRoleVendorAdm, "3rd party vendor admin"};
// HasRole: the user's system role is the role's word.
bool HasRole(const database::SystemUser& user, const Role& role);

// The records and their JSON and log forms live with the tables' data access.
using database::Vendor;
using database::VendorBalance;
using database::VendorPayment;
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

// GetVendorBalanceIn returns the balance that applies to the user by the
// vend mode of group, the user's group as already read; no record (and no
// error) for any other vend mode.
Result<std::optional<VendorBalance>> GetVendorBalanceIn(const Context& ctx, database::Database& db,
                                                        const database::SystemUser& user, const Vendor& group);

// GetVendorBalance returns the balance that applies to the user by its
// group's vend mode; no record (and no error) for any other vend mode.
Result<std::optional<VendorBalance>> GetVendorBalance(const Context& ctx, database::Database& db,
                                                      const database::SystemUser& user);

// GetUserBatchNum returns the current batch number of the balance that
// applies to the user: the cashier's own row in a Credit group, the group's
// "*" row in a PrePaid group; 0 without a row or for any other vend mode.
// Inside a transaction the row stays locked until it ends (a close of the
// batch waits for what the transaction stamps with the number).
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

// UpdateVendor writes a group back (see database::UpdateVendor); the
// statement runs without the request's context. Errors unwrapped.
Status UpdateVendor(database::Database& db, const Vendor& v);

// GetVendorGroupAdmin returns the group's administrator (role VENDORADM;
// with several, the first row found). Errors: "failed to get vendor group
// admin: ..." (none, or a failed read); the user read's error unwrapped.
Result<database::SystemUser> GetVendorGroupAdmin(const Context& ctx, database::Database& db, const Vendor& v);

// GetUsersForVendor returns every system user of the group, active or not,
// in the order the database gives them. Errors: "failed to get users for
// vendor group: ...", "failed to parse user information: ..."; the user
// read's error unwrapped.
Result<std::vector<database::SystemUser>> GetUsersForVendor(const Context& ctx, database::Database& db,
                                                            const Vendor& v);

// UpdateVendorBalance applies amount (absent: 0) to b's row as operation
// says and the group's vend mode decides (Credit: a Credit row goes down, a
// PrePaid row up; Debit: the other way), in one relative update that also
// writes b's BatchNum and BatchClosed; then b.Balance is read back in its
// currency. A caller that closes a batch or must not undo one locks the row
// first (LockVendorBalances) and sets the batch values from what it locked.
// Errors (a missing row, a vend mode other than the two): "failed to update
// vendor balance: ...".
Status UpdateVendorBalance(const Context& ctx, database::Database& db, VendorBalance& b, BalAdjType op,
                           const std::optional<currency::Money>& amount);

// ApplyToVendorBalance is UpdateVendorBalance for a caller that has read the
// group's vend mode inside its transaction and holds the row's lock: the same
// change and read-back without reading the group again.
Status ApplyToVendorBalance(const Context& ctx, database::Database& db, VendorBalance& b, BalAdjType op,
                            const std::optional<currency::Money>& amount, const std::string& vendMode);

// ApplyToVendorBalances is ApplyToVendorBalance for each row with its
// amount: each row's relative update, then the new balances read back in one
// statement. Errors as ApplyToVendorBalance's.
Status ApplyToVendorBalances(const Context& ctx, database::Database& db,
                             const std::vector<std::pair<VendorBalance*, currency::Money>>& rows, BalAdjType op,
                             const std::string& vendMode);

// LockVendorBalances takes the row lock of every balance row given, in
// sorted login order (bytewise on the stored login; the order every money
// path of vendor balances uses), and refreshes each record's Balance (its
// currency kept), BatchNum and BatchClosed from the locked row. Records
// naming the same row are locked once and all refreshed. Inside a
// transaction only. Errors (a missing row included, unless skipMissing: then
// it has nothing to lock and its records stay as they are): "failed to lock
// vendor balance for %s: ..." with the login.
Status LockVendorBalances(const Context& ctx, database::Database& db, const std::vector<VendorBalance*>& rows,
                          bool skipMissing = false);

// RemoveVendorBalance / RemoveVendorPayments delete the user's balance row
// / payment rows by the vend mode of the user's group (Credit: by portal and
// login; PrePaid: the group's "*" rows); nothing for any other vend mode.
// Errors unwrapped.
Status RemoveVendorBalance(const Context& ctx, database::Database& db, const database::SystemUser& user);
Status RemoveVendorPayments(const Context& ctx, database::Database& db, const database::SystemUser& user);

// GetVendorsWithOutstandingBal returns the system users of the group whose
// balance row is above zero, in the order the database gives the rows; an
// inactive user only with includeInactive. Errors: "failed to get list of
// users with outstanding balance: ...", "failed to parse vendor balance
// information: ..."; a user read's error unwrapped.
Result<std::vector<database::SystemUser>> GetVendorsWithOutstandingBal(const Context& ctx, database::Database& db,
                                                                       const Vendor& v, bool includeInactive);

// GetVendorOutstandingTotal sums the group's rows above zero ("*" too) in
// the portal's currency; 0 without one. Errors: "failed to get total
// outstanding balance for user: ..."; the portal read's error unwrapped.
Result<currency::Money> GetVendorOutstandingTotal(const Context& ctx, database::Database& db, const Vendor& v);

// AddNewVendorPayment records a payment row; one that collides on the
// table's unique key adds its amount to the existing row.
// Failure: "failed to run query: ...".
Status AddNewVendorPayment(const Context& ctx, database::Database& db, const VendorPayment& p);

}  // namespace vorla::vendors
