// The system user: one back-office user of the API, one row of systemusers,
// identified by portal and login. The authenticated user travels in the
// request context (Context::user); its login is the one stored on the row that
// authenticated, never the text a client typed.
#pragma once

#include "common/context.h"
#include "database/systemusers.h"

namespace vorla::systemusers {

// The record and its log form live with the table's data access
// (database/systemusers.h); the domain names them as its own.
using database::SystemUser;
using database::LogObject;

// Get returns the acting user of the context, or an empty record.
const SystemUser& Get(const Context& ctx);

}  // namespace vorla::systemusers
