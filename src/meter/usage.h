// Usage estimates: how much a meter's customer uses on average over the last
// days, and how many times that average the current balance holds.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/meters.h"

namespace vorla::meter {

struct Usage {
  float AvgUsage = 0;     // "avg_usage": one decimal; units per day or currency per transaction
  int64_t DiscoDays = 0;  // "disco_days": balance / AvgUsage, truncated; 0 when the average is 0
};

// JSON form; avg_usage in the shortest text that reads back as the same
// 32-bit value (4, 1.1, 33.3).
nlohmann::ordered_json ToJSON(const Usage& u);
// Log form: avg_usage, disco_days.
nlohmann::ordered_json LogObject(const Usage& u);

// The look-back window in days, and the divisor of the unit average.
inline constexpr int readDayMin = 9;

// GetMeterUsage estimates the usage of the meter with that serial number from
// the wallet its AMIWallet names: "units" averages the daily "USE" amounts of
// the unit-wallet journal, "currency" the services amounts of the customer's
// recent transactions; any other wallet gives zeros. A meter of a portal the
// acting user may not act in is answered as a missing one. Errors: "failed to
// get meter: ...", "failed to get customer: ...", "failed to get currency
// balance: ...", or the average's own error.
Result<Usage> GetMeterUsage(const Context& ctx, database::Database& db, const std::string& serialNumber);

// The unit average: the absolute daily "USE" sums of the window, added and
// divided by readDayMin, rounded to one decimal. Error: "failed to get daily
// reads for meter <serial>: ...".
Result<float> getUnitWalletUsageAvg(const Context& ctx, database::Database& db, const database::Meter& m);

// The currency average: the mean positive services amount of the window in
// the portal's currency. Errors: "failed to get daily reads for meter
// <serial>: ...", "failed to get portal information: ...".
Result<currency::Money> getCurrencyWalletUsageAvg(const Context& ctx, database::Database& db,
                                                  const database::Meter& m);

}  // namespace vorla::meter
