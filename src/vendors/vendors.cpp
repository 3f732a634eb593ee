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

}  // namespace vorla::vendors
