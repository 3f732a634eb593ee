// Vendor groups and their running balances. A group's vend mode decides who
// carries the balance: in "Credit" mode each cashier has a row of his own, in
// "PrePaid" mode the group shares one row with login "*".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "systemusers/systemuser.h"

namespace vorla::vendors {

inline constexpr const char* kVendModeCredit = "Credit";
inline constexpr const char* kVendModePrePaid = "PrePaid";

// The role of a vendor group's administrator.
inline constexpr const char* kRoleVendorAdm = "VENDORADM";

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

// getVendor reads the vendor group of a portal, its money in the portal's
// currency. Failure: "failed to fetch vendor information: ..." (no such
// group, an empty number included, or an unreadable row); the portal read's
// error unchanged.
Result<Vendor> getVendor(const Context& ctx, database::Database& db, const std::string& portal,
                         const std::string& number);
Result<Vendor> GetVendorByVendorNum(const Context& ctx, database::Database& db, const std::string& portal,
                                    const std::string& number);
// The group of the user's portal and vendor number.
Result<Vendor> GetVendorForUser(const Context& ctx, database::Database& db, const systemusers::SystemUser& user);

// getCreditVendorBal reads the cashier's row by portal and login; without a
// row, a zero balance of batch 0. Failure: "failed to get vendor balance: ...".
Result<VendorBalance> getCreditVendorBal(const Context& ctx, database::Database& db,
                                         const systemusers::SystemUser& user);
// getPrePaidVendorBal reads the group's "*" row of the user's portal and
// vendor number; without a row, a zero balance of batch 0.
// Failure: "failed to get prepaid vendor balance: ...".
Result<VendorBalance> getPrePaidVendorBal(const Context& ctx, database::Database& db,
                                          const systemusers::SystemUser& user);

// GetVendorBalance returns the balance that applies to the user by its
// group's vend mode; no record (and no error) for any other vend mode.
Result<std::optional<VendorBalance>> GetVendorBalance(const Context& ctx, database::Database& db,
                                                      const systemusers::SystemUser& user);

// CreateNewVendorBalance makes the balance row a new user needs: the
// cashier's own row in a Credit group, the group's "*" row in a PrePaid group
// unless it exists; nothing for any other vend mode. Errors unwrapped.
Status CreateNewVendorBalance(const Context& ctx, database::Database& db, const systemusers::SystemUser& user);

}  // namespace vorla::vendors
