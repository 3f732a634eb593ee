#include "database/vendors.h"

#include "common/timefmt.h"
#include "database/money.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

constexpr const char* kSelectVendor =
    "SELECT parentvendor, vendorname, contact, vendmode, deposit, vendorlimit,\n"
    "\toverage, percentagefee, addtransfee, tax, transfeedesc, comments,\n"
    "\tlastmod, selfclearbalance, receiptcomment, vendoraddress1, vendoraddress2, vendoraddress3,\n"
    "\tvendorcity, vendorstate, vendorpostal, email, phone, sms1,\n"
    "\tactive, loclat, loclong, external\n"
    "FROM vendors\n"
    "WHERE portal = ? AND\n"
    "\tvendornumber = ?";

constexpr const char* kSelectCreditBalance =
    "SELECT vendorbalance, batchnum, batchclosed\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ?";

constexpr const char* kSelectPrePaidBalance =
    "SELECT vendorbalance, batchnum, batchclosed\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = '*' AND\n"
    "\tvendornumber = ?";

constexpr const char* kSelectPrePaidRow =
    "SELECT uniq\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = '*' AND\n"
    "\tvendornumber = ?";

constexpr const char* kInsertBalance =
    "INSERT INTO vendorbalance (\n"
    "\tportal, login, vendorbalance, batchnum, vendornumber\n"
    ") VALUES (\n"
    "\t?, ?, ?, ?, ?\n"
    ")";

constexpr const char* kSelectCreditBatchNum =
    "SELECT batchnum\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ?";

constexpr const char* kSelectPrePaidBatchNum =
    "SELECT batchnum\n"
    "FROM vendorbalance\n"
    "WHERE portal = ? AND\n"
    "\tlogin = '*' AND\n"
    "\tvendornumber = ?";

// Relative: the balance moves by the amount whatever was read before, and
// the batch columns are left alone.
constexpr const char* kAddToBalance =
    "UPDATE vendorbalance\n"
    "SET vendorbalance = vendorbalance + ?\n"
    "WHERE portal = ? AND\n"
    "\tlogin = ? AND\n"
    "\tvendornumber = ?";

// Column positions of kSelectVendor.
enum VendorCol : size_t {
  cParentVendor, cName, cContact, cVendMode, cDeposit, cLimit, cOverage, cPercentageFee, cAddTransFee, cTax,
  cTransFeeDesc, cComments, cLastMod, cSelfClearBalance, cReceiptComment, cAddress1, cAddress2, cAddress3,
  cCity, cState, cPostal, cEmail, cPhone, cSms1, cActive, cLocLat, cLocLong, cExternal,
};

Result<bool> ReadFlag(const Row& row, size_t col) {
  auto v = row.StrictInt(col);
  if (!v) return std::unexpected(v.error());
  return *v != 0;
}

// scanVendor maps the columns that need no currency; the money columns are
// read once the portal's currency is known.
Status scanVendor(const Row& row, Vendor& v) {
  auto name = row.StrictStr(cName);
  if (!name) return std::unexpected(name.error());
  auto mode = row.StrictStr(cVendMode);
  if (!mode) return std::unexpected(mode.error());
  v.Name = std::move(*name);
  v.VendMode = std::move(*mode);
  for (size_t col : {cDeposit, cLimit, cOverage}) {
    if (auto st = row.StrictStr(col); !st) return std::unexpected(st.error());
  }
  struct Flag {
    size_t col;
    bool* field;
  };
  for (const Flag& f : {Flag{cSelfClearBalance, &v.SelfClearBalance}, Flag{cActive, &v.Active},
                        Flag{cExternal, &v.External}}) {
    auto b = ReadFlag(row, f.col);
    if (!b) return std::unexpected(b.error());
    *f.field = *b;
  }
  v.ParentVendor = row.OptStr(cParentVendor);
  v.Contact = row.OptStr(cContact);
  v.PercetageFee = row.OptFloat(cPercentageFee);
  v.AddTransFee = row.OptFloat(cAddTransFee);
  v.Tax = row.OptFloat(cTax);
  v.TransFeeDesc = row.OptStr(cTransFeeDesc);
  v.Comments = row.OptStr(cComments);
  v.LastMod = row.TimeAt(cLastMod);
  v.ReceiptComment = row.Str(cReceiptComment);
  v.Address1 = row.OptStr(cAddress1);
  v.Address2 = row.OptStr(cAddress2);
  v.Address3 = row.OptStr(cAddress3);
  v.City = row.OptStr(cCity);
  v.State = row.OptStr(cState);
  v.Postal = row.OptStr(cPostal);
  v.Email = row.OptStr(cEmail);
  v.Phone = row.OptStr(cPhone);
  v.SMS1 = row.OptStr(cSms1);
  v.LocLat = row.Str(cLocLat);
  v.LocLong = row.Str(cLocLong);
  return {};
}

