/*
 * Decides from the acting user's record whether it may use a portal, and asks the database only
 * once that has passed.
 */
#include "systemusers/tenancy.h"

#include "database/portals.h"
#include "systemusers/systemuser.h"

namespace vorla::systemusers {

bool CanActInPortal(const Context& ctx, const std::string& portal) {
  const SystemUser& u = Get(ctx);
  // The empty record Get returns for no user stops here.
  if (u.Login.empty()) return false;
  if (u.IsSystem || u.Portal == "*") return true;
  return !portal.empty() && u.Portal == portal;
}

bool CheckPortal(const Context& ctx, database::Database& db, const std::string& portal) {
  return CanActInPortal(ctx, portal) && database::IsValidPortal(ctx, db, portal);
}

}  // namespace vorla::systemusers
