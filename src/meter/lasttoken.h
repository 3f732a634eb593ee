// The last STS token issued for a meter, as recorded in its transactions.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::meter {

struct Token {
  std::string SerialNumber;  // "serial_number"
  std::string Token;         // "token": one token, or two joined by "-"; a credential
  double Units = 0;          // "units": kWh, two decimals
};

// JSON form, the token included: for the reply only.
nlohmann::ordered_json ToJSON(const Token& t);

// GetLastToken finds the meter by serial number (a meter of a portal the
// acting user may not act in is answered as a missing one), which must be an
// STS meter attached to an account, and reads its newest transaction that
// carries a token. Errors: "failed looking up meter information ...", "meter
// is not an STS meter", "meter is not attached to a customer acocunt",
// "failed looking up last transaction: ...".
Result<Token> GetLastToken(const Context& ctx, database::Database& db, const std::string& serialNumber);

// Watt-hours as kWh rounded to two decimals, halves away from zero.
double WhToKWh(int64_t wh);

}  // namespace vorla::meter
