// Data access on vendors (the vendor groups) and vendorbalance (their
// running balances). Which balance row applies to a user is the vendors
// domain's rule (src/vendors); here the rows are read and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace date { class time_zone; }

namespace vorla::database {

// A group's vend mode: in "Credit" mode each cashier has a balance row of his
// own, in "PrePaid" mode the group shares one row with login "*".
inline constexpr const char* kVendModeCredit = "Credit";
inline constexpr const char* kVendModePrePaid = "PrePaid";

// Vendor is one vendor group, one row of vendors.
struct Vendor {
  std::string Portal;
  std::optional<std::string> ParentVendor;
  std::string Number;
  std::string Name;
  std::optional<std::string> Contact;
  std::string VendMode;
  currency::Money Deposit;
  currency::Money Limit;
  currency::Money Overage;
  std::optional<double> PercetageFee;  // percent
  std::optional<double> AddTransFee;
  std::optional<double> Tax;
  std::optional<std::string> TransFeeDesc;
  std::optional<std::string> Comments;
  database::Time LastMod = database::ZeroTime();
  bool SelfClearBalance = false;
  std::string ReceiptComment;
  std::optional<std::string> Address1, Address2, Address3;
  std::optional<std::string> City, State, Postal;
  std::optional<std::string> Email, Phone, SMS1;
  bool Active = false;
  std::string LocLat, LocLong;
  bool External = false;
};

// VendorBalance is one running balance, one row of vendorbalance.
struct VendorBalance {
  std::string Portal;
  std::string Login;  // the cashier (Credit) or "*" (PrePaid)
  currency::Money Balance;
  int64_t BatchNum = 0;
  std::string VendorNumber;
  database::Time BatchClosed = database::ZeroTime();
};

// VendorPayment is one payment taken from or handed back to a vendor, one
// row of vendorpayments. FeeAmt travels to the ledger rows only; the table
// keeps no fee.
struct VendorPayment {
  std::string Portal;
  std::string Login;  // the system user who recorded it
  std::string FromIP;
  int64_t Batch = 0;  // the batch it belongs to
  std::string VendorNumber;
  std::string VendorLogin;  // the cashier, or "*" for a PrePaid group
  currency::Money Amount;   // negative for a return
  std::string Comments;
  database::Time Created = database::ZeroTime();
  database::Time LastMod = database::ZeroTime();  // never written here
  std::string Type;  // "payment" or "return"
  currency::Money FeeAmt;
};

// JSON forms (times in RFC 3339 in zone) and log forms.
nlohmann::ordered_json ToJSON(const VendorPayment& p, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const VendorPayment& p);
nlohmann::ordered_json ToJSON(const Vendor& v, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const Vendor& v);
nlohmann::ordered_json ToJSON(const VendorBalance& b, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const VendorBalance& b);

// GetVendor reads the vendor group of a portal, its money in the portal's
// currency. Failure: "failed to fetch vendor information: ..." (no such
// group, an empty number included, or an unreadable row); the portal read's
// error unchanged.
Result<Vendor> GetVendor(const Context& ctx, Database& db, const std::string& portal, const std::string& number);

// GetCreditVendorBalance reads the cashier's row by portal and login; without
// a row, a zero balance of batch 0. Failure: "failed to get vendor balance: ...".
Result<VendorBalance> GetCreditVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login, const std::string& vendorNumber);

// GetPrePaidVendorBalance reads the group's "*" row of the portal and vendor
// number; without a row, a zero balance of batch 0.
// Failure: "failed to get prepaid vendor balance: ...".
Result<VendorBalance> GetPrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                              const std::string& vendorNumber);

// HasPrePaidVendorBalance tells whether the group's "*" row exists. The
// read's error comes unwrapped.
Result<bool> HasPrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& vendorNumber);

// InsertVendorBalance inserts a zero balance of batch 0 for login ("*" for
// a group's shared row). The insert's error comes unwrapped.
Status InsertVendorBalance(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                           const std::string& vendorNumber);

// GetCreditBatchNum reads the batch number of the cashier's row (portal and
// login); GetPrePaidBatchNum that of the group's "*" row. No row: 0. Both
// are locking reads: inside a transaction the row stays locked until it
// ends, so no close of the batch can come between the read and the rows the
// transaction stamps with it. The read's error comes unwrapped.
Result<int64_t> GetCreditBatchNum(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& login);
Result<int64_t> GetPrePaidBatchNum(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& vendorNumber);

