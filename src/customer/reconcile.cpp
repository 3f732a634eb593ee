/*
 * Works out how far a meter's reported balance is from the customer's unit wallet and sends the
 * difference to the meter. StartReconcile claims the serial numbers in a process-wide register and
 * hands the list to a background task. There ReconcileBalance settles each entry's meter, portal
 * and account, and processBalance does the sums and sends the command. Claims are taken before the
 * task starts and given back when it ends, with one mutex guarding both them and the task count.
 * Decoding of reported balances and reading of wallet movements stand beside this.
 */
#include "customer/reconcile.h"

#include <cmath>
#include <limits>
#include <mutex>
#include <set>

#include "clog/clog.h"
#include "common/jsonbody.h"
#include "common/jsonparse.h"
#include "common/strings.h"
#include "common/tasks.h"
#include "database/arrearspay.h"
#include "database/customers.h"
#include "database/meters.h"
#include "meter/ami.h"
#include "meter/coms.h"
#include "systemusers/tenancy.h"

namespace vorla::customer {

namespace jb = jsonbody;

// An empty portal or account is left out of the object, while the other three keys are written
// even when empty or zero.
nlohmann::ordered_json ToJSON(const UnitBalance& b) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!b.Portal.empty()) j["portal"] = b.Portal;
  if (!b.Account.empty()) j["account"] = b.Account;
  j["serial_number"] = b.SerialNumber;
  j["balance"] = b.Balance;
  j["units"] = b.Units;
  return j;
}

nlohmann::ordered_json LogObject(const UnitBalance& b) {
  // Every inner pair starts with a string, so nlohmann builds an object from these braces and not
  // an array.
  return {{"portal", b.Portal}, {"account", b.Account}, {"serial_number", b.SerialNumber}, {"balance", b.Balance}};
}

nlohmann::ordered_json LogObject(const UnitBalances& bs) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& b : bs) j.push_back(LogObject(b));
  return j;
}

// The result is positive when a holds more than b. For 12.3456 and 10 the difference 2.3456 is
// scaled to 2345.6, rounded to 2346 and returned as 2.346.
float Compare(const UnitBalance& a, const UnitBalance& b) {
  const float diff = a.Balance - b.Balance;
  return static_cast<float>(std::round(static_cast<double>(diff) * 1000) / 1000);
}

