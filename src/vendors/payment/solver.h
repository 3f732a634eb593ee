// The vendor payment solver: a payment to a vendor group becomes balance
// changes, vendor-payment rows and ledger rows, written in one transaction.
// A Credit group's payment is spread over its cashiers (the group's fee taken
// off each share, a cashier never paid more than he owes unless over-payment
// is allowed, what capping leaves over spread again); a PrePaid group's is
// added whole, less the fee, to the group's "*" row. Every balance row paid
// closes its batch: the payment and ledger rows carry the batch closed, the
// row the next one.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/gl.h"
#include "database/systemusers.h"
#include "vendors/vendors.h"

namespace vorla::payment {

using currency::Money;
using database::SystemUser;
using vendors::Vendor;
using vendors::VendorBalance;
using vendors::VendorPayment;

// Ledger source and the codes of vendor postings.
inline constexpr const char* kGLSource = "vendorreceipt";
inline constexpr const char* kCOACreditCash = "1020";
inline constexpr const char* kCOAPrePaidCash = "1021";
inline constexpr const char* kCOACreditVendor = "1200";
inline constexpr const char* kCOAPrePaidVendor = "1300";
inline constexpr const char* kCOAExternal = "1010";

// The codes of a group's ledger rows: its cash account and its vendor
// account (by vend mode).
const char* cashCOA(const Vendor& g);
const char* vendorCOA(const Vendor& g);

// vendorGL starts a ledger row of payment row p of group g: portal, the
// recording login, the balance row's login as account, source, vendor
// number, and the transaction id "<kind>:<group>-<login>:<batch>" for a
// Credit group or "<kind>:<group>:<batch>" for a PrePaid one.
database::GL vendorGL(const Vendor& g, const VendorPayment& p, char kind);

inline constexpr const char* kTypePayment = "payment";
inline constexpr const char* kTypeReturn = "return";

// UserPayment is what one balance row received.
struct UserPayment {
  std::string Login;  // the cashier, or "*"
  int64_t Batch = 0;  // the batch opened by the payment
  std::string Payment;     // display text, net of fee
  std::string NewBalance;  // display text, as read back
};

// ProcessedPayments is a payment's result; empty (every text empty, no user
// list) when it failed.
struct ProcessedPayments {
  std::string Portal;
  std::string Vendor;
  std::string TotalAmount;
  std::string TotalFeeAmt;  // empty when no fee was taken
  std::string Comment;
  std::optional<std::vector<UserPayment>> User;
};

nlohmann::ordered_json ToJSON(const UserPayment& u);
nlohmann::ordered_json ToJSON(const ProcessedPayments& p);
nlohmann::ordered_json LogObject(const UserPayment& u);
nlohmann::ordered_json LogObject(const ProcessedPayments& p);

// paymentInfo is the solver's input.
struct paymentInfo {
  Money amt;  // the payment total, for the result only
  std::string comment;
  std::string fromIP;
  bool overPayment = false;
  const Vendor* vendorGroup = nullptr;
  // capEachShare: a share above its cashier's balance (checked under the
  // row's lock) refuses the payment instead of being capped and spread, for
  // amounts the caller named per cashier.
  bool capEachShare = false;

  // creditPaymentSolver spreads shares (cashier login to Money, one per
  // cashier of the list) over the cashiers' balance rows. A share given to a
  // cashier who cannot take it (a balance below zero, or zero without
  // over-payment) refuses the payment: nothing is dropped.
  Result<ProcessedPayments> creditPaymentSolver(const Context& ctx, const std::map<std::string, Money>& shares,
                                                database::Database& db, const std::vector<SystemUser>& cashiers,
                                                const std::string& code) const;
  // prepaidPaymentSolver adds payment less the fee to the group's "*" row.
  Result<ProcessedPayments> prepaidPaymentSolver(const Context& ctx, const Money& payment, database::Database& db,
                                                 const std::string& code) const;

  // One cashier's share in one pass: the fee taken off, the share capped at
  // the balance unless over-payment is allowed; balance and record change in
  // place. Returns what capping left over (none when nothing).
  Result<std::optional<Money>> processCreditVendorPayment(const Context& ctx, VendorBalance& bal,
                                                          VendorPayment& rec, Money share,
                                                          const std::optional<Money>& fee) const;
  // vendorPaymentGLs adds the two (four with a fee) ledger rows of rec to
  // rows, for the payment's one insert of them all.
  void vendorPaymentGLs(const Context& ctx, const date::time_zone* zone, const VendorPayment& rec,
                        std::vector<database::GL>& rows) const;
};

nlohmann::ordered_json LogObject(const paymentInfo& p);

// NewPayment starts the payment record of a balance row: the row's portal,
// login (as vendor login), vendor number and batch, now, zero amount and fee
// in the portal's currency. Fails when the portal cannot be read.
Result<VendorPayment> NewPayment(const Context& ctx, database::Database& db, const std::string& login,
                                 const VendorBalance& bal);

// getVendorFeeAmt: the group's percentage fee of amount (RateOf with scale
// 2); none without a percentage (or one of 0). Fails beyond the range of
// money.
Result<std::optional<Money>> getVendorFeeAmt(const Vendor& v, const Money& amount);

// MoneyOfNumber: a number as money without a currency code, read exactly
// from its text (x100, half away from zero). A JSON number the reader holds
// as a double is taken by its shortest round-trip text, which is the decimal
// it was written as up to 15 significant digits (1.005 gives 101, not the
// 100 of 1.005 x 100 in double precision); an integer by its digits. Fails
// beyond the range of money ("amount out of range").
Result<Money> MoneyOfNumber(double v);
Result<Money> MoneyOfNumber(const nlohmann::json& v);

// RateOf: amount x rate / 10^scale in minor units, rounded half away from
// zero to the minor unit. The rate is taken by its shortest round-trip
// decimal text and the product is worked out in integers, so a half cent is
// a half cent (4.5% of 5.00 is 22.5 cents, giving 23; a product of doubles
// gives 22.4999... and 22). Fails for a rate that is not finite and beyond
// the range of money.
Result<Money> RateOf(const Money& amount, double rate, int scale);

// allocatePaymentAmt gives the parts, in the map's order, to the cashiers
// whose balance is above zero.
std::map<std::string, Money> allocatePaymentAmt(const std::map<std::string, VendorBalance>& balances,
                                                const std::vector<Money>& parts);

}  // namespace vorla::payment