// The currency code of the portal; the portal read's error unchanged.
Result<std::string> CurrencyOfPortal(const Context& ctx, Database& db, const std::string& portal) {
  auto p = GetPortal(ctx, db, portal);
  if (!p) return std::unexpected(p.error());
  return p->Currency.MnyTxt;
}

// readBalance reads one balance row of sql; without a row, a zero balance.
Result<VendorBalance> readBalance(const Context& ctx, Database& db, const char* sql, const std::string& portal,
                                  const std::string& key, VendorBalance b, const char* errPrefix) {
  auto code = CurrencyOfPortal(ctx, db, portal);
  if (!code) return std::unexpected(code.error());
  b.Balance = currency::Money(0, *code);
  auto row = db.QueryRow(ctx, sql, portal, key);
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) return b;
    return Fail(row.error(), errPrefix);
  }
  auto bal = StrictMoneyAt(*row, 0, *code);
  if (!bal) return Fail(bal.error(), errPrefix);
  auto batch = row->StrictInt(1);
  if (!batch) return Fail(batch.error(), errPrefix);
  b.Balance = std::move(*bal);
  b.BatchNum = *batch;
  b.BatchClosed = row->TimeAt(2);
  return b;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Vendor& v, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto text = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  auto opt = [&](const char* k, const std::optional<std::string>& s) {
    if (s && !s->empty()) j[k] = *s;
  };
  auto real = [&](const char* k, const std::optional<double>& d) {
    if (d && *d != 0) j[k] = *d;
  };
  auto flag = [&](const char* k, bool b) {
    if (b) j[k] = true;
  };
  text("portal", v.Portal);
  opt("parent_vendor", v.ParentVendor);
  text("number", v.Number);
  text("name", v.Name);
  opt("contact", v.Contact);
  text("vend_mode", v.VendMode);
  j["deposit"] = v.Deposit.ToJSON();
  j["limit"] = v.Limit.ToJSON();
  j["overage"] = v.Overage.ToJSON();
  real("percetage_fee", v.PercetageFee);
  real("add_trans_fee", v.AddTransFee);
  real("tax", v.Tax);
  opt("trans_fee_desc", v.TransFeeDesc);
  opt("comments", v.Comments);
  j["last_mod"] = timefmt::FormatRFC3339(v.LastMod, zone);
  flag("self_clear_balance", v.SelfClearBalance);
  text("receipt_comment", v.ReceiptComment);
  opt("address_1", v.Address1);
  opt("address_2", v.Address2);
  opt("address_3", v.Address3);
  opt("city", v.City);
  opt("state", v.State);
  opt("postal", v.Postal);
  opt("email", v.Email);
  opt("phone", v.Phone);
  opt("sms_1", v.SMS1);
  flag("active", v.Active);
  text("loc_lat", v.LocLat);
  text("loc_long", v.LocLong);
  flag("external", v.External);
  return j;
}

nlohmann::ordered_json LogObject(const Vendor& v) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto opt = [&](const char* k, const auto& o) {
    if (o) j[k] = *o;
  };
  j["portal"] = v.Portal;
  opt("parent vendor", v.ParentVendor);
  j["vendor number"] = v.Number;
  j["vendor name"] = v.Name;
  opt("contact", v.Contact);
  j["vend mode"] = v.VendMode;
  j["deposit"] = v.Deposit.ToJSON();
  j["limit"] = v.Limit.ToJSON();
  j["overage"] = v.Overage.ToJSON();
  opt("percetage fee", v.PercetageFee);
  opt("add trans fee", v.AddTransFee);
  opt("tax", v.Tax);
  opt("trans fee desc", v.TransFeeDesc);
  opt("comments", v.Comments);
  j["lastmod"] = timefmt::FormatRFC3339(v.LastMod, nullptr);
  j["self clear balance"] = v.SelfClearBalance;
  j["receipt comment"] = v.ReceiptComment;
  opt("address1", v.Address1);
  opt("address2", v.Address2);
  opt("address3", v.Address3);
  opt("city", v.City);
  opt("state", v.State);
  opt("postal", v.Postal);
  opt("email", v.Email);
  opt("phone", v.Phone);
  opt("SMS1", v.SMS1);
  j["active"] = v.Active;
  j["latitude"] = v.LocLat;
  j["Longitude"] = v.LocLong;
  j["external"] = v.External;
  return j;
}

