/*
 * Builds the receipt of one stored transaction from database reads and renders it as JSON text, as
 * a JSON tree and as a log form. GetTransactionReceipt reads the records, then parseTransInfo and,
 * when arrears were paid, getArrearsDetails turn them into display text inside a Receipt. There is
 * a single writer, appendReceipt, which nests Members objects over one string; ToJSON and
 * LogObject parse that text back, so the forms cannot drift apart. Order matters in the building:
 * the tariff lists must exist before parseTransTariff fills them, and the arrears details replace
 * what parseTransInfo wrote.
 */
#include "transaction/receipt.h"

#include <charconv>
#include <cmath>
#include <cstdio>

#include <date/tz.h>

#include "clog/clog.h"
#include "common/jsontext.h"
#include "common/timefmt.h"
#include "database/arrears.h"
#include "database/customers.h"
#include "database/meters.h"
#include "database/portals.h"
#include "database/receipts.h"
#include "database/tariffs.h"
#include "database/transactions.h"
#include "systemusers/tenancy.h"

namespace vorla::transaction {

namespace {

using currency::Money;
using database::Transaction;
using Json = nlohmann::ordered_json;

// The reply's text, written straight from the records with the envelope's
// writer rules: the same members, order and bytes as ToJSON's tree encoded.
class Members {
 public:
  // The braces follow the object's lifetime, so C++ scope sets the JSON nesting: an inner Members
  // has to be destroyed before the outer one writes its next key. Copying is deleted because a
  // copy would write a second closing brace.
  explicit Members(std::string& out) : out_(out) { out_ += '{'; }
  ~Members() { out_ += '}'; }
  Members(const Members&) = delete;
  Members& operator=(const Members&) = delete;

  // Key starts a member whose value the caller writes.
  std::string& Key(std::string_view k) {
    // The comma depends on keys really written, not on calls made: Text, Integer and Real come
    // here only once they have a value, so a member left out leaves no stray comma.
    if (!first_) out_ += ',';
    first_ = false;
    out_ += '"';
    // The key goes out unescaped, so it must be plain text like the literals passed in here.
    out_ += k;
    out_ += "\":";
    return out_;
  }
  void Text(std::string_view k, const std::string& v) {
    if (!v.empty()) json::AppendString(Key(k), v);
  }
  void Integer(std::string_view k, int64_t v) {
    if (v == 0) return;
    // The longest int64_t, the lowest negative one, takes 20 characters, so to_chars cannot run
    // out of room and its error code needs no check.
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    Key(k).append(buf, res.ptr);
  }
  void Real(std::string_view k, double v) {
    // Negative zero compares equal to 0 and is left out as well.
    if (v != 0) json::AppendReal(Key(k), v);
  }

