#include "wallet/balance.h"

#include <algorithm>
#include <cmath>
#include <exception>
#include <mutex>
#include <thread>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "database/customers.h"
#include "config/config.h"
#include "database/wallets.h"
#include "tariff/unitprice.h"

namespace vorla::wallet {

namespace {

// The estimate of a unit balance: its value at the customer's unit price
// when "estimate-kwh-value" is set globally or for the customer's portal. A
// failure only leaves the estimate out; a zero value is no estimate.
void estimate(const Context& ctx, database::Database& db, const database::CustomerRef& customer,
              const database::UnitWallet& w, WalletBalance& bal) {
  if (!ctx.cfg || !ctx.cfg->InLogicArray(customer.Portal, tariff::kEstimateKWhValue)) return;
  auto log = clog::Get(&ctx);
  auto value = tariff::GetCurrencyValueForUnits(ctx, db, customer, w.Balance);
  if (!value) {
    log.Warn("failed to estimate currency value of unit wallet",
             {{"wallet", database::LogObject(w)}, {"error", value.error().msg}});
    return;
  }
  log.Debug("GetCurrencyValueForUnits returned", {{"value", value->Display()}});
  if (!value->IsZero()) bal.EstAmt = value->Display();
}

nlohmann::ordered_json customerLog(const database::CustomerRef& c) {
  return nlohmann::ordered_json{{"portal", c.Portal}, {"account", c.Account}};
}

}  // namespace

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
  WalletBalance bal;
  if (meter.AMIWallet == "currency") {
    auto w = database::GetCurrencyWalletOfCustomer(ctx, db, customer);
    if (!w) {
      log.Error("failed to get customer currency wallet", {{"customer", customerLog(customer)}, {"error", w.error().msg}});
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
      log.Error("failed to get customer unit wallet", {{"customer", customerLog(customer)}, {"error", w.error().msg}});
      return Fail(w.error(), "failed to get unit wallet information: ");
    }
    if (log.Enabled(clog::Level::Debug))
      log.Debug("GetUnitWalletOfCustomer returned", {{"wallet", database::LogObject(*w)}});
    bal.UnitWall = w->Balance;
    bal.Units = w->Units;
    estimate(ctx, db, customer, *w, bal);
    return bal;
  }
  return bal;
}

Result<WalletBalance> GetBalanceByMeterToDate(const Context& ctx, database::Database& db,
                                              const database::CustomerRef& customer, const database::Meter& meter,
                                              database::Time end) {
  auto log = clog::Get(&ctx);
  WalletBalance bal;
  if (meter.AMIWallet == "units") {
    auto w = database::GetUnitWalletOfCustomerUntilDate(ctx, db, customer, meter, end);
    if (!w) {
      log.Error("failed to get customer unit wallet", {{"customer", customerLog(customer)}, {"error", w.error().msg}});
      return Fail(w.error(), "failed to get unit wallet for customer ");
    }
    if (log.Enabled(clog::Level::Debug))
      log.Debug("GetUnitWalletOfCustomer returned", {{"wallet", database::LogObject(*w)}});
    bal.UnitWall = std::round(w->Balance * 100) / 100;  // half away from zero
    bal.Units = meter.Units;
    estimate(ctx, db, customer, *w, bal);
    return bal;
  }
  if (meter.AMIWallet == "currency") {
    auto w = database::GetCurrencyWalletOfCustomerUntilDate(ctx, db, customer, end);
    if (!w) {
      log.Error("failed to get customer currency wallet",
                {{"customer", customerLog(customer)}, {"error", w.error().msg}});
      return Fail(w.error(), "failed to get currency wallet for customer: ");
    }
    if (log.Enabled(clog::Level::Debug))
      log.Debug("GetCurrencyWalletOfCustomer return", {{"wallet", database::LogObject(*w, db.Zone())}});
    bal.CurrWall = w->Balance;
    return bal;
  }
  return bal;
}

nlohmann::ordered_json ToJSON(const Balance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!b.Account.empty()) j["account"] = b.Account;
  if (!b.Meter.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    for (const auto& [serial, wb] : b.Meter) m[serial] = ToJSON(wb);
    j["meter"] = std::move(m);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Balances& bs) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& b : bs) j.push_back(ToJSON(b));
  return j;
}

nlohmann::ordered_json LogObject(const Balance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["account"] = b.Account;
  if (b.Err) j["error"] = b.Err->msg;
  nlohmann::ordered_json m = nlohmann::ordered_json::object();
  for (const auto& [serial, wb] : b.Meter) m[serial] = LogObject(wb);
  j["meter"] = std::move(m);
  return j;
}

nlohmann::ordered_json LogObject(const Balances& bs) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& b : bs) j.push_back(LogObject(b));
  return j;
}

namespace {

Result<WalletBalance> balanceOf(const Context& ctx, database::Database& db, const database::CustomerRef& customer,
                                const database::Meter& meter, database::Time end) {
  if (database::IsZero(end)) return GetCurrentBalanceByMeter(ctx, db, customer, meter);
  return GetBalanceByMeterToDate(ctx, db, customer, meter, end);
}

Error meterNotFound(const std::string& meter) {
  return Error("no meter found with serial number: " + meter + " or ID: " + meter, ErrorKind::NotFound);
}

}  // namespace

