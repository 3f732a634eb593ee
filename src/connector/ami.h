// The com types the service runs connector pipes for.
#pragma once

#include <string>
#include <vector>

#include "common/context.h"
#include "database/database.h"

namespace vorla::connector::ami {

// Coms is a list of com type names.
using Coms = std::vector<std::string>;

// ManagedComs gives the names of the managed com types of the catalogue, in
// no fixed order; an empty list when the catalogue cannot be read (logged).
// Needs a handle that is not a transaction.
Coms ManagedComs(const Context& ctx, database::Database& db);

}  // namespace vorla::connector::ami