 private:
  // Nested objects append to this same string, so it must outlive them and nothing else may write
  // to it between a Key and its value.
  std::string& out_;
  bool first_ = true;
};

// An empty list still comes out as [], and a block whose fields are all empty or zero as {}.
void appendBlocks(std::string& out, const std::vector<TariffBlock>& bs) {
  out += '[';
  for (size_t i = 0; i < bs.size(); ++i) {
    if (i) out += ',';
    // Destroyed at the end of each pass, which closes the object before the next comma is written.
    Members b(out);
    b.Text("service", bs[i].Service);
    b.Text("desc", bs[i].Desc);
    b.Text("amt", bs[i].Amt);
    b.Real("rate", bs[i].Rate);
    b.Real("units", bs[i].Units);
  }
  out += ']';
}

// Members come out in the order of the calls, so moving a line changes the bytes of the reply.
// withToken false keeps the token from being written at all, instead of removing it later.
void appendTrans(std::string& out, const ReceiptTrans& t, const date::time_zone* zone, bool withToken) {
  Members j(out);
  j.Integer("id", t.ID);
  j.Text("login", t.Login);
  json::AppendString(j.Key("created"), timefmt::FormatRFC3339(t.Created, zone));
  j.Text("type", t.Type);
  {
    // The bare braces end cc before j writes its next key; without them sub_status would land
    // inside the card object. The blocks further down do the same.
    Members cc(j.Key("cc"));
    cc.Text("num", t.CCNum);
    cc.Text("auth_code", t.AuthCode);
    cc.Text("trans", t.CCTrans);
  }
  j.Text("sub_status", t.SubStatus);
  j.Real("units", t.Units);
  {
    Members tariff(j.Key("tariff"));
    tariff.Text("name", t.Tariff.Name);
    // An unset list leaves the key out, while a set but empty one writes []. The first happens
    // when parseTransInfo stopped early, the second when no tier had an amount.
    if (t.Tariff.Blocks) appendBlocks(tariff.Key("blocks"), *t.Tariff.Blocks);
    if (t.Tariff.Levy) appendBlocks(tariff.Key("levy"), *t.Tariff.Levy);
    tariff.Text("fixed", t.Tariff.Fixed);
    tariff.Text("kva_demand_charge", t.Tariff.KVADemandCharge);
  }
  j.Text("charges", t.Charges);
  j.Text("services", t.Services);
  {
    Members arrears(j.Key("arrears"));
    arrears.Text("total_paid", t.Arrears.TotalPaid);
    arrears.Text("total_bal", t.Arrears.TotalBal);
    // Unlike the tariff lists, an empty arrears list leaves its key out.
    if (!t.Arrears.Arrear.empty()) {
      std::string& list = arrears.Key("arrear");
      list += '[';
      for (size_t i = 0; i < t.Arrears.Arrear.size(); ++i) {
        if (i) list += ',';
        const ArrearDetail& a = t.Arrears.Arrear[i];
        Members d(list);
        d.Integer("id", a.ID);
        d.Text("original_bal", a.OriginalBal);
        d.Text("paid", a.Paid);
        d.Text("current_bal", a.CurrentBal);
      }
      list += ']';
    }
  }
  j.Text("other", t.Other);
  j.Text("fuel", t.Fuel);
  {
    Members vat(j.Key("vat"));
    vat.Text("abbr", t.VATAbbr);
    vat.Text("total", t.VATTotal);
    vat.Text("rate", t.VATRate);
  }
  j.Text("cfw", t.Cfw);
  j.Text("cfng", t.Cfng);
  {
    Members fees(j.Key("fees"));
    fees.Text("vendor_trans_fee", t.VendorTransFee);
    fees.Text("mgmt_fee", t.MgmtFee);
    fees.Text("mgmt_fee_tax", t.MgmtFeeTax);
  }
  j.Text("sub_total", t.SubTotal);
  j.Text("total", t.Total);
  j.Text("currency", t.Currency);
  if (withToken && !t.Token.empty()) {
    std::string& list = j.Key("token");
    list += '[';
    for (size_t i = 0; i < t.Token.size(); ++i) {
      if (i) list += ',';
      json::AppendString(list, t.Token[i]);
    }
    list += ']';
  }
  j.Text("gov_num", t.GovNum);
}

// The transaction's time as the rate plans are looked up by.
std::string DBTimeText(database::Time t, const date::time_zone* zone) {
  if (!zone) zone = date::locate_zone("UTC");
  // The text carries no zone offset, so it only means something together with the zone used, here
  // the database's.
  return date::format("%F %T", date::make_zoned(zone, t));
}

// The first plan of tier name; "B1" falls back to "1" and "L1" to "L".
const database::RatePlan* planForBlock(const database::RatePlans& plans, const std::string& name) {
  // The exact name is tried over the whole list before the fallback, so a "B1" plan late in the
  // list wins over an earlier "1". The pointer returned points into plans and is null when neither
  // name is there.
  for (const auto& p : plans)
    if (p.Tier == name) return &p;
  const char* fallback = name == "B1" ? "1" : name == "L1" ? "L" : nullptr;
  if (fallback)
    for (const auto& p : plans)
      if (p.Tier == fallback) return &p;
  return nullptr;
}

// Without a matching plan the block has no service or description and rate 0. The writer drops
// those members, and the amount the caller adds is still shown.
TariffBlock lookupBlock(const database::RatePlans& plans, const std::string& name) {
  TariffBlock b;
  if (const auto* p = planForBlock(plans, name)) {
    b.Service = p->Service;
    b.Desc = p->RatePlanDesc;
    b.Rate = p->Rate;
  }
  return b;
}

// Blocks and Levy must already hold a list, since they are dereferenced here without a check.
void parseTransTariff(const Transaction& t, const database::RatePlans& plans, ReceiptTrans& out) {
  out.Tariff.Name = t.Tariff;
  out.Tariff.Fixed = t.Fixed.Display();
  out.Tariff.KVADemandCharge = t.KVADemandCharge.Display();
  for (size_t i = 0; i < t.BTs.size(); ++i) {
    const auto& bt = t.BTs[i];
    // Tiers are numbered by position, not by how many were kept: amounts in slots 0 and 2 alone
    // give "B1" and "B3". A tier without an amount is skipped even if it has units.
    if (bt.Amt.IsZero()) continue;
    TariffBlock b = lookupBlock(plans, "B" + std::to_string(i + 1));
    b.Amt = bt.Amt.Display();
    // Watt-hours to kWh: 1500 becomes 1.5.
    b.Units = roundFloat(static_cast<double>(bt.Wh) / 1000.0, 4);
    out.Tariff.Blocks->push_back(std::move(b));
  }
  for (size_t i = 0; i < t.Levy.size(); ++i) {
    if (t.Levy[i].Amt.IsZero()) continue;
    TariffBlock b = lookupBlock(plans, "L" + std::to_string(i + 1));
    b.Amt = t.Levy[i].Amt.Display();
    out.Tariff.Levy->push_back(std::move(b));
  }
}

// The transaction block; left empty when the portal cannot be read or the
// services and VAT are of different currencies.
void parseTransInfo(const Context& ctx, database::Database& db, const Transaction& t,
                    const database::RatePlans& plans, ReceiptTrans& out) {
  // Both checks stand before the first assignment, so the block is filled completely or not at
  // all. The caller is not told, and the receipt is still returned.
  auto portal = database::GetPortal(ctx, db, t.Portal);
  if (!portal) return;
  auto sub = t.Services.Subtract(t.VAT);
  if (!sub) return;
  out.ID = t.Uniq;
  out.Login = t.Login;
  out.Created = t.Created;
  out.Type = t.Type;
  out.CCNum = t.CreditCard.CCNum;
  out.AuthCode = t.CreditCard.AuthCode;
  out.CCTrans = t.CreditCard.CCTrans;
  out.SubStatus = t.SubStatus;
  out.Units = roundFloat(static_cast<double>(t.Wh) / 1000.0, 4);
  out.Charges = t.Charges.Display();
  out.Services = sub->Display();
  // This value stays only when the arrears are zero; otherwise GetTransactionReceipt replaces the
  // whole Arrears member.
  out.Arrears.TotalPaid = t.Arrears.Display();
  out.Other = t.Other.Display();
  out.Fuel = t.Fuel.Display();
  out.VATAbbr = portal->TaxAbbrev;
  out.VATTotal = t.VAT.Display();
  char rate[64];
  // TaxPerc is a fraction: 0.16 prints as "16.00%".
  std::snprintf(rate, sizeof rate, "%.2f%%", portal->TaxPerc * 100);
  out.VATRate = rate;
  out.Cfw = t.Cfw.Display();
  out.Cfng = t.Cfng.Display();
  out.VendorTransFee = t.VendorAddTransFee.Display();
  out.MgmtFee = t.MgmtFee.Display();
  out.MgmtFeeTax = t.MgmtFeeTax.Display();
  // The sub-total is the services less VAT, the same text as Services, while the total is what was
  // paid.
  out.SubTotal = out.Services;
  out.Total = t.Paid.Display();
  out.Currency = t.Currency;
  out.Token = formatSTSToken(t.STSToken);
  out.GovNum = t.GovNum;
  // The lists are created here even if no tier follows, which parseTransTariff relies on and which
  // makes the writer print [] for them.
  out.Tariff.Blocks.emplace();
  out.Tariff.Levy.emplace();
  parseTransTariff(t, plans, out);
}

// Runs two further reads for each arrears entry, one for the debt and one for its balance, and
// adds the balances up. The first failure ends the whole receipt, unlike in parseTransInfo.
Result<ReceiptArrears> getArrearsDetails(const Context& ctx, database::Database& db, const Transaction& t,
                                         const clog::Logger& log) {
  ReceiptArrears out;
  out.TotalPaid = t.Arrears.Absolute().Display();
  Money total(0, t.Paid.Currency());
  auto rows = database::ArrearsForTrans(ctx, db, t);
  // Finding no entries is not an error: the list is then empty and the total balance shows zero.
  if (!rows && rows.error().kind != ErrorKind::NotFound) return Fail(rows.error(), "failed to get arrears entries: ");
  // A named empty list gives the reference below something to bind to, so the rows need no copy;
  // it must live as long as list does.
  const database::Arrears none;
  const database::Arrears& list = rows ? *rows : none;
  log.LogLazy(clog::Level::Debug, "arrears affected by trans",
              [&] { return clog::Fields{{"arrears_slice", database::LogObject(list, db.Zone())}}; });
  for (const auto& row : list) {
    auto debt = database::GetArrearsDetails(ctx, db, t.Portal, row.Account, row.ArrearsID);
    if (!debt) return Fail(debt.error(), "failed to get arrears details: ");
    log.LogLazy(clog::Level::Debug, "arrear detail",
                [&] { return clog::Fields{{"arrear", database::LogObject(*debt, db.Zone())}}; });
    // The cut-off passed is the transaction's own time, not the time of printing.
    auto bal = database::GetArrearsBalanceToDate(ctx, db, debt->Portal, debt->Account, debt->ArrearsID, t.Created);
    if (!bal) return Fail(bal.error(), "failed to get arrears balance to date: ");
    log.LogLazy(clog::Level::Debug, "current arrears balance", [&] { return clog::Fields{{"bal", bal->Display()}}; });
    auto sum = total.Add(*bal);
    if (!sum) return Fail(sum.error(), "failed to calculate total arrears balance: ");
    total = *sum;
    const Money zero(0, t.Paid.Currency());
    // The values are matched to ArrearDetail by position: id, original balance, paid, current
    // balance. The last three are strings, so swapping them would still compile. A missing amount
    // shows as zero in the payment's currency.
    out.Arrear.push_back({debt->ArrearsID, debt->Amount.value_or(zero).Display(),
                          row.Amount.value_or(zero).Absolute().Display(), bal->Display()});
  }
  out.TotalBal = total.Display();
  return out;
}

}  // namespace

// Works in one pass over the input, so the & of an entity just written is not escaped again:
// "<a&b>" gives "&lt;a&amp;b&gt;".
std::string HTMLEscape(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\r': out += "&#13;"; break;
      default: out += c;
    }
  }
  return out;
}

