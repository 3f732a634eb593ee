// Vendor payment returns: money handed back to a vendor group. The return
// fee is added to the amount; a Credit group's users share the amount with
// fee evenly, a PrePaid group's "*" row takes it whole. Each balance row
// changed gets a payment row of type "return" and its ledger rows, all in one
// transaction; the batches stay open.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "vendors/payment/solver.h"

namespace vorla::payment {

struct VendorPaymentReturn {
  std::string Portal;
  std::string VendorNumber;
  std::optional<Money> Amount;
  // A fraction of the amount (the fee is RateOf the amount, scale 0), or with
  // FixedFee the fee in major units (read by MoneyOfNumber, exactly).
  double FeePerc = 0;
  bool FixedFee = false;
  Money FeeAmt;  // set by Returns
  std::string Comment;
  Vendor VendorGroup;  // set by Returns
  std::string FromIP;
};

// bal is one balance row changed.
struct bal {
  std::string Login;  // the cashier, or for a PrePaid group the group's number
  std::optional<Money> OrigBal;
  std::optional<Money> PayAmt;
  std::optional<Money> NewBal;
};
using bals = std::vector<bal>;

struct ReturnResult {
  std::string VendorNumber;
  std::optional<Money> Amount;  // with fee
  std::optional<bals> Users;
};

nlohmann::ordered_json ToJSON(const ReturnResult& r);
nlohmann::ordered_json LogObject(const VendorPaymentReturn& r);
nlohmann::ordered_json LogObject(const bal& b);
nlohmann::ordered_json LogObject(const ReturnResult& r);

// DecodeVendorPaymentReturn reads the body: keys matched without regard to
// case, unknown keys ignored; amount a money object. A value of the wrong
// type fails the body.
Result<VendorPaymentReturn> DecodeVendorPaymentReturn(std::string_view body);

// Returns hands the amount (with fee) back to the group. The amount must be
// given with its currency and must not be negative. db is the pool.
Result<ReturnResult> Returns(const Context& ctx, database::Database& db, VendorPaymentReturn req);

}  // namespace vorla::payment
