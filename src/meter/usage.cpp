/*
 * Estimates a meter's average use and how many times that average fits in the current balance.
 * GetMeterUsage loads the meter, then its customer, then the balance, and the meter's AMIWallet
 * word picks one of the two averages. Both averages look back readDayMin days. The first step that
 * fails ends the call with that step's error, so later steps can rely on what came before.
 */
#include "meter/usage.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include "clog/clog.h"
#include "database/customers.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "database/wallets.h"
#include "systemusers/tenancy.h"
#include "wallet/balance.h"

namespace vorla::meter {

namespace {

// The major-unit value of an amount (0 without one).
double Major(const std::optional<currency::Money>& m) { return m ? m->AsMajorUnits() : 0; }

// Truncates toward zero; a quotient beyond the 64-bit range saturates.
int64_t Truncate(double q) {
  // The tests come before the cast because converting a NaN or an out-of-range double to int64_t
  // is undefined behaviour.
  if (std::isnan(q)) return 0;
  if (q >= 9.2233720368547758e18) return INT64_MAX;
  if (q <= -9.2233720368547758e18) return INT64_MIN;
  return static_cast<int64_t>(q);
}

}  // namespace

nlohmann::ordered_json ToJSON(const Usage& u) {
  // The float's shortest text, read back as the double that prints the same.
  char buf[32];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, u.AvgUsage);
  // Widening 1.1f directly would print as 1.100000023841858; going through the float's own text
  // "1.1" gives the double that prints as 1.1.
  double avg = ec == std::errc() ? std::strtod(std::string(buf, end).c_str(), nullptr) : u.AvgUsage;
  return {{"avg_usage", avg}, {"disco_days", u.DiscoDays}};
}

nlohmann::ordered_json LogObject(const Usage& u) {
  return {{"avg_usage", u.AvgUsage}, {"disco_days", u.DiscoDays}};
}

Result<float> getUnitWalletUsageAvg(const Context& ctx, database::Database& db, const database::Meter& m) {
  auto days = database::DailyUnitUse(ctx, db, m.Portal, m.Account, m.Units, readDayMin);
  if (!days) return Fail(days.error(), "failed to get daily reads for meter " + m.SerialNumber + ": ");
  float total = 0;
  for (double used : *days) total += std::fabs(static_cast<float>(used));
  // The divisor is the fixed window, not the number of sums returned. A total of 10 gives 10 / 9 *
  // 10 = 11.1, which rounds to 11 and returns as 1.1.
  float avg = total / static_cast<float>(readDayMin) * 10.0f;
  return std::round(avg) / 10.0f;
}

Result<currency::Money> getCurrencyWalletUsageAvg(const Context& ctx, database::Database& db,
                                                  const database::Meter& m) {
  auto avg = database::AverageServices(ctx, db, m.Portal, m.Account, readDayMin);
  if (!avg) return Fail(avg.error(), "failed to get daily reads for meter " + m.SerialNumber + ": ");
  auto portal = database::GetPortal(ctx, db, m.Portal);
  if (!portal) return Fail(portal.error(), "failed to get portal information: ");
  return currency::NewCurrency(portal->Currency.MnyTxt, *avg);
}

Result<Usage> GetMeterUsage(const Context& ctx, database::Database& db, const std::string& serialNumber) {
  auto log = clog::Get(&ctx);
  log.Debug("getting meter average usage information", {{"meter", serialNumber}});

  auto m = database::GetMeter(ctx, db, serialNumber, "");
  // Assigning the failure to m sends a refused meter through the same branch as a failed lookup.
  if (m && ctx.user && !systemusers::CanActInPortal(ctx, m->Portal)) {
    log.Warn("meter belongs to a portal the user may not act in", {{"meter", serialNumber}, {"meter_portal", m->Portal}});
    m = Fail("no meter found with serial number: " + serialNumber + " or ID: ", ErrorKind::NotFound);
  }
  if (!m) {
    log.Error("failed to fetch meter", {{"error", m.error().msg}});
    return Fail(m.error(), "failed to get meter: ");
  }

  auto customer = database::GetCustomer(ctx, db, m->Portal, m->Account);
  if (!customer) {
    log.Error("failed to get customer for meter", {{"error", customer.error().msg}});
    return Fail(customer.error(), "failed to get customer: ");
  }

  // The balance is read before the wallet word is looked at, so a failure here also ends the call
  // for a meter whose wallet would give zeros.
  auto bal = wallet::GetCurrentBalanceByMeter(ctx, db, *customer, *m);
  if (!bal) {
    log.Error("failed fetching wallet balance information", {{"error", bal.error().msg}});
    return Fail(bal.error(), "failed to get currency balance: ");
  }

  Usage u;
  if (m->AMIWallet == "units") {
    auto avg = getUnitWalletUsageAvg(ctx, db, *m);
    if (!avg) {
      log.Error("failed calculating meters average usage", {{"error", avg.error().msg}});
      return std::unexpected(avg.error());
    }
    u.AvgUsage = *avg;
    // An average that rounds to 0.0 leaves DiscoDays at 0 instead of dividing by zero. A balance
    // of 50 over 4.0 gives 12.5, stored as 12.
    if (u.AvgUsage != 0) u.DiscoDays = Truncate(static_cast<float>(bal->UnitWall) / u.AvgUsage);
  } else if (m->AMIWallet == "currency") {
    auto avg = getCurrencyWalletUsageAvg(ctx, db, *m);
    if (!avg) {
      log.Error("failed calculating meters average usage", {{"error", avg.error().msg}});
      return std::unexpected(avg.error());
    }
    double major = avg->AsMajorUnits();
    u.AvgUsage = static_cast<float>(std::round(major * 10) / 10);
    // The division uses the unrounded average: with 1.25, AvgUsage shows 1.3, yet a balance of 10
    // gives 10 / 1.25 = 8, not the 7 that 1.3 would give.
    if (!avg->IsZero()) u.DiscoDays = Truncate(Major(bal->CurrWall) / major);
  }

  if (log.Enabled(clog::Level::Debug))
    log.Debug("meter average usage information",
              {{"wallet_balance", wallet::LogObject(*bal)}, {"usage", LogObject(u)}});
  return u;
}

}  // namespace vorla::meter
