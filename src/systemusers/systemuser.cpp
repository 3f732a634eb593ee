#include "systemusers/systemuser.h"

#include "database/timefmt.h"

namespace vorla::systemusers {

nlohmann::ordered_json LogObject(const SystemUser& u) {
  auto money = [](const std::optional<currency::Money>& m) {
    return m ? m->ToJSON() : currency::Money().ToJSON();
  };
  return {{"portal", u.Portal},
          {"login", u.Login},
          {"name", u.Name},
          {"system role", u.SystemRole},
          {"sec level", u.SecLevel},
          {"active", u.Active},
          {"edit data", u.EditData},
          {"group 1", u.Group1},
          {"group 2", u.Group2},
          {"group 3", u.Group3},
          {"vendor", u.Vendor},
          {"vendor number", u.VendorNumber},
          {"last login", database::FormatRFC3339(u.LastLogin, nullptr)},
          {"from IP", u.FromIP},
          {"vendor limit", money(u.VendorLimit)},
          {"special limit", money(u.SpecialLimit)}};
}

const SystemUser& Get(const Context& ctx) {
  static const SystemUser kNobody;
  return ctx.user ? *ctx.user : kNobody;
}

}  // namespace vorla::systemusers
