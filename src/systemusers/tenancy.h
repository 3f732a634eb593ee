// The tenancy guard every handler applies to the portal a request names: a
// user acts in its own portal only, unless it is the built-in "system" user of
// the system token or a user of portal "*". A refusal is answered like an unknown portal, so no
// other tenant's existence shows.
#pragma once

#include <string>

#include "common/context.h"
#include "database/database.h"

namespace vorla::systemusers {

// CanActInPortal tells whether the acting user of ctx may act in portal.
bool CanActInPortal(const Context& ctx, const std::string& portal);

// CheckPortal: the portal exists and the acting user may act in it.
bool CheckPortal(const Context& ctx, database::Database& db, const std::string& portal);

}  // namespace vorla::systemusers
