/*
 * Prices energy from what an account really paid, without consulting a tariff table.
 * GetPricePerUnit makes two reads in a fixed order, the id of the latest energy purchase and then
 * that transaction, and divides the sum of its block amounts by its rounded kWh.
 * GetCurrencyValueForUnits reads the portal for its currency code, asks GetPricePerUnit for the
 * price and multiplies. Neither function keeps anything between calls, so the reads run again each
 * time.
 */
#include "tariff/unitprice.h"

#include <cmath>

#include <fmt/format.h>

#include "clog/clog.h"
#include "database/portals.h"
#include "database/transactions.h"
#include "database/unitprice.h"

namespace vorla::tariff {

Result<double> GetPricePerUnit(const Context& ctx, database::Database& db, const std::string& portal,
                               const std::string& account) {
  auto log = clog::Get(&ctx);
  log.Debug("calculating unit cost for kWh for account", {{"portal", portal}, {"account", account}});
  auto id = database::LastEnergyPurchaseID(db, portal, account);
  if (!id) {
    log.Error("failed to fetch ID of last transaction for account", {{"error", id.error().msg}});
    return Fail(id.error(), "failed to get trancation information: ");
  }
  // An empty id is not a failure: the lookup worked and found no purchase, so the price is 0 and
  // the transaction read is skipped.
  if (!*id) return 0.0;
  log.Debug("most recent transaction found", {{"uniq", **id}});
  auto t = database::GetTransaction(ctx, db, **id);
  if (!t) {
    log.Error("failed to fetch customer transaction", {{"error", t.error().msg}});
    return Fail(t.error(), "failed to get trancation information: ");
  }
  log.Debug("trancation details", {{"transaction", {{"uniq", t->Uniq},
                                                    {"portal", t->Portal},
                                                    {"account", t->Account},
                                                    {"type", t->Type},
                                                    {"currency", t->Currency},
                                                    {"wh", t->Wh}}}});

  // What was paid for energy, in the purchase's own currency: block amounts
  // of another currency cannot be added to it.
  currency::Money total(0, t->Currency);
  for (const auto& bt : t->BTs) {
    auto sum = total.Add(bt.Amt);
    if (!sum) {
      log.Error("purchase currency differs from its block amounts",
                {{"uniq", t->Uniq}, {"currency", t->Currency}, {"block_currency", bt.Amt.Currency()}});
      return Fail(fmt::format("failed to get trancation information: purchase {} is in \"{}\" but its block amounts "
                              "are in \"{}\"",
                              t->Uniq, t->Currency, bt.Amt.Currency()),
                  ErrorKind::InvalidInput);
    }
    total = *sum;
  }
  log.Debug("amount paid towards services", {{"services", total.Display()}});

  // Wh / 10 rounded to a whole number gives hundredths of a kWh: 12,345 Wh is 1234.5, rounds to
  // 1235 and ends as 12.35 kWh.
  const double kWh = std::round(static_cast<double>(t->Wh) / 10.0) / 100.0;
  log.Debug("purchased kWh", {{"kWh", kWh}});
  // Guards the division below: 4 Wh rounds to 0 and stops here, while 5 Wh rounds to 0.01 kWh and
  // goes on.
  if (kWh == 0) {
    log.Error("purchased energy rounds to 0.00 kWh", {{"uniq", t->Uniq}, {"wh", t->Wh}});
    return Fail(fmt::format("failed to get trancation information: purchase {} of {} Wh rounds to 0.00 kWh, which "
                            "gives no price per unit",
                            t->Uniq, t->Wh),
                ErrorKind::InvalidInput);
  }
  const double paid = total.AsMajorUnits();
  const double price = paid / kWh;
  log.Debug("calculated price/unit", {{"applied_to_services", total.Display()}, {"purchased_kWh", kWh}, {"price", price}});
  // Keeps four decimals: 10.00 paid for 30 kWh is 0.33333..., scaled to 3333.3, rounded to 3333
  // and returned as 0.3333.
  return std::round(price * 10000.0) / 10000.0;
}

Result<currency::Money> GetCurrencyValueForUnits(const Context& ctx, database::Database& db,
                                                 const database::CustomerRef& customer, double units) {
  auto log = clog::Get(&ctx);
  log.Debug("calculating currency value for Units", {{"units", units}});
  auto portal = database::GetPortal(ctx, db, customer.Portal);
  if (!portal) {
    log.Error("failed to lookup portal information", {{"error", portal.error().msg}});
    return Fail(portal.error(), "failed to lookup portal information: ");
  }
  const std::string& code = portal->Currency.MnyTxt;
  // The portal is read before this test because even a zero amount needs its currency code.
  if (units == 0) return currency::Money(0, code);
  auto price = GetPricePerUnit(ctx, db, customer.Portal, customer.Account);
  if (!price) {
    log.Error("failed to get price/Unit", {{"error", price.error().msg}});
    // Passed on without another prefix, since GetPricePerUnit has already put its own in front.
    return std::unexpected(price.error());
  }
  // At a price of 0.3333, 12.5 units come to 4.16625, which is 417 hundredths once rounded. A
  // price of 0 from an account without purchases gives a zero amount here.
  return currency::NewCurrency(code, *price * units);
}

}  // namespace vorla::tariff
