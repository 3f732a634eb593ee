// Data access of the vend-mode change: the group's stored vend mode, read
// under the row lock that keeps two changes of one group apart.
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// LockVendMode reads the vend mode of the group (portal, vendor number)
// under a row lock held to the end of the transaction. A missing group:
// kNoRows (kind NotFound). Errors unwrapped.
Result<std::string> LockVendMode(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& vendorNumber);

}  // namespace vorla::database