// AddToVendorBalance changes the balance of the row (portal, login, vendor
// number) by delta, exact decimal text in major units, relative to what the
// row holds when the update runs; nothing else of the row changes (its batch
// number and batch-close time stay as they are). A missing row fails with
// kNoRows (kind NotFound); errors come unwrapped.
Status AddToVendorBalance(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                          const std::string& vendorNumber, const std::string& delta);

// UpdateVendor writes a group back (every column but parentvendor,
// vendorname, lastmod, loclat and loclong), absent fields as NULL, money as
// exact decimal text. The statement's error comes unwrapped.
Status UpdateVendor(const Context& ctx, Database& db, const Vendor& v);

// Logins of systemusers: of the group's administrator (role VENDORADM, the
// first row found; none: kNoRows, kind NotFound), of every user of the
// group, and of the group's balance rows above zero. Errors unwrapped.
Result<std::string> GetVendorGroupAdminLogin(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& vendorNumber);
Result<std::vector<std::string>> GetVendorGroupLogins(const Context& ctx, Database& db, const std::string& portal,
                                                      const std::string& vendorNumber);
Result<std::vector<std::string>> GetOutstandingBalanceLogins(const Context& ctx, Database& db,
                                                             const std::string& portal,
                                                             const std::string& vendorNumber);
// GetOutstandingTotal sums the group's balance rows above zero, in major
// units as exact decimal text; "0.00" without such a row. Errors unwrapped.
Result<currency::Money> GetOutstandingTotal(const Context& ctx, Database& db, const std::string& portal,
                                            const std::string& vendorNumber, const std::string& code);

// LockVendorBalanceRow reads the row (portal, login, vendor number) under a
// row lock held to the end of the transaction: balance, batch number and
// batch-close time. A missing row: kNoRows (kind NotFound). Errors unwrapped.
Result<VendorBalance> LockVendorBalanceRow(const Context& ctx, Database& db, const std::string& portal,
                                           const std::string& login, const std::string& vendorNumber,
                                           const std::string& code);

// UpdateVendorBalanceRow moves the row's balance by delta (exact decimal text,
// relative to what the row holds) and writes its batch number and
// batch-close time (the zero time as NULL). A missing row: kNoRows.
Status UpdateVendorBalanceRow(const Context& ctx, Database& db, const VendorBalance& b, const std::string& delta);
// ReadVendorBalanceValue reads the row's balance back. A missing row: kNoRows.
Result<currency::Money> ReadVendorBalanceValue(const Context& ctx, Database& db, const std::string& portal,
                                               const std::string& login, const std::string& vendorNumber,
                                               const std::string& code);

// Deletions of a cashier's own rows (by portal and login) or of a PrePaid
// group's "*" rows (by portal and vendor number). Errors unwrapped.
Status DeleteCreditVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& login);
Status DeletePrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& vendorNumber);
Status DeleteCreditVendorPayments(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& login);
Status DeletePrePaidVendorPayments(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& vendorNumber);

// AddNewVendorPayment inserts the payment row; a row that collides on the
// table's unique key (portal, vendor number, vendor login, batch, type,
// created) grows by the amount instead. Failure: "failed to run query: ...".
Status AddNewVendorPayment(const Context& ctx, Database& db, const VendorPayment& p);
// AddNewVendorPayments is AddNewVendorPayment for each row in order, with a
// few multi-row statements.
Status AddNewVendorPayments(const Context& ctx, Database& db, const std::vector<VendorPayment>& ps);

// ReadVendorBalanceValues is ReadVendorBalanceValue of each row (portal,
// login and vendor number of each) in one statement; a row not found fails
// it with kNoRows (kind NotFound).
Result<std::vector<currency::Money>> ReadVendorBalanceValues(const Context& ctx, Database& db,
                                                             const std::vector<const VendorBalance*>& rows,
                                                             const std::string& code);

// ReadLogins reads the first column of each row as a login.
Result<std::vector<std::string>> ReadLogins(const Result<Rows>& rows);

}  // namespace vorla::database
