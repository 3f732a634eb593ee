/*
 * Works out the balance of the wallet a meter draws on, either as it stands now or summed up to an
 * end time, and renders it as reply JSON and log JSON. The single-meter path and the bulk path
 * both branch on the meter's AMIWallet and take a zero end time to mean the current balance. The
 * single path stops at its first error. The bulk path settles the accounts and meters first, where
 * a failure ends the call, and then reads the wallets in batches, where a failure only leaves
 * entries empty. A separate listing streams the accounts with a positive currency wallet to a
 * callback.
 */
#include "wallet/balance.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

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
  // The configuration pointer is tested first, so a context without one simply gives no estimate.
  if (!ctx.cfg || !ctx.cfg->InLogicArray(customer.Portal, tariff::kEstimateKWhValue)) return;
  auto log = clog::Get(&ctx);
  auto value = tariff::GetCurrencyValueForUnits(ctx, db, customer, w.Balance);
  if (!value) {
    log.Warn("failed to estimate currency value of unit wallet",
             {{"wallet", database::LogObject(w)}, {"error", value.error().msg}});
    return;
  }
  log.Debug("GetCurrencyValueForUnits returned", {{"value", value->Display()}});
  // EstAmt stays empty for a zero value, and ToJSON then leaves "est_amt" out.
  if (!value->IsZero()) bal.EstAmt = value->Display();
}

// Names a customer in log entries by portal and account only.
nlohmann::ordered_json customerLog(const database::CustomerRef& c) {
  return nlohmann::ordered_json{{"portal", c.Portal}, {"account", c.Account}};
}

}  // namespace

nlohmann::ordered_json ToJSON(const WalletBalance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // Tests whether a balance is present, not its amount: a currency balance of zero is still
  // written, while a unit balance of zero is dropped by the next test. A unit wallet at 0 with a
  // unit name therefore gives "units" without "unit_balance".
  if (b.CurrWall) j["currency_balance"] = b.CurrWall->ToJSON();
  if (b.UnitWall != 0) j["unit_balance"] = b.UnitWall;
  if (!b.Units.empty()) j["units"] = b.Units;
  if (!b.EstAmt.empty()) j["est_amt"] = b.EstAmt;
  return j;
}

