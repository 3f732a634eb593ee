#include "database/transactions.h"

#include <date/tz.h>

#include "database/portals.h"

namespace vorla::database {

namespace {

// Every column but uniq, in the order the record is read.
constexpr const char* kSelectTransaction =
    "SELECT portal, login, account, locid, serialnumber, created, type, ccnum, authcode, cctrans, "
    "`transaction`, payinfo, source, status, substatus, ststoken, tariff, subtariff, paid, currency, "
    "amount, fixed, charges, services, kvademandcharge, fuel, vat, wh, cfw, cfng, other, "
    "bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, bt4wh, bt4amt, bt5wh, bt5amt, "
    "bt6wh, bt6amt, bt7wh, bt7amt, bt8wh, bt8amt, bt9wh, bt9amt, bt10wh, bt10amt, "
    "mgmtfee, mgmtfeetax, description, batchnum, vendoraddtransfee, lastmod, vendortrans, vendornumber, "
    "wallet, checknum, checkname, bankname, levy, levy2, levy3, govnum, gnt, tid, units, arrears "
    "FROM transactions WHERE uniq = ?";

constexpr const char* kSelectLastWithToken =
    "SELECT uniq FROM transactions WHERE account = ? AND serialnumber = ? AND ststoken != '' "
    "ORDER BY created DESC, uniq DESC LIMIT 1";

// A money column: exact decimal text when the column is DECIMAL, the
// rounded double otherwise; NULL is zero.
Money MoneyAt(const Row& row, size_t i, const std::string& code) {
  const auto& raw = row.Raw(i);
  if (!raw) return Money(0, code);
  if (auto m = currency::FromDecimalString(code, *raw)) return *m;
  return currency::NewCurrency(code, row.Float(i));
}

// The time a NULL created or lastmod reads as: one second past the epoch on
// the database's clock.
Time NullTime(const date::time_zone* zone) {
  auto local = date::local_days{date::year{1970} / 1 / 1} + std::chrono::seconds{1};
  if (!zone) return Time{local.time_since_epoch()};
  return zone->to_sys(local, date::choose::earliest);
}

// Reads the columns of kSelectTransaction in order, failing on a NULL where
// the record needs a value.
class Cursor {
 public:
  explicit Cursor(const Row& row) : row_(row) {}
  size_t Next() { return i_++; }
  Result<std::string> Strict() { return row_.StrictStr(Next()); }
  std::string Text() { return row_.Str(Next()); }
  Result<int64_t> StrictInt() { return row_.StrictInt(Next()); }

