// What the link changes of this folder share: the transaction runner, the
// meter look-up with its tenancy check and the error helpers.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"

namespace vorla::location::internal {

// failAs is the error text of a failed operation that keeps the cause's
// database code, so a deadlock still tells that the change may run again.
inline std::unexpected<Error> failAs(std::string text, const Error& cause) {
  Error e(std::move(text), cause.kind);
  e.dbCode = cause.dbCode;
  return std::unexpected<Error>(std::move(e));
}

// runTx runs body with WithTx on pool, so after a deadlock or a lock wait
// time-out the whole body runs again in a new transaction. Begin failures are
// logged ("failed to start database transaction") and returned as they are; a
// body failure is returned as it is; a failed commit is logged under
// commitLog and answered with commitFailed(cause).
Status runTx(const Context& ctx, database::Pool& pool, std::string_view commitLog,
             const std::function<Error(const Error&)>& commitFailed,
             const std::function<Status(database::Tx&)>& body);

// readMeter reads the meter by serial number (the placeholder for
// "unassigned"). A meter of a portal the acting user may not act in is
// answered as a missing one.
Result<database::Meter> readMeter(const Context& ctx, database::Database& db, const std::string& serial);

// checkSamePortal refuses a meter named in a request that belongs to a portal
// other than the request's: "meter %s belongs to another portal".
Status checkSamePortal(const database::Meter& m, const std::string& portal);

}  // namespace vorla::location::internal
