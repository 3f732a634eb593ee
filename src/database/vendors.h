// Data access on vendors (the vendor groups) and vendorbalance (their
// running balances). Which balance row applies to a user is the vendors
// domain's rule (src/vendors); here the rows are read and written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace date { class time_zone; }

namespace vorla::database {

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

// JSON forms (times in RFC 3339 in zone) and log forms.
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
// login); GetPrePaidBatchNum that of the group's "*" row. No row: 0. The
// read's error comes unwrapped.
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

}  // namespace vorla::database