 private:
  const Row& row_;
  size_t i_ = 0;
};

Result<Transaction> Scan(const Row& row, const date::time_zone* zone, std::vector<size_t>& money) {
  Transaction t;
  Cursor c(row);
  auto req = [&](std::string& out) -> Status {
    auto v = c.Strict();
    if (!v) return std::unexpected(v.error());
    out = std::move(*v);
    return {};
  };
  auto time = [&](Time& out) {
    auto v = row.OptTime(c.Next());
    out = v ? *v : NullTime(zone);
  };
  auto mny = [&]() { money.push_back(c.Next()); };

  if (auto s = req(t.Portal); !s) return std::unexpected(s.error());
  if (auto s = req(t.Login); !s) return std::unexpected(s.error());
  if (auto s = req(t.Account); !s) return std::unexpected(s.error());
  if (auto s = req(t.LocID); !s) return std::unexpected(s.error());
  if (auto s = req(t.SerialNumber); !s) return std::unexpected(s.error());
  time(t.Created);
  if (auto s = req(t.Type); !s) return std::unexpected(s.error());
  t.CreditCard.CCNum = c.Text();
  if (auto s = req(t.CreditCard.AuthCode); !s) return std::unexpected(s.error());
  t.CreditCard.CCTrans = c.Text();
  if (auto s = req(t.Transaction); !s) return std::unexpected(s.error());
  t.PayInfo = c.Text();
  if (auto s = req(t.Source); !s) return std::unexpected(s.error());
  if (auto s = req(t.Status); !s) return std::unexpected(s.error());
  if (auto s = req(t.SubStatus); !s) return std::unexpected(s.error());
  t.STSToken = c.Text();
  if (auto s = req(t.Tariff); !s) return std::unexpected(s.error());
  if (auto s = req(t.SubTariff); !s) return std::unexpected(s.error());
  mny();  // paid
  if (auto s = req(t.Currency); !s) return std::unexpected(s.error());
  for (int k = 0; k < 7; ++k) mny();  // amount .. vat
  auto wh = c.StrictInt();
  if (!wh) return std::unexpected(wh.error());
  t.Wh = *wh;
  for (int k = 0; k < 3; ++k) mny();  // cfw, cfng, other
  for (auto& bt : t.BTs) {
    bt.Wh = row.Int(c.Next());
    mny();
  }
  mny();  // mgmtfee
  mny();  // mgmtfeetax
  t.Description = c.Text();
  t.BatchNum = row.Int(c.Next());
  mny();  // vendoraddtransfee
  time(t.LastMod);
  auto vt = c.StrictInt();
  if (!vt) return std::unexpected(vt.error());
  t.VendorTrans = static_cast<int16_t>(*vt);
  if (auto s = req(t.VendorNumber); !s) return std::unexpected(s.error());
  mny();  // wallet
  t.Check.CheckNum = row.Int(c.Next());
  t.Check.CheckName = c.Text();
  t.Check.BankName = c.Text();
  for (int k = 0; k < 3; ++k) mny();  // levy, levy2, levy3
  t.GovNum = c.Text();
  t.Gnt = c.Text();
  t.TID = c.Text();
  if (auto s = req(t.Units); !s) return std::unexpected(s.error());
  mny();  // arrears
  return t;
}

}  // namespace

Result<Transaction> GetTransaction(const Context& ctx, Database& db, int64_t id) {
  auto row = db.QueryRow(ctx, kSelectTransaction, id);
  if (!row) return Fail(row.error(), "failed to get transaction details: ");
  std::vector<size_t> money;
  auto t = Scan(*row, db.Zone(), money);
  if (!t) return Fail(t.error(), "failed to get transaction details: ");
  t->Uniq = id;

  auto portal = GetPortal(ctx, db, t->Portal);
  if (!portal) return std::unexpected(portal.error());
  std::string code = portal->Currency.MnyTxt.empty() ? "USD" : portal->Currency.MnyTxt;

  // The money columns in the order Scan met them.
  Money* targets[] = {&t->Paid,     &t->Amount,  &t->Fixed,           &t->Charges,          &t->Services,
                      &t->KVADemandCharge, &t->Fuel, &t->VAT,          &t->Cfw,              &t->Cfng,
                      &t->Other,    &t->BTs[0].Amt, &t->BTs[1].Amt, &t->BTs[2].Amt,       &t->BTs[3].Amt,
                      &t->BTs[4].Amt, &t->BTs[5].Amt, &t->BTs[6].Amt, &t->BTs[7].Amt,     &t->BTs[8].Amt,
                      &t->BTs[9].Amt, &t->MgmtFee, &t->MgmtFeeTax,   &t->VendorAddTransFee, &t->Wallet,
                      &t->Levy[0].Amt, &t->Levy[1].Amt, &t->Levy[2].Amt, &t->Arrears};
  static_assert(std::size(targets) == 29);
  for (size_t k = 0; k < money.size() && k < std::size(targets); ++k) *targets[k] = MoneyAt(*row, money[k], code);
  return t;
}

Result<Transaction> GetLastTransactionWithToken(const Context& ctx, Database& db, const std::string& account,
                                                const std::string& serialNumber) {
  auto row = db.QueryRow(ctx, kSelectLastWithToken, account, serialNumber);
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound)
      return Fail("no previous transaction with STS token for account and meter", ErrorKind::NotFound);
    return Fail(row.error(), "failed to lookup transaction information for account and meter: ");
  }
  return GetTransaction(ctx, db, row->Int(0));
}

namespace {
constexpr const char* kAvgServices =
    "SELECT AVG(services)\nFROM transactions\nWHERE account = ? AND\n\tportal = ? AND\n\tservices > 0 AND\n\t"
    "created > DATE_SUB(NOW(), INTERVAL ? DAY)";
}  // namespace

Result<double> AverageServices(const Context& ctx, Database& db, const std::string& portal,
                               const std::string& account, int64_t days) {
  auto row = db.QueryRow(ctx, kAvgServices, account, portal, days);
  if (row) return row->Float(0);  // no transactions: NULL, which is 0
  if (row.error().kind == ErrorKind::NotFound) return 0.0;
  return std::unexpected(row.error());
}

namespace {
constexpr const char* kInsertTokenTransaction =
    "INSERT INTO transactions (portal, account, type, status, substatus, amount, cctrans, authcode, payinfo, "
    "description, created, wh, source, arrears, charges, services, ststoken, paid, currency, serialnumber, "
    "login, locid) VALUES (?, ?, ?, 'APPROVED', ?, 0, 0, 0, '', '', ?, ?, 'web', 0, 0, 0, ?, 0, 'FREE', ?, ?, ?)";
}  // namespace

Status InsertTokenTransaction(const Context& ctx, Database& db, const TokenTransaction& t) {
  auto r = db.Exec(ctx, kInsertTokenTransaction, t.Portal, t.Account, t.Type, t.SubStatus, t.Created, t.WH,
                   t.STSToken, t.SerialNumber, t.Login, t.LocID);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorla::database