Result<Balance> GetWalletBal(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& account, const std::string& meter, database::Time end) {
  auto log = clog::Get(&ctx);
  auto c = database::GetCustomer(ctx, db, portal, account);
  if (!c) {
    log.Error("failed looking up customer details", {{"portal", portal}, {"account", account}, {"error", c.error().msg}});
    return Fail(c.error(), "failed looking up customer information: ");
  }
  Balance out;
  out.Account = c->Account;
  auto m = database::GetMeter(ctx, db, meter, meter);
  // Only the customer's own meter: one of another account or portal is
  // answered as no meter at all.
  if (m && (m->Portal != c->Portal || m->Account != c->Account)) m = std::unexpected(meterNotFound(meter));
  if (!m) {
    log.Error("failed looking up meter details", {{"meter", meter}, {"error", m.error().msg}});
    return Fail(m.error(), "failed looking up meter information: ");
  }
  auto bal = balanceOf(ctx, db, database::CustomerRef{c->Portal, c->Account}, *m, end);
  if (!bal) return std::unexpected(bal.error());
  out.Meter[m->SerialNumber] = std::move(*bal);
  return out;
}

namespace {

// The balances of one account of the bulk computation; a failure is carried
// in Err.
Balance balanceInfoForAccount(const Context& ctx, database::Database& db, const std::string& portal,
                              const std::string& account, database::Time end) {
  auto log = clog::Get(&ctx);
  Balance out;
  out.Account = account;
  auto c = database::GetCustomer(ctx, db, portal, account);
  if (!c) {
    log.Error("failed looking up customer details", {{"portal", portal}, {"account", account}, {"error", c.error().msg}});
    out.Err = Error("failed looking up account " + account + " on portal " + portal, c.error().kind);
    return out;
  }
  const database::CustomerRef ref{c->Portal, c->Account};
  auto meters = database::GetAllMetersOnCustomer(db, ref);
  if (meters.Err || meters.Serials.empty()) {
    clog::Fields f{{"customer", customerLog(ref)}};
    if (meters.Err) f["error"] = meters.Err->msg;
    log.Error("failed to get a list of all meters on account", f);
    out.Err = Error("failed fetching list of meters on account " + account);
    return out;
  }
  log.Debug("GetAllMetersOnCustomer returned", {{"customer", customerLog(ref)}, {"meters", meters.Serials}});
  for (const auto& serial : meters.Serials) {
    auto m = database::GetCustomerMeter(db, ref, serial);
    if (!m) {
      log.Error("failed to get meter details",
                {{"customer", customerLog(ref)}, {"meter", serial}, {"error", m.error().msg}});
      out.Err = Error("failed to get meter details for meter " + serial);
      return out;
    }
    auto bal = balanceOf(ctx, db, ref, *m, end);
    out.Meter[serial] = bal ? std::move(*bal) : WalletBalance{};
  }
  return out;
}

}  // namespace

Result<Balances> GetBulkWalletBalances(const Context& ctx, database::Database& db, const std::string& portal,
                                       std::vector<std::string> accounts, database::Time end) {
  auto log = clog::Get(&ctx);
  const std::string endText = timefmt::FormatRFC3339(end, db.Zone());
  log.Debug("getting wallet balances for accounts", {{"portal", portal}, {"accounts", accounts}, {"end_date", endText}});
  std::ranges::sort(accounts);
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  log.Debug("filtered account list to remove duplicate accounts", {{"accounts", accounts}});

  // The workers take the next account from one counter; the first failure
  // stops them taking more.
  struct Shared {
    std::mutex mu;
    size_t next = 0;
    bool stop = false;
    std::optional<Error> err;
    Balances results;
  } sh;
  auto worker = [&](int n) {
    for (;;) {
      size_t i = 0;
      {
        std::lock_guard lk(sh.mu);
        if (sh.stop || sh.next >= accounts.size()) break;
        i = sh.next++;
      }
      const std::string& account = accounts[i];
      const clog::Fields f{{"worker", n}, {"portal", portal}, {"account", account}, {"end_date", endText}};
      log.Debug("fetching balance information for account meter pair(s)", f);
      Balance b;
      try {
        b = balanceInfoForAccount(ctx, db, portal, account, end);
      } catch (const std::exception& e) {
        log.Warn("recovered from paniced worker", {{"worker", n}, {"error", e.what()}});
        b = Balance{account, {}, Error("failed to get balances of account " + account + ": " + e.what())};
      } catch (...) {
        log.Warn("recovered from paniced worker", {{"worker", n}, {"error", "unknown exception"}});
        b = Balance{account, {}, Error("failed to get balances of account " + account)};
      }
      if (log.Enabled(clog::Level::Debug)) {
        clog::Fields done = f;
        done["wallet_balance"] = LogObject(b);
        log.Debug("fetched balance information for account meter pair(s)", done);
      }
      std::lock_guard lk(sh.mu);
      if (b.Err) {
        if (!sh.err) sh.err = b.Err;
        sh.stop = true;
      } else if (!sh.stop) {
        sh.results.push_back(std::move(b));
      }
    }
    log.Debug("worker received stop signal", {{"worker", n}});
  };
  {
    std::vector<std::jthread> workers;
    const int count = static_cast<int>(std::min<size_t>(kBulkBalanceWorkers, std::max<size_t>(accounts.size(), 1)));
    workers.reserve(count);
    for (int n = 0; n < count; ++n) workers.emplace_back(worker, n);
  }  // every worker has ended here
  if (sh.err) return std::unexpected(*sh.err);
  return std::move(sh.results);
}

Result<Data> AccountsWithPositveWallets(const Context& ctx, database::Database& db, const std::string& portal) {
  auto log = clog::Get(&ctx);
  log.Info("getting list of accounts with positive wallet balance", {{"portal", portal}});
  auto ws = database::GetPositiveCurrencyWallets(ctx, db, portal);
  if (!ws) {
    log.Error("failed fetching wallet information from the DB", {{"error", ws.error().msg}});
    return Fail(ws.error(), "failed getting wallet information: ");
  }
  Data out;
  for (const auto& w : *ws) out.Wallets.push_back({w.Wallet, w.Balance ? w.Balance->Display() : std::string()});
  return out;
}

}  // namespace vorla::wallet
