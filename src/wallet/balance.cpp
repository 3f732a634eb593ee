#include "wallet/balance.h"

#include "clog/clog.h"
#include "config/config.h"
#include "database/wallets.h"
#include "tariff/unitprice.h"

namespace vorla::wallet {

nlohmann::ordered_json ToJSON(const WalletBalance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (b.CurrWall) j["currency_balance"] = b.CurrWall->ToJSON();
  if (b.UnitWall != 0) j["unit_balance"] = b.UnitWall;
  if (!b.Units.empty()) j["units"] = b.Units;
  if (!b.EstAmt.empty()) j["est_amt"] = b.EstAmt;
  return j;
}

nlohmann::ordered_json LogObject(const WalletBalance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (b.CurrWall) j["currency_balance"] = b.CurrWall->Display();
  j["unit_balance"] = b.UnitWall;
  j["units"] = b.Units;
  j["est_amt"] = b.EstAmt;
  return j;
}

Result<WalletBalance> GetCurrentBalanceByMeter(const Context& ctx, database::Database& db,
                                               const database::CustomerRef& customer,
                                               const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  auto customerLog = [&] { return nlohmann::ordered_json{{"portal", customer.Portal}, {"account", customer.Account}}; };
  WalletBalance bal;
  if (meter.AMIWallet == "currency") {
    auto w = database::GetCurrencyWalletOfCustomer(ctx, db, customer);
    if (!w) {
      log.Error("failed to get customer currency wallet", {{"customer", customerLog()}, {"error", w.error().msg}});
      return Fail(w.error(), "failed to get currency wallet information: ");
    }
    if (log.Enabled(clog::Level::Debug))
      log.Debug("GetCurrencyWalletOfCustomer return", {{"wallet", database::LogObject(*w, db.Zone())}});
    bal.CurrWall = w->Balance;
    return bal;
  }
  if (meter.AMIWallet == "units") {
    auto w = database::GetUnitWalletOfCustomer(ctx, db, customer, meter.Units);
    if (!w) {
      log.Error("failed to get customer unit wallet", {{"customer", customerLog()}, {"error", w.error().msg}});
      return Fail(w.error(), "failed to get unit wallet information: ");
    }
    if (log.Enabled(clog::Level::Debug))
      log.Debug("GetUnitWalletOfCustomer returned", {{"wallet", database::LogObject(*w)}});
    bal.UnitWall = w->Balance;
    bal.Units = w->Units;
    if (ctx.cfg && ctx.cfg->InLogicArray(customer.Portal, tariff::kEstimateKWhValue)) {
      // The balance at the customer's unit price; a failure only leaves the
      // estimate out.
      auto value = tariff::GetCurrencyValueForUnits(ctx, db, customer, bal.UnitWall);
      if (!value) {
        log.Warn("failed to estimate currency value of unit wallet",
                 {{"wallet", database::LogObject(*w)}, {"error", value.error().msg}});
      } else {
        log.Debug("GetCurrencyValueForUnits returned", {{"value", value->Display()}});
        if (!value->IsZero()) bal.EstAmt = value->Display();
      }
    }
    return bal;
  }
  return bal;
}

}  // namespace vorla::wallet
