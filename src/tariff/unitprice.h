// The price of a unit of energy, without a tariff: what the account's latest
// energy purchase paid for its energy blocks, divided by the kWh it bought.
// Wallet views and balance notices value a unit-wallet balance with it when
// the portal's logic holds "estimate-kwh-value".
#pragma once

#include <string>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/meters.h"

namespace vorla::tariff {

// The logic word that asks for the estimate.
inline constexpr const char* kEstimateKWhValue = "estimate-kwh-value";

// GetPricePerUnit is the price per kWh of the account's latest purchase that
// bought energy (the highest transaction id among its cash and wallet sales
// with wh above 0, neither a reversal nor reversed): the sum of its ten
// block-tier amounts in major units over its kWh rounded to two decimals,
// rounded to four decimals (halves away from zero). No such purchase: 0.
// Refused (kind InvalidInput) rather than divided or mixed: a purchase whose
// energy rounds to 0.00 kWh (1 to 4 Wh), and one whose currency differs from
// the currency of its block amounts. Failures: "failed to get trancation
// information: ...".
Result<double> GetPricePerUnit(const Context& ctx, database::Database& db, const std::string& portal,
                               const std::string& account);

// GetCurrencyValueForUnits values units (kWh) at the account's price per
// unit, as money of the portal's currency (units x price, x 100 rounded half
// away from zero). Zero units are worth zero without a price lookup; no
// purchase gives zero. On failure the value is a zero amount, so callers that
// show only a non-zero estimate show nothing: "failed to lookup portal
// information: ...", or GetPricePerUnit's error unchanged.
Result<currency::Money> GetCurrencyValueForUnits(const Context& ctx, database::Database& db,
                                                 const database::CustomerRef& customer, double units);

}  // namespace vorla::tariff