nlohmann::ordered_json LogObject(const WalletBalance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (b.CurrWall) j["currency_balance"] = b.CurrWall->Display();
  // Unlike in ToJSON, the unit fields are written even when zero or empty, so a currency meter's
  // log entry also shows unit_balance 0 and empty texts.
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
  // The comparison is exact and case-sensitive, so a value such as "Currency" matches neither
  // branch and ends in the empty balance at the bottom.
  if (meter.AMIWallet == "currency") {
    auto w = database::GetCurrencyWalletOfCustomer(ctx, db, customer);
    if (!w) {
      log.Error("failed to get customer currency wallet", {{"customer", customerLog(customer)}, {"error", w.error().msg}});
      return Fail(w.error(), "failed to get currency wallet information: ");
    }
    // The level is checked first so that the wallet's log object is built only when it will be
    // written.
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
    // The unit name comes from the wallet row here, whereas the dated reading takes it from the
    // meter.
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
    // For example, 0.125 becomes 12.5, rounds to 13 and gives 0.13; -0.125 gives -0.13.
    bal.UnitWall = std::round(w->Balance * 100) / 100;  // half away from zero
    bal.Units = meter.Units;
    // Passes the wallet as read, not the rounded bal.UnitWall, so rounding does not carry over
    // into the estimate. A sum of 0.004 shows as 0 yet is still valued as 0.004.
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

// Err has no place in this form; only the log form shows it.
nlohmann::ordered_json ToJSON(const Balance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!b.Account.empty()) j["account"] = b.Account;
  if (!b.Meter.empty()) {
    nlohmann::ordered_json m = nlohmann::ordered_json::object();
    // The map yields serial numbers in string order and ordered_json keeps insertion order, so the
    // output order is stable. It is text order, not numeric: "10" comes before "9".
    for (const auto& [serial, wb] : b.Meter) m[serial] = ToJSON(wb);
    j["meter"] = std::move(m);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Balances& bs) {
  // Starting from an explicit array makes an empty list come out as [] and not as null.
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
  // Written even when the account has no meters, as an empty object, unlike the reply form.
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
  // The zero time is the switch between the two readings. They differ in more than the date: the
  // current one may create a missing wallet row, the dated one does not, and only the dated one
  // rounds units.
  if (database::IsZero(end)) return GetCurrentBalanceByMeter(ctx, db, customer, meter);
  return GetBalanceByMeterToDate(ctx, db, customer, meter, end);
}

Error meterNotFound(const std::string& meter) {
  // The same text appears twice because the request gives one value that is tried both as serial
  // number and as device id.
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
  // Takes the account from the customer record, since the request may have named the customer by
  // contract number.
  out.Account = c->Account;
  // The one value is passed for both lookup keys, so either a serial number or a device id finds
  // the meter.
  auto m = database::GetMeter(ctx, db, meter, meter);
  // Only the customer's own meter: one of another account or portal is
  // answered as no meter at all.
  if (m && (m->Portal != c->Portal || m->Account != c->Account)) m = std::unexpected(meterNotFound(meter));
  // A failed read and a meter belonging to someone else both arrive here as an error in m, so the
  // caller gets the same kind of answer for both and cannot tell that the meter exists elsewhere.
  if (!m) {
    log.Error("failed looking up meter details", {{"meter", meter}, {"error", m.error().msg}});
    return Fail(m.error(), "failed looking up meter information: ");
  }
  auto bal = balanceOf(ctx, db, database::CustomerRef{c->Portal, c->Account}, *m, end);
  // Passed on without a further prefix: the balance functions have already logged the error and
  // named the wallet that failed.
  if (!bal) return std::unexpected(bal.error());
  // Keyed by the record's serial number, so a request made with a device id is still answered
  // under the serial number.
  out.Meter[m->SerialNumber] = std::move(*bal);
  return out;
}

namespace {

// Where a meter's balance is in the bulk computation: the index of its
// customer's wallet in the list of currency or unit wallets read.
struct MeterSlot {
  size_t account;  // index in the account list
  std::string serial;
  // Tells which list the wallet index belongs to: true for the currency wallets, false for the
  // unit wallets.
  bool currency;
  // SIZE_MAX marks a meter without a wallet and must not be used as an index.
  size_t wallet;
};

// The balances of the bulk computation, each step one statement for all the
// accounts: the customers, their meters, then their wallets.
Result<Balances> bulkBalances(const Context& ctx, database::Database& db, const std::string& portal,
                              const std::vector<std::string>& accounts, database::Time end) {
  auto log = clog::Get(&ctx);
  auto found = database::FindCustomerRefs(ctx, db, portal, accounts);
  // The customers are read together, so a failure cannot be pinned on one account and is reported
  // for the first. This needs a non-empty list, which GetBulkWalletBalances ensures before
  // calling.
  if (!found) {
    const Error e = found.error().Wrap("failed to lookup customer information: ");
    log.Error("failed looking up customer details", {{"portal", portal}, {"account", accounts.front()}, {"error", e.msg}});
    return std::unexpected(Error("failed looking up account " + accounts.front() + " on portal " + portal, e.kind));
  }
  // The meters of the customers found; refs[i] is the customer of accounts[of[i]].
  std::vector<database::CustomerRef> refs;
  // With accounts A, B, C and B unknown, refs holds A and C, and of holds 0 and 2.
  std::vector<size_t> of;
  for (size_t i = 0; i < accounts.size(); ++i) {
    if (!(*found)[i]) continue;
    refs.push_back(*(*found)[i]);
    of.push_back(i);
  }
  // The result is not checked here but inside the loop below, so that an unknown account earlier
  // in the list is reported ahead of a failed meter read.
  auto meters = database::GetMetersOfCustomers(ctx, db, refs);
  std::vector<database::CustomerRef> currencyKeys;
  std::vector<database::UnitWalletKey> unitKeys;
  std::vector<MeterSlot> slots;
  // The accounts in order: the first that fails ends the call.
  for (size_t r = 0, i = 0; i < accounts.size(); ++i) {
    // r walks refs while i walks accounts, and they part at the first account without a customer.
    // With of = {0, 2}, i = 1 finds of[1] = 2 and reports the second account as not found. Testing
    // r against the size first keeps of[r] within bounds when the remaining accounts are all
    // unknown.
    if (r == refs.size() || of[r] != i) {
      const Error e = database::CustomerNotFound(accounts[i], portal);
      log.Error("failed looking up customer details", {{"portal", portal}, {"account", accounts[i]}, {"error", e.msg}});
      return std::unexpected(Error("failed looking up account " + accounts[i] + " on portal " + portal, e.kind));
    }
    const database::CustomerRef& ref = refs[r];
    // The read covered all customers, so its failure surfaces at the first account that gets this
    // far.
    if (!meters) {
      const Error e = meters.error().Wrap("failed to fetch list of meters on account, error: ");
      log.Error("failed to get a list of all meters on account", {{"customer", customerLog(ref)}, {"error", e.msg}});
      return std::unexpected(Error("failed fetching list of meters on account " + accounts[i]));
    }
    // Moves r to the next customer; ref was bound before that and still names the current one. The
    // meter lists must be in the order of refs.
    const auto& list = (*meters)[r++];
    if (list.empty()) {
      log.Error("failed to get a list of all meters on account", {{"customer", customerLog(ref)}});
      return std::unexpected(Error("failed fetching list of meters on account " + accounts[i]));
    }
    if (log.Enabled(clog::Level::Debug)) {
      std::vector<std::string> serials;
      for (const auto& m : list) serials.push_back(m.SerialNumber);
      log.Debug("GetAllMetersOnCustomer returned", {{"customer", customerLog(ref)}, {"meters", serials}});
    }
    // Reset for each account: all its currency meters share one wallet, so only the first of them
    // adds a key and the others reuse its index. Unit meters add a key each, even when two have
    // the same unit.
    std::optional<size_t> currencyWallet;
    for (const auto& m : list) {
      // The meter list can succeed while a single record in it failed; one such record ends the
      // whole call, before any wallet is read.
      if (!m.Record) {
        log.Error("failed to get meter details", {{"customer", customerLog(ref)},
                                                  {"meter", m.SerialNumber},
                                                  {"error", "failed to get meter information: " + m.Record.error().msg}});
        return std::unexpected(Error("failed to get meter details for meter " + m.SerialNumber));
      }
      const database::Meter& meter = *m.Record;
      MeterSlot slot{i, m.SerialNumber, false, 0};
      if (meter.AMIWallet == "currency") {
        if (!currencyWallet) {
          // The size before the push is the index the new key will have; the unit branch below
          // relies on the same order.
          currencyWallet = currencyKeys.size();
          currencyKeys.push_back(ref);
        }
        slot.currency = true;
        slot.wallet = *currencyWallet;
      } else if (meter.AMIWallet == "units") {
        slot.wallet = unitKeys.size();
        unitKeys.push_back({ref, meter.Units});
      } else {
        slot.wallet = SIZE_MAX;  // no wallet: an empty balance
      }
      slots.push_back(std::move(slot));
    }
  }

  // The wallets; a failed read leaves the entries of its wallets empty, as a
  // failed balance of one meter does.
  const bool current = database::IsZero(end);
  // One entry per key, at the key's index. An entry still unset at the end means its wallet could
  // not be read, which is different from a wallet with balance zero.
  std::vector<std::optional<WalletBalance>> currencyBals(currencyKeys.size());
  std::vector<std::optional<WalletBalance>> unitBals(unitKeys.size());
  if (!currencyKeys.empty()) {
    auto ws = current ? database::GetCurrencyWalletsOfCustomers(ctx, db, portal, currencyKeys)
                      : database::GetCurrencyWalletsOfCustomersUntilDate(ctx, db, portal, currencyKeys, end);
    if (!ws) {
      // The statement covered all the keys; the first customer is logged only as an example.
      log.Error("failed to get customer currency wallet",
                {{"customer", customerLog(currencyKeys.front())}, {"error", ws.error().msg}});
    } else {
      // The position k ties a wallet back to its key, so the wallets must come back in key order,
      // one for each key.
      for (size_t k = 0; k < ws->size(); ++k) {
        if (log.Enabled(clog::Level::Debug))
          log.Debug("GetCurrencyWalletOfCustomer return", {{"wallet", database::LogObject((*ws)[k], db.Zone())}});
        WalletBalance b;
        b.CurrWall = (*ws)[k].Balance;
        currencyBals[k] = std::move(b);
      }
    }
  }
  if (!unitKeys.empty()) {
    // Stores one unit wallet under its key's index; the current and the dated reading share it, so
    // rounding and unit name are decided in one place.
    auto fill = [&](size_t k, const database::UnitWallet& w) {
      if (log.Enabled(clog::Level::Debug)) log.Debug("GetUnitWalletOfCustomer returned", {{"wallet", database::LogObject(w)}});
      WalletBalance b;
      // The current balance as stored, the dated one rounded to two decimals
      // (half away from zero); the estimate values the unrounded one.
      b.UnitWall = current ? w.Balance : std::round(w.Balance * 100) / 100;
      b.Units = current ? w.Units : unitKeys[k].Units;
      estimate(ctx, db, unitKeys[k].Customer, w, b);
      unitBals[k] = std::move(b);
    };
    if (current) {
      auto ws = database::GetUnitWalletsOfCustomers(ctx, db, unitKeys);
      if (!ws) {
        log.Error("failed to get customer unit wallet",
                  {{"customer", customerLog(unitKeys.front().Customer)}, {"error", ws.error().msg}});
      } else {
        for (size_t k = 0; k < ws->size(); ++k) fill(k, (*ws)[k]);
      }
    } else {
      // The dated read returns an optional for each key, because a customer may have no journal
      // rows up to end; the current read returns plain wallets.
      auto ws = database::GetUnitWalletsOfCustomersUntilDate(ctx, db, unitKeys, end);
      if (!ws) {
        log.Error("failed to get customer unit wallet",
                  {{"customer", customerLog(unitKeys.front().Customer)}, {"error", ws.error().msg}});
      } else {
        for (size_t k = 0; k < ws->size(); ++k) {
          if ((*ws)[k]) {
            fill(k, *(*ws)[k]);
          } else {
            // Only this key's entry stays empty, and the loop goes on with the other wallets.
            log.Error("failed to get customer unit wallet", {{"customer", customerLog(unitKeys[k].Customer)},
                                                             {"error", std::string("failed to get unit wallet record: ") +
                                                                           database::kNoRows}});
          }
        }
      }
    }
  }

  // One entry per account in sorted order, so slot.account, an index into accounts, is also the
  // index here.
  Balances out(accounts.size());
  for (size_t i = 0; i < accounts.size(); ++i) out[i].Account = accounts[i];
  for (const auto& slot : slots) {
    WalletBalance b;
    if (slot.wallet != SIZE_MAX) {
      const auto& got = slot.currency ? currencyBals[slot.wallet] : unitBals[slot.wallet];
      if (got) b = *got;
    }
    // The meter is listed even when its wallet is missing or unread; the default WalletBalance
    // then shows as an empty object in the reply.
    out[slot.account].Meter[slot.serial] = std::move(b);
  }
  return out;
}

}  // namespace

Result<Balances> GetBulkWalletBalances(const Context& ctx, database::Database& db, const std::string& portal,
                                       std::vector<std::string> accounts, database::Time end) {
  auto log = clog::Get(&ctx);
  const std::string endText = timefmt::FormatRFC3339(end, db.Zone());
  log.Debug("getting wallet balances for accounts", {{"portal", portal}, {"accounts", accounts}, {"end_date", endText}});
  // Sorting must come before std::unique, which drops only neighbouring repeats: B, A, B becomes
  // A, B, B and then A, B. It also fixes the order of the result and which account's error is
  // reported first. The list was taken by value, so the caller's copy is untouched.
  std::ranges::sort(accounts);
  accounts.erase(std::unique(accounts.begin(), accounts.end()), accounts.end());
  log.Debug("filtered account list to remove duplicate accounts", {{"accounts", accounts}});
  // bulkBalances reads accounts.front() when a lookup fails, so an empty list must end here.
  if (accounts.empty()) return Balances{};
  auto bals = bulkBalances(ctx, db, portal, accounts, end);
  if (bals && log.Enabled(clog::Level::Debug)) {
    for (const auto& b : *bals)
      log.Debug("fetched balance information for account meter pair(s)",
                {{"portal", portal}, {"account", b.Account}, {"end_date", endText}, {"wallet_balance", LogObject(b)}});
  }
  return bals;
}

Status EachAccountWithPositiveWallet(const Context& ctx, database::Database& db, const std::string& portal,
                                     const std::function<Status(const WalletEntry&)>& fn) {
  auto log = clog::Get(&ctx);
  log.Info("getting list of accounts with positive wallet balance", {{"portal", portal}});
  std::optional<Error> stopped;  // fn's error, returned as it is
  auto st = database::EachPositiveCurrencyWallet(ctx, db, portal, [&](const database::Wallet& w) -> Status {
    // A wallet without a balance is handed on with an empty text, since Display may only be called
    // on a balance that is present.
    auto st = fn(WalletEntry{w.Wallet, w.Balance ? w.Balance->Display() : std::string()});
    // Kept aside because the listing's own status does not tell whether the callback or the
    // database failed. The status returned next is what tells the reader to stop.
    if (!st) stopped = st.error();
    return st;
  });
  if (st) return {};
  // Checked before the database error is logged, so an error from the callback is neither logged
  // as a failed read nor given the prefix below.
  if (stopped) return std::unexpected(*stopped);
  log.Error("failed fetching wallet information from the DB", {{"error", st.error().msg}});
  return Fail(st.error(), "failed getting wallet information: ");
}

}  // namespace vorla::wallet
