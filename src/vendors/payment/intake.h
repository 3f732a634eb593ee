// Vendor payment intake: the two body forms of a payment and the checks
// before the solver. The external form pays one amount to a whole group (a
// Credit group's cashiers who owe money share it evenly; a PrePaid group's
// "*" row takes it); the internal form names an amount per cashier.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "vendors/payment/solver.h"

namespace vorla::payment {

struct ExternalVendorPayment {
  std::string Portal;
  std::string VendorNumber;
  std::string FromIP;
  Money Amount;  // read from the body's number exactly; no currency code until paid
  std::string Comment;
  bool OverPayment = false;
};

struct InternalVendorPayment {
  std::string FromIP;
  std::string Comment;
  bool OverPayment = false;
  std::map<std::string, Money> Payments;  // cashier login to its amount, read as Amount is
  std::string VendorNumber;                // in the caller's portal
};

nlohmann::ordered_json LogObject(const ExternalVendorPayment& p);
nlohmann::ordered_json LogObject(const InternalVendorPayment& p);

// Decoders of the bodies: keys matched without regard to case, absent keys
// empty, unknown keys ignored; a value of the wrong type fails the body, so
// does an amount beyond the range of money ("json: amount out of range").
// Amounts are read once, by MoneyOfNumber.
Result<ExternalVendorPayment> DecodeExternalVendorPayment(std::string_view body);
Result<InternalVendorPayment> DecodeInternalVendorPayment(std::string_view body);

// The switch word that keeps external groups on the internal form.
inline constexpr const char* kLegacyVendorMgmt = "legacy-vendor-mgmt";

// UsesExternalForm: payments to group v take the external form (v is
// external and the switch is off globally and for portal).
bool UsesExternalForm(const Context& ctx, const Vendor& v, const std::string& portal);

// ProcessExtVendorPayment pays the group the body names. The body's portal
// must be one the acting user may act in; another portal is answered like a
// group that does not exist. Any other vend mode than Credit and PrePaid:
// the empty result. known is a group the request has read already (the
// handler's): when it is the one the body names, it is not read again, so
// a payment reads its group's row once.
Result<ProcessedPayments> ProcessExtVendorPayment(const Context& ctx, database::Database& db,
                                                  const ExternalVendorPayment& p, const Vendor* known = nullptr);
// ProcessIntVendorPayment pays the named cashiers of the caller's group;
// known as for ProcessExtVendorPayment, for the group and its cashiers'
// balances.
Result<ProcessedPayments> ProcessIntVendorPayment(const Context& ctx, database::Database& db,
                                                  const InternalVendorPayment& p, const Vendor* known = nullptr);

Result<ProcessedPayments> creditVendorPayment(const Context& ctx, database::Database& db, const Vendor& v,
                                              const ExternalVendorPayment& p);
Result<ProcessedPayments> prepaidVendorPayment(const Context& ctx, database::Database& db, const Vendor& v,
                                               const ExternalVendorPayment& p);

}  // namespace vorla::payment