// Scales, rounds to a whole number and scales back: 1.23456 to 4 places goes through 12345.6 and
// 12346 to 1.2346.
double roundFloat(double v, int places) {
  const double p = std::pow(10.0, places);
  return std::round(v * p) / p;
}

// "12345678901234567890-1234" gives two entries, "1234 5678 9012 3456 7890" and "1234" followed by
// four spaces. An empty token still gives one entry, made of four spaces, so the result is never
// an empty list.
std::vector<std::string> formatSTSToken(const std::string& token) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    const size_t dash = token.find('-', start);
    const std::string part = token.substr(start, dash == std::string::npos ? std::string::npos : dash - start);
    // Five groups of four, empty ones included; a longer part goes on in
    // further groups rather than being cut.
    const size_t groups = std::max<size_t>(5, (part.size() + 3) / 4);
    std::string text;
    for (size_t g = 0; g < groups; ++g) {
      if (g) text += ' ';
      // The test keeps substr from starting beyond the end, which would throw. substr itself
      // shortens the last group: 22 characters make six groups, the last of two.
      if (g * 4 < part.size()) text += part.substr(g * 4, 4);
    }
    out.push_back(std::move(text));
    if (dash == std::string::npos) break;
    // After a trailing dash start equals the token's length, which substr accepts, and one more
    // blank entry follows.
    start = dash + 1;
  }
  return out;
}

