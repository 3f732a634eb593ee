#include "transaction/dump.h"

#include <algorithm>
#include <charconv>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "database/customers.h"
#include "database/transactions.h"

namespace vorla::transaction {

namespace {

using Json = nlohmann::ordered_json;

bool Dumped(const std::string& type) {
  return std::ranges::any_of(kDumpedTypes, [&](const char* t) { return type == t; });
}

// PayInfo of a reversal row as the reversed transaction's id; none when it
// is not a decimal number or is 0.
std::optional<int64_t> ReversedID(const std::string& payInfo) {
  int64_t v = 0;
  const char* end = payInfo.data() + payInfo.size();
  auto [p, ec] = std::from_chars(payInfo.data(), end, v);
  if (payInfo.empty() || ec != std::errc() || p != end || v == 0) return std::nullopt;
  return v;
}

}  // namespace

Json ToJSON(const Tran& t, const date::time_zone* zone) {
  Json trans = Json::object();
  trans["id"] = t.ID;
  if (t.ReversedTransaction) trans["reversed_transaction"] = *t.ReversedTransaction;
  trans["type"] = t.Type;
  trans["trans_date"] = timefmt::FormatRFC3339(t.TransDate, zone);
  trans["arrears_payment"] = t.ArrearsPayment;
  trans["amount"] = t.Amount;
  trans["kwh"] = t.KWh;
  trans["check"] = {{"number", t.CheckNumber}, {"name", t.CheckName}};
  return {{"vendor_number", t.VendorNumber},
          {"login", t.Login},
          {"customer",
           {{"account", t.Account}, {"contract", t.Contract}, {"name", t.Name}, {"serial_number", t.SerialNumber}}},
          {"transaction", std::move(trans)}};
}

Json ToJSON(const TranDump& d, const date::time_zone* zone) {
  if (d.empty()) return nullptr;
  Json a = Json::array();
  for (const auto& t : d) a.push_back(ToJSON(t, zone));
  return a;
}

Json LogObject(const Tran& t, const date::time_zone* zone) {
  return {{"vendor_number", t.VendorNumber},
          {"login", t.Login},
          {"account", t.Account},
          {"contract", t.Contract},
          {"name", t.Name},
          {"serial_number", t.SerialNumber},
          {"transaction_id", t.ID},
          {"transaction_date", timefmt::FormatRFC3339(t.TransDate, zone)},
          {"transaction_amount", t.Amount},
          {"transaction_kwh", t.KWh},
          {"check_number", t.CheckNumber},
          {"check_name", t.CheckName}};
}

Json LogObject(const TranDump& d, const date::time_zone* zone) {
  Json a = Json::array();
  for (const auto& t : d) a.push_back(LogObject(t, zone));
  return a;
}

TranDump TransactionExport(const Context& ctx, database::Database& db, const std::string& portal,
                           database::Time end) {
  auto log = clog::Get(&ctx);
  const database::Time start = end - kDumpWindow;
  const auto* zone = db.Zone();
  log.Debug("dumping all transactions for export",
            {{"portal", portal},
             {"start_date", timefmt::FormatRFC3339(start, zone)},
             {"end_date", timefmt::FormatRFC3339(end, zone)}});
  auto ts = database::GetTransactionsByDateRange(ctx, db, portal, start, end);
  if (!ts) {
    log.Error("error while fetching transactions", {{"start_date", timefmt::FormatRFC3339(start, zone)},
                                                    {"end_date", timefmt::FormatRFC3339(end, zone)},
                                                    {"error", ts.error().msg}});
    return {};
  }
  log.Debug("transaction records fetched", {{"transaction", database::LogObject(*ts, zone)}});
  TranDump out;
  for (const auto& t : *ts) {
    if (!Dumped(t.Type)) continue;
    Tran d;
    d.VendorNumber = t.VendorNumber;
    d.Login = t.Login;
    d.Account = t.Account;
    d.SerialNumber = t.SerialNumber;
    // A customer the portal no longer holds leaves contract and name empty.
    if (auto c = database::GetCustomer(ctx, db, portal, t.Account); c) {
      d.Contract = c->Contract;
      d.Name = c->Name;
    }
    d.ID = t.Uniq;
    if (t.Type == database::kTypeReversal) d.ReversedTransaction = ReversedID(t.PayInfo);
    d.Type = t.Type;
    d.TransDate = t.Created;
    d.ArrearsPayment = t.Arrears.AsMajorUnits();
    const currency::Money& amount = !t.Services.IsZero() ? t.Services : !t.Wallet.IsZero() ? t.Wallet : t.Amount;
    d.Amount = amount.AsMajorUnits();
    d.KWh = static_cast<double>(t.Wh) / 1000.0;
    d.CheckNumber = t.Check.CheckNum;
    d.CheckName = t.Check.CheckName;
    out.push_back(std::move(d));
  }
  log.Debug("transaction dump", {{"dump", LogObject(out, zone)}});
  return out;
}

}  // namespace vorla::transaction
