// The change of a vendor group's vend mode, in either direction, in one
// database transaction: the balance and payment rows of the mode the group
// leaves are deleted, the new mode and limits stored, the balance rows of the
// new mode opened from the amounts the caller gives, and one life note
// written per cashier. The API calls the Credit mode "PostPaid".
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::vendors {

inline constexpr const char* kRequestPrePaid = "PrePaid";
inline constexpr const char* kRequestPostPaid = "PostPaid";

// The amounts of a change.
struct VendingModeBalance {
  // PostPaid: the group's balance, positive in its favour, spread over the
  // cashiers as their opening balances.
  std::optional<currency::Money> Current;
  // PrePaid: the base of the group's opening balance; PostPaid: the group's
  // new vending limit, shared out as the cashiers' limits.
  std::optional<currency::Money> New;
  // PrePaid: what the cashiers still owe, taken off the opening balance.
  std::optional<currency::Money> Outstanding;
};

// VendingModeChange is the request.
struct VendingModeChange {
  std::string Portal;
  std::string VendorNumber;
  std::string NewVendMode;  // "PrePaid" or "PostPaid"
  VendingModeBalance Balance;
};
nlohmann::ordered_json LogObject(const VendingModeChange& c);

// DecodeVendingModeChange reads the JSON body: portal, vendor_number,
// new_vend_mode and balance {current, new, outstanding}, each amount
// {"amount": minor units, "currency": code}; keys matched without regard to
// case, others ignored. A value of the wrong type fails (kind InvalidInput).
Result<VendingModeChange> DecodeVendingModeChange(const std::string& body);

// ChangeVendorVendingMode applies req on db (the pool: the change runs in a
// transaction of its own, retried on deadlocks), acting as the user of ctx.
// Refused before anything is written (kind InvalidInput): a mode other than
// PrePaid and PostPaid, a missing amount (new; current for PostPaid),
// amounts of different currencies or not of the group's. Refused (kind
// Conflict): the mode the group has already. Other errors as the steps say
// ("failed to lookup vendor group: ...", "failed to remove individual
// payment and balance records for vendor group: ...", ...).
Status ChangeVendorVendingMode(const Context& ctx, database::Database& db, const VendingModeChange& req);

}  // namespace vorla::vendors