namespace {

void appendReceipt(std::string& out, const Receipt& r, const date::time_zone* zone, bool withToken) {
  Members j(out);
  j.Text("header", r.Header);
  {
    Members c(j.Key("customer"));
    c.Text("account", r.Customer.Account);
    c.Text("name", r.Customer.Name);
    c.Text("address_1", r.Customer.Address1);
    c.Text("address_2", r.Customer.Address2);
  }
  {
    Members m(j.Key("meter"));
    m.Text("serial_number", r.Meter.SerialNumber);
    m.Text("units", r.Meter.Units);
    m.Text("sgc", r.Meter.SGC);
    m.Text("sts_ti", r.Meter.STSTI);
    m.Integer("sts_key_rev", r.Meter.STSKeyRev);
  }
  appendTrans(j.Key("transaction"), r.Transaction, zone, withToken);
}

// The tree of the text: the reply's own members and values.
Json receiptJSON(const Receipt& r, const date::time_zone* zone, bool withToken) {
  // Parsing the written text keeps the tree equal to the reply by construction, and ordered_json
  // keeps the member order. Malformed text would make parse throw.
  std::string text;
  appendReceipt(text, r, zone, withToken);
  return Json::parse(text);
}

}  // namespace

void AppendText(std::string& out, const Receipt& r, const date::time_zone* zone) { appendReceipt(out, r, zone, true); }