nlohmann::ordered_json ToJSON(const VendorBalance& b, const date::time_zone* zone) {
  return {{"portal", b.Portal},
          {"login", b.Login},
          {"balance", b.Balance.ToJSON()},
          {"batch_num", b.BatchNum},
          {"vendor_number", b.VendorNumber},
          {"batch_closed", timefmt::FormatRFC3339(b.BatchClosed, zone)}};
}

nlohmann::ordered_json LogObject(const VendorBalance& b) {
  return {{"portal", b.Portal},
          {"login", b.Login},
          {"balance", b.Balance.ToJSON()},
          {"batch num", b.BatchNum},
          {"vendor number", b.VendorNumber},
          {"batch closed", timefmt::FormatRFC3339(b.BatchClosed, nullptr)}};
}

Result<Vendor> GetVendor(const Context& ctx, Database& db, const std::string& portal, const std::string& number) {
  constexpr const char* kPrefix = "failed to fetch vendor information: ";
  if (number.empty()) return Fail(Error(kNoRows, ErrorKind::NotFound), kPrefix);
  auto row = db.QueryRow(ctx, kSelectVendor, portal, number);
  if (!row) return Fail(row.error(), kPrefix);
  Vendor v;
  v.Portal = portal;
  v.Number = number;
  if (auto st = scanVendor(*row, v); !st) return Fail(st.error(), kPrefix);
  auto code = CurrencyOfPortal(ctx, db, portal);
  if (!code) return std::unexpected(code.error());
  struct MoneyCol {
    size_t col;
    currency::Money* field;
  };
  for (const MoneyCol& m : {MoneyCol{cDeposit, &v.Deposit}, MoneyCol{cLimit, &v.Limit},
                            MoneyCol{cOverage, &v.Overage}}) {
    auto money = StrictMoneyAt(*row, m.col, *code);
    if (!money) return Fail(money.error(), kPrefix);
    *m.field = std::move(*money);
  }
  return v;
}

Result<VendorBalance> GetCreditVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                             const std::string& login, const std::string& vendorNumber) {
  VendorBalance b;
  b.Portal = portal;
  b.Login = login;
  b.VendorNumber = vendorNumber;
  return readBalance(ctx, db, kSelectCreditBalance, portal, login, std::move(b), "failed to get vendor balance: ");
}

Result<VendorBalance> GetPrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                              const std::string& vendorNumber) {
  VendorBalance b;
  b.Portal = portal;
  b.Login.assign(1, '*');  // the group's shared row
  b.VendorNumber = vendorNumber;
  return readBalance(ctx, db, kSelectPrePaidBalance, portal, vendorNumber, std::move(b),
                     "failed to get prepaid vendor balance: ");
}

Result<bool> HasPrePaidVendorBalance(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& vendorNumber) {
  auto existing = db.Query(ctx, kSelectPrePaidRow, portal, vendorNumber);
  if (!existing) return std::unexpected(existing.error());
  return !existing->empty();
}

Status InsertVendorBalance(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                           const std::string& vendorNumber) {
  auto r = db.Exec(ctx, kInsertBalance, portal, login, "0.00", int64_t{0}, vendorNumber);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {

Result<int64_t> readBatchNum(const Result<Rows>& rows) {
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return int64_t{0};
  return rows->rows.front().StrictInt(0);
}

}  // namespace

Result<int64_t> GetCreditBatchNum(const Context& ctx, Database& db, const std::string& portal,
                                  const std::string& login) {
  return readBatchNum(db.Query(ctx, kSelectCreditBatchNum, portal, login));
}

Result<int64_t> GetPrePaidBatchNum(const Context& ctx, Database& db, const std::string& portal,
                                   const std::string& vendorNumber) {
  return readBatchNum(db.Query(ctx, kSelectPrePaidBatchNum, portal, vendorNumber));
}

Status AddToVendorBalance(const Context& ctx, Database& db, const std::string& portal, const std::string& login,
                          const std::string& vendorNumber, const std::string& delta) {
  return RequireMatch(db.Exec(ctx, kAddToBalance, delta, portal, login, vendorNumber));
}

}  // namespace vorla::database