Result<UnitBalances> DecodeUnitBalances(const std::string& body) {
  JSONOptions opts;
  // The filter has to ignore case too, or a key such as "Balance" would be dropped before the
  // field readers below could match it.
  opts.keep = [](std::string_view key) {
    for (std::string_view k : {"portal", "account", "serial_number", "balance", "units"})
      if (EqualFold(k, key)) return true;
    return false;
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  const nlohmann::json& j = *parsed;
  UnitBalances out;
  if (j.is_null()) return out;
  if (!j.is_array()) return Fail(std::string("cannot read JSON ") + j.type_name() + " as an array", ErrorKind::InvalidInput);
  for (const auto& el : j) {
    UnitBalance b;
    // A null element is not refused: it stays in the list as a default entry with an empty serial
    // number and balance 0.
    if (!el.is_null()) {
      if (!el.is_object())
        return Fail(std::string("cannot read JSON ") + el.type_name() + " as an object", ErrorKind::InvalidInput);
      for (const char* key : {"portal", "account", "serial_number", "units"}) {
        // SerialNumber is the fallback of this chain, so a key added to the loop needs its own
        // branch or it would overwrite the serial number.
        std::string& field = std::string_view(key) == "portal"    ? b.Portal
                             : std::string_view(key) == "account" ? b.Account
                             : std::string_view(key) == "units"   ? b.Units
                                                                  : b.SerialNumber;
        if (auto st = jb::Text(el, key, field); !st) return Fail(st.error());
      }
      double balance = 0;
      if (auto st = jb::Float(el, "balance", balance); !st) return Fail(st.error());
      // The range is tested before the cast because converting a double beyond float's range is
      // undefined. A balance of 1e39 is refused here, as float ends near 3.4e38.
      if (std::abs(balance) > std::numeric_limits<float>::max())
        return Fail("balance out of range", ErrorKind::InvalidInput);
      b.Balance = static_cast<float>(balance);
    }
    out.push_back(std::move(b));
  }
  return out;
}

Result<database::UnitWalletTransList> GetUnitsTransTable(const Context& ctx, database::Database& db,
                                                         const std::string& portal, const std::string& account,
                                                         uint64_t limit) {
  auto log = clog::Get(&ctx);
  auto c = database::GetCustomer(ctx, db, portal, account);
  if (!c) {
    log.Error("failed fetching customer information",
              {{"portal", portal}, {"account", account}, {"error", c.error().msg}});
    return Fail(c.error(), "failed to get customer: ");
  }
  // The movements are read by the portal and account of the customer found, since the account
  // argument may have been a contract number.
  return database::GetUnitWalletTransOfCustomer(ctx, db, database::CustomerRef{c->Portal, c->Account}, limit);
}

namespace {

// The meters being reconciled and the number of tasks running.
struct InFlight {
  // Guards both meters and tasks, which change together.
  std::mutex mu;
  std::set<std::string> meters;
  int tasks = 0;
};

InFlight& inFlight() {
  static auto* f = new InFlight;  // never destroyed: tasks may end while the process exits
  return *f;
}

// Undoes one successful claim, so it must run exactly once per claim and with the same set. A
// second call would lower the task count too far and let more than kMaxReconcileTasks run.
void release(const std::set<std::string>& serials) {
  auto& f = inFlight();
  std::lock_guard lk(f.mu);
  for (const auto& s : serials) f.meters.erase(s);
  --f.tasks;
}

// Expects an entry with portal and account filled in and the portal already matched to the meter.
// With 50 units in the wallet, 12.5 unbilled and 30 reported by the meter, ours is 37.5 and the
// delta sent is 7.5.
void processBalance(const Context& ctx, database::Database& db, const UnitBalance& entry,
                    const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  log.Debug("currently processing record", {{"unit_balance", LogObject(entry)}});
  auto c = database::GetCustomer(ctx, db, entry.Portal, entry.Account);
  if (!c) {
    log.Error("failed to lookup customer account", {{"error", c.error().msg}});
    return;
  }
  // The meter is compared with the customer as read and not with the entry, whose account may be a
  // contract number.
  if (c->Portal != meter.Portal || c->Account != meter.Account) {
    log.Error("meter does not belong to the given account",
              {{"unit_balance", LogObject(entry)}, {"account", c->Account}});
    return;
  }
  const database::CustomerRef ref{c->Portal, c->Account};
  auto first = database::GetMeterOfCustomer(ctx, db, ref);
  if (!first) {
    log.Error("falide to lookup meter of customer", {{"error", first.error().msg}});
    return;
  }
  // The wallet is picked by the units of the meter found for the customer; entry.Units plays no
  // part.
  auto wallet = database::GetUnitWalletOfCustomer(ctx, db, ref, first->Units);
  if (!wallet) {
    log.Error("failed to lookup account unit wallet details", {{"error", wallet.error().msg}});
    return;
  }
  double usage = 0;
  if (auto u = database::UnbilledUsage(ctx, db, entry.SerialNumber, wallet->Account); u) {
    usage = *u;
  } else {
    log.Error("failed to fetch any unbilled usage on meter", {{"meter", entry.SerialNumber}, {"error", u.error().msg}});
  }
  UnitBalance ours;
  ours.Portal = wallet->Portal;
  ours.Account = wallet->Account;
  ours.SerialNumber = entry.SerialNumber;
  ours.Balance = static_cast<float>(std::round((wallet->Balance - usage) * 1000) / 1000);
  const float delta = Compare(ours, entry);
  log.Debug("meter has a delta from account balance",
            {{"vorla", LogObject(ours)}, {"meter", LogObject(entry)}, {"delta", delta}});
  // Comparing a float with exactly 0 works because Compare has rounded: a difference below half a
  // thousandth has already become 0.
  if (delta == 0) return;
  meter::Req req;
  req.Portal = wallet->Portal;
  req.Action = std::string(meter::kAddUnits);
  req.SerialNumbers = {entry.SerialNumber};
  req.Units = delta;
  meter::SendUnits(ctx, db, "system", req);
}

}  // namespace

void ReconcileBalance(const Context& ctx, database::Database& db, const UnitBalances& list, const std::stop_token& st) {
  auto log = clog::Get(&ctx);
  log.Info("comparing unit wallet balances for the following account/meters", {{"unit_balances", LogObject(list)}});
  // Each entry is a copy because its portal and account may be filled in below while the list is
  // const.
  for (UnitBalance entry : list) {
    // A stop is noticed only between entries, so an entry already begun is carried through.
    if (st.stop_requested()) {
      log.Warn("unit wallet reconciliation stopped", {{"unit_balance", LogObject(entry)}});
      return;
    }
    auto m = database::GetMeter(ctx, db, entry.SerialNumber, "");
    // The check needs the meter's own portal and so follows the read. Replacing m with an error
    // sends the refusal through the same branch as a failed look-up.
    if (m && !systemusers::CanActInPortal(ctx, m->Portal)) {
      // Another tenant's meter is taken as no meter at all.
      m = Fail("no meter found with serial number: " + entry.SerialNumber + " or ID: ", ErrorKind::NotFound);
    }
    if (!m) {
      log.Error("failed looking up meter information", {{"meter", entry.SerialNumber}, {"error", m.error().msg}});
      continue;
    }
    if (m->Com != meter::kComMLPP) {
      log.Warn("meter com-type does not support meter level pre-paid, skipping", {{"meter", database::LogObject(*m)}});
      continue;
    }
    // One missing value is enough to replace both, so the pair always comes from a single source.
    if (entry.Portal.empty() || entry.Account.empty()) {
      auto links = database::GetAccountLocIDFromMeter(ctx, db, entry.SerialNumber);
      if (links.Err) {
        log.Error("failed lookup up information on meter for unit wallet comparison",
                  {{"account_balance", LogObject(entry)}});
        continue;
      }
      entry.Portal = links.Portal;
      entry.Account = links.Account;
    }
    // This follows the fill-in so that it covers both sources. It also ties the entry to a portal
    // already checked for the user, which processBalance relies on when it reads the customer
    // without a check of its own.
    if (entry.Portal != m->Portal) {
      log.Error("meter does not belong to the given portal", {{"unit_balance", LogObject(entry)}});
      continue;
    }
    processBalance(ctx, db, entry, *m);
  }
}

ReconcileOutcome StartReconcile(const Context& ctx, std::shared_ptr<database::Database> pool, UnitBalances list) {
  // The set folds duplicates, so a list naming one meter twice claims it once and does not block
  // itself.
  std::set<std::string> serials;
  for (const auto& b : list) serials.insert(b.SerialNumber);
  {
    // Test and claim share one lock, otherwise two callers could both find a meter free. All
    // refusals come before the insert, so they leave nothing to undo. The block ends before
    // release() can be called below, which locks the same mutex.
    auto& f = inFlight();
    std::lock_guard lk(f.mu);
    for (const auto& s : serials)
      if (f.meters.contains(s)) return {ReconcileStart::MeterBusy, s};
    if (f.tasks >= kMaxReconcileTasks) return {ReconcileStart::TooMany, ""};
    f.meters.insert(serials.begin(), serials.end());
    ++f.tasks;
  }
  // The task keeps the correlation ID, the configuration and the user, not
  // the request's end.
  const bool started = tasks::Go([taskCtx = ctx.Detached(), pool = std::move(pool), list = std::move(list),
                                  serials](std::stop_token st) {
    // Declared ahead of the try block so the claims go on every way out, after a caught exception
    // has been logged. It refers to the closure's own copy of serials, which outlives the body.
    struct Release {
      const std::set<std::string>& s;
      ~Release() { release(s); }
    } done{serials};
    try {
      ReconcileBalance(taskCtx, *pool, list, st);
    } catch (const std::exception& e) {
      clog::Get(&taskCtx).Error("unit wallet reconciliation failed", {{"error", e.what()}});
    }
  });
  // The task body never ran, so its guard did not either, and the claims are given back here from
  // the local set.
  if (!started) {
    release(serials);
    return {ReconcileStart::Stopping, ""};
  }
  return {};
}

}  // namespace vorla::customer
