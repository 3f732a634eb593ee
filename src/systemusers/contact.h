// Checks of a system user's contact details before they are stored.
#pragma once

#include "common/context.h"
#include "common/error.h"
#include "database/systemusers.h"

namespace vorla::systemusers {

// ValidatePhone normalises Phone1, Phone2, Sms1 and Sms2 in place through the
// portal's phone validator; the first failure ends the pass ("failed to
// validate phone number: ..." or "failed to validate sms number: ...").
Status ValidatePhone(const Context& ctx, database::SystemUser& user);

// ValidateEmail checks the user's e-mail address; empty passes.
// Failure: "\"<address>\" is not a valid email address".
Status ValidateEmail(const database::SystemUser& user);

}  // namespace vorla::systemusers
