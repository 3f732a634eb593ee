#include "database/wallets.h"

#include <chrono>

#include "common/timefmt.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

constexpr const char* kSelectUnitWallet =
    "SELECT uniq, portal, account, units, balance, lastmod FROM unitwallet "
    "WHERE portal = ? AND account = ? AND units = ? LIMIT 1";
constexpr const char* kInsertUnitWallet =
    "INSERT INTO unitwallet (portal, account, units, balance, lastmod) VALUES (?, ?, ?, ?, ?)";

constexpr const char* kSelectCurrencyWallet =
    "SELECT portal, wallet, balance, lastmod FROM wallet WHERE portal = ? AND wallet = ? LIMIT 1";
constexpr const char* kInsertCurrencyWallet =
    "INSERT INTO wallet (portal, wallet, balance, lastMod) VALUES (?, ?, ?, ?)";

Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A balance column in major units as Money: exact when the column is DECIMAL.
currency::Money MoneyOf(const Row& row, size_t i, const std::string& code) {
  const auto& raw = row.Raw(i);
  if (!raw) return currency::Money(0, code);
  if (auto m = currency::FromDecimalString(code, *raw)) return *m;
  return currency::NewCurrency(code, row.Float(i));
}

// An optional time as it is written: the zero time as NULL.
std::optional<Time> Stored(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

}  // namespace

nlohmann::ordered_json LogObject(const UnitWallet& w) {
  return {{"uniq", w.Uniq}, {"portal", w.Portal}, {"account", w.Account}, {"balance", w.Balance}, {"units", w.Units}};
}

nlohmann::ordered_json LogObject(const Wallet& w, const date::time_zone* zone) {
  return {{"portal", w.Portal},
          {"wallet", w.Wallet},
          {"balance", w.Balance ? w.Balance->Display() : std::string()},
          {"last mod", timefmt::FormatRFC3339(w.LastMod, zone)}};
}

Result<UnitWallet> GetUnitWalletOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer,
                                           const std::string& units) {
  auto row = db.QueryRow(ctx, kSelectUnitWallet, customer.Portal, customer.Account, units);
  if (!row) {
    if (row.error().kind != ErrorKind::NotFound) return std::unexpected(row.error());
    UnitWallet w;
    w.Portal = customer.Portal;
    w.Account = customer.Account;
    w.Units = units;
    w.LastMod = Now();
    if (auto st = CreateNewUnitWallet(ctx, db, w); !st)
      return Fail(st.error(), "failed to create new unit wallet record: ");
    return w;
  }
  UnitWallet w;
  w.Uniq = row->Int(0);
  w.Portal = row->Str(1);
  w.Account = row->Str(2);
  w.Units = row->Str(3);
  w.Balance = row->Float(4);
  w.LastMod = row->TimeAt(5);
  return w;
}

Status CreateNewUnitWallet(const Context& ctx, Database& db, UnitWallet& w) {
  auto r = db.Exec(ctx, kInsertUnitWallet, w.Portal, w.Account, w.Units, w.Balance, Stored(w.LastMod));
  if (!r) return std::unexpected(r.error());
  w.Uniq = static_cast<int64_t>(r->lastInsertId);
  return {};
}

Result<Wallet> GetCurrencyWalletOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer) {
  auto portal = GetPortal(ctx, db, customer.Portal);
  if (!portal) return std::unexpected(portal.error());
  const std::string& code = portal->Currency.MnyTxt;

  auto row = db.QueryRow(ctx, kSelectCurrencyWallet, customer.Portal, customer.Account);
  if (!row) {
    if (row.error().kind != ErrorKind::NotFound) return std::unexpected(row.error());
    Wallet w;
    w.Portal = customer.Portal;
    w.Wallet = customer.Account;
    w.LastMod = Now();
    if (auto st = CreateNewCurrencyWallet(ctx, db, w); !st) return std::unexpected(st.error());
    w.Balance = currency::Money(0, code);
    return w;
  }
  Wallet w;
  w.Portal = row->Str(0);
  w.Wallet = row->Str(1);
  w.Balance = MoneyOf(*row, 2, code);
  w.LastMod = row->TimeAt(3);
  return w;
}

Status CreateNewCurrencyWallet(const Context& ctx, Database& db, const Wallet& w) {
  std::string balance = w.Balance ? w.Balance->ToDecimalString() : "0";
  return RunQuery(ctx, db, kInsertCurrencyWallet, w.Portal, w.Wallet, balance, Stored(w.LastMod));
}

namespace {
constexpr const char* kDailyUnitUse =
    "SELECT SUM(amount)\nFROM unitwalltrans\nWHERE account = ? AND\n\ttype = 'USE' AND\n\tunits = ? AND\n\t"
    "created >= DATE_SUB(NOW(), INTERVAL ? DAY)\nGROUP BY DAY(created)";
}  // namespace

Result<std::vector<double>> DailyUnitUse(const Context& ctx, Database& db, const std::string& account,
                                         const std::string& units, int64_t days) {
  auto rows = db.Query(ctx, kDailyUnitUse, account, units, days);
  if (!rows) return std::unexpected(rows.error());
  std::vector<double> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) out.push_back(row.Float(0));
  return out;
}

}  // namespace vorla::database
