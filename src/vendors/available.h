// What a vendor group may still vend: per member, his vending limit and the
// limit less the balance that applies to him; for the group, its limit, the
// sum of its balance rows above zero and what remains. Both views are of the
// acting user's own group and are open to staff (vendor flag clear) and to
// the group's vendor administrator, never to a plain cashier.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "vendors/vendors.h"

namespace vorla::vendors {

// One member's line: display texts of the available amount and the limit.
struct VendingBalAndLimit {
  std::string Login;
  std::string AvailableBal;
  std::string VendingLimit;
};

// The group view.
struct VendingGroupBals {
  std::string Login;         // the user the view was made for
  std::string VendorNumber;  // that user's vendor number
  std::string Limit;
  std::string Available;
  std::string Outstanding;
};

nlohmann::ordered_json ToJSON(const VendingBalAndLimit& b);
nlohmann::ordered_json ToJSON(const std::vector<VendingBalAndLimit>& bs);
nlohmann::ordered_json LogObject(const VendingBalAndLimit& b);
nlohmann::ordered_json ToJSON(const VendingGroupBals& g);
nlohmann::ordered_json ToJSON(const std::vector<VendingGroupBals>& gs);
nlohmann::ordered_json LogObject(const VendingGroupBals& g);

// The refusals of the access rule.
inline constexpr const char* kNotVendorAdmin =
    "authed user is not a vendor admin, not returning requested balance information";
inline constexpr const char* kNotSameGroup = "authed user and requested user does not belong to the same vendor group";

// GetVendingBalForVendor reads the user of portal and login afresh, applies
// the access rule for the acting user of ctx and returns his line. A member
// of a group whose vend mode is neither Credit nor PrePaid has no balance
// and is refused. Errors: "failed to lookup system user: ...", the access
// rule's, "could not fetch balance information for user: ...", "failed to
// calculate the users available balance: ...".
Result<VendingBalAndLimit> GetVendingBalForVendor(const Context& ctx, database::Database& db,
                                                  const database::SystemUser& user);

// GetVendingBalForVendorGroupUsers lists the line of every member (active
// or not, in the database's order) of the acting user's group. Errors:
// "failed to fetch vendor group information: ...", "failed to fetch users
// for vendor group: ...", "failed to get available balance and vending
// limits for vendor group: ...".
Result<std::vector<VendingBalAndLimit>> GetVendingBalForVendorGroupUsers(const Context& ctx, database::Database& db);

// GetVendorGroupBalances fills the group view of group for user (read
// afresh; the access rule applies). Errors: "failed to lookup system user:
// ...", the access rule's, "could not fetch balance information for group:
// ...", "failed to calculate the vendor groups available balance: ...",
// "failed to calculate the vendor groups outstanding balance: ...".
Result<VendingGroupBals> GetVendorGroupBalances(const Context& ctx, database::Database& db,
                                                const database::SystemUser& user, const Vendor& group);

// GetVendingBalForVendorGroup is the group view of the acting user's group,
// as a list of one. Errors: "failed to fetch vendor group information: ...",
// "failed to get balances for vendor group: ...".
Result<std::vector<VendingGroupBals>> GetVendingBalForVendorGroup(const Context& ctx, database::Database& db);

}  // namespace vorla::vendors
