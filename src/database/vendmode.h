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

// ShareVendMode reads the same under a shared row lock held to the end of
// the transaction: a payment's rows are changed under the mode it read, and
// no vend-mode change of the group commits between the two.
Result<std::string> ShareVendMode(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& vendorNumber);

}  // namespace vorla::database