nlohmann::ordered_json ToJSON(const Receipt& r, const date::time_zone* zone) { return receiptJSON(r, zone, true); }
nlohmann::ordered_json LogObject(const Receipt& r, const date::time_zone* zone) {
  Json j = receiptJSON(r, zone, false);
  // appendTrans writes both objects unconditionally, so these lookups find them and do not create
  // new members.
  Json& cc = j["transaction"]["cc"];
  cc.erase("auth_code");
  // Checked first, because assigning would otherwise add a num member to a transaction without a
  // card.
  if (cc.contains("num")) cc["num"] = database::MaskCardNumber(r.Transaction.CCNum);
  return j;
}

Result<Receipt> GetTransactionReceipt(const Context& ctx, database::Database& db, const std::string& portal,
                                      int64_t id) {
  auto log = clog::Get(&ctx);
  log.Info("fetching transaction receipt", {{"portal", portal}, {"trans_id", id}});
  // Shared by the failed read and the portal refusal, so both errors start alike.
  const std::string idPrefix = "failed to get transaction " + std::to_string(id) + ": ";
  auto t = database::GetTransaction(ctx, db, id);
  if (!t) return Fail(t.error(), idPrefix);
  // Another tenant's transaction reads as one that does not exist.
  if (!systemusers::CanActInPortal(ctx, t->Portal))
    return Fail(Error(std::string("failed to get transaction details: ") + database::kNoRows, ErrorKind::NotFound),
                idPrefix);
  log.LogLazy(clog::Level::Debug, "transaction details returned",
              [&] { return clog::Fields{{"trans", database::LogObject(*t, db.Zone())}}; });

  // The customer, the tariff and the meter in one read.
  auto records = database::GetReceiptRecords(ctx, db, portal, t->Account, t->Portal, t->Tariff, t->SerialNumber);
  // The reference points into records, which therefore has to stay alive until the receipt is
  // built.
  const auto& cust = records.customer;
  if (!cust) return Fail(cust.error(), "failed to get customer: " + t->Account + ": ");
  log.LogLazy(clog::Level::Debug, "customer details returned",
              [&] { return clog::Fields{{"cust", database::LogObject(*cust)}}; });

  database::RatePlans plans;
  // A transaction that names no tariff goes on with no plans; its blocks then show amounts without
  // service or rate. records.tariff is dereferenced only inside this branch.
  if (!t->Tariff.empty()) {
    const auto& tariff = *records.tariff;
    if (!tariff) return Fail(tariff.error(), "failed to get tariff: " + t->Tariff + ": ");
    auto rp = database::GetRatePlansForTransaction(ctx, db, DBTimeText(t->Created, db.Zone()), *tariff);
    if (!rp) return Fail(rp.error(), "failed to get rate plans for transaction " + std::to_string(id) + ": ");
    plans = std::move(*rp);
  }

  // The header comes from the transaction's portal, which may differ from the portal argument the
  // customer was read from.
  auto p = database::GetPortal(ctx, db, t->Portal);
  if (!p) return Fail(p.error(), "failed to get portal " + t->Portal + ": ");
  Receipt r;
  r.Header = HTMLEscape(p->ReceiptHeader);
  r.Customer = {cust->Account, cust->Name, cust->Address1, cust->Address2};
  // Without a meter record the fields stay at their defaults and the receipt goes on.
  if (const auto& m = records.meter)
    r.Meter = {m->SerialNumber, m->Units, m->SGC, m->STSTI, m->STSKeyRev};
  // Has to run before the arrears step, because it also writes Arrears.TotalPaid and would
  // overwrite the detailed figure.
  parseTransInfo(ctx, db, *t, plans, r.Transaction);
  if (!t->Arrears.IsZero()) {
    auto a = getArrearsDetails(ctx, db, *t, log);
    if (!a) return std::unexpected(a.error());
    r.Transaction.Arrears = std::move(*a);
  }
  log.LogLazy(clog::Level::Debug, "receipt details",
              [&] { return clog::Fields{{"receipt", LogObject(r, db.Zone())}}; });
  return r;
}

}  // namespace vorla::transaction
