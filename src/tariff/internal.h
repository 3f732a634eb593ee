// Helpers the tariff operations share.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::tariff::internal {

// The texts a unit of work logs when its transaction cannot start or commit,
// and how it reports them (nullptr: the error unchanged).
struct TxTexts {
  std::string_view beginLog;
  std::string_view commitLog;
  std::function<Error(const Error&)> beginFailed = {};
  std::function<Error(const Error&)> commitFailed = {};
};

// runTx runs body as one transaction on the pool (WithTx: it retries
// deadlocks); a failure of the body is returned as the body gave it.
Status runTx(const Context& ctx, database::Pool& pool, const TxTexts& texts,
             const std::function<Status(database::Tx&)>& body);

// recordNote writes a "tariff" life note in tx with login as login and
// the given account, location ID and serial number. A failure is logged and
// ends nothing, unless it left the transaction dead (a deadlock or lock-wait
// time-out): that error is returned so the whole unit runs again.
Status recordNote(const Context& ctx, database::Tx& tx, const std::string& portal, const std::string& login,
                  const std::string& account, const std::string& locid, const std::string& serial,
                  std::string description);

// The phrase of one changed value: "<what>: <old> &rarr; <new>".
std::string changed(std::string_view what, std::string_view oldValue, std::string_view newValue);
std::string sixDecimals(double v);  // "%f"
std::string trueFalse(bool v);      // "%t"

}  // namespace vorla::tariff::internal
