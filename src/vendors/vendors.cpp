#include "vendors/vendors.h"

namespace vorla::vendors {

using database::Database;
using database::SystemUser;

Result<Vendor> getVendor(const Context& ctx, Database& db, const std::string& portal, const std::string& number) {
  return database::GetVendor(ctx, db, portal, number);
}

Result<Vendor> GetVendorByVendorNum(const Context& ctx, Database& db, const std::string& portal,
                                    const std::string& number) {
  return getVendor(ctx, db, portal, number);
}

Result<Vendor> GetVendorForUser(const Context& ctx, Database& db, const SystemUser& user) {
  return getVendor(ctx, db, user.Portal, user.VendorNumber);
}

Result<VendorBalance> getCreditVendorBal(const Context& ctx, Database& db, const SystemUser& user) {
  return database::GetCreditVendorBalance(ctx, db, user.Portal, user.Login, user.VendorNumber);
}

Result<VendorBalance> getPrePaidVendorBal(const Context& ctx, Database& db, const SystemUser& user) {
  return database::GetPrePaidVendorBalance(ctx, db, user.Portal, user.VendorNumber);
}

Result<std::optional<VendorBalance>> GetVendorBalance(const Context& ctx, Database& db, const SystemUser& user) {
  auto v = GetVendorForUser(ctx, db, user);
  if (!v) return std::unexpected(v.error());
  Result<VendorBalance> b = std::unexpected(Error());
  if (v->VendMode == kVendModeCredit) {
    b = getCreditVendorBal(ctx, db, user);
  } else if (v->VendMode == kVendModePrePaid) {
    b = getPrePaidVendorBal(ctx, db, user);
  } else {
    return std::optional<VendorBalance>();
  }
  if (!b) return std::unexpected(b.error());
  return std::optional<VendorBalance>(std::move(*b));
}

Status CreateNewVendorBalance(const Context& ctx, Database& db, const SystemUser& user) {
  auto v = GetVendorForUser(ctx, db, user);
  if (!v) return std::unexpected(v.error());
  if (v->VendMode == kVendModePrePaid) {
    auto exists = database::HasPrePaidVendorBalance(ctx, db, user.Portal, user.VendorNumber);
    if (!exists) return std::unexpected(exists.error());
    if (*exists) return {};
  } else if (v->VendMode != kVendModeCredit) {
    return {};
  }
  // A credit vendor's balance is the user's own; a prepaid group shares one row.
  const std::string login = v->VendMode == kVendModeCredit ? user.Login : std::string(1, '*');
  return database::InsertVendorBalance(ctx, db, user.Portal, login, user.VendorNumber);
}

Result<int64_t> GetUserBatchNum(const Context& ctx, Database& db, const SystemUser& user) {
  auto v = GetVendorForUser(ctx, db, user);
  if (!v) return std::unexpected(v.error());
  Result<int64_t> n = int64_t{0};
  if (v->VendMode == kVendModeCredit) {
    n = database::GetCreditBatchNum(ctx, db, user.Portal, user.Login);
  } else if (v->VendMode == kVendModePrePaid) {
    n = database::GetPrePaidBatchNum(ctx, db, user.Portal, user.VendorNumber);
  }
  if (!n) return Fail(n.error(), "failed to get users current batch number: ");
  return n;
}

Status AdjustVendorBalance(const Context& ctx, Database& db, const VendorBalance& b, BalAdjType op,
                           const currency::Money& amount) {
  constexpr const char* kPrefix = "failed to update vendor balance: ";
  auto v = getVendor(ctx, db, b.Portal, b.VendorNumber);
  if (!v) return Fail(v.error(), kPrefix);
  // A Credit group's balance is what its cashiers owe; a PrePaid group's what
  // it has left.
  bool subtract;
  if (v->VendMode == kVendModeCredit) {
    subtract = op == BalAdjType::Credit;
  } else if (v->VendMode == kVendModePrePaid) {
    subtract = op == BalAdjType::Debit;
  } else {
    return Fail(Error("unknown vend mode " + v->VendMode), kPrefix);
  }
  const currency::Money delta = subtract ? amount.Negate() : amount;
  auto st = database::AddToVendorBalance(ctx, db, b.Portal, b.Login, b.VendorNumber, delta.ToDecimalString());
  if (!st) return Fail(st.error(), kPrefix);
  return {};
}

}  // namespace vorla::vendors
