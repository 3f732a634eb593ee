/*
 * Streams a portal's transactions of one window through a type filter and reshapes each into a
 * flat export row. EachExported does the reading and hands rows to a callback one at a time;
 * TransactionExport is a callback that collects them. The JSON functions then render rows, nested
 * for the reply and flat for the log. One row object is reused for the whole read, so a callback
 * must copy whatever it wants to keep.
 */
#include "transaction/dump.h"

#include <algorithm>
#include <charconv>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "database/transactions.h"

namespace vorla::transaction {

namespace {

using Json = nlohmann::ordered_json;

// Compares the text exactly, including case, so "reversal" would not match "REVERSAL".
bool Dumped(const std::string& type) {
  return std::ranges::any_of(kDumpedTypes, [&](const char* t) { return type == t; });
}

// PayInfo of a reversal row as the reversed transaction's id; none when it
// is not a decimal number or is 0.
std::optional<int64_t> ReversedID(const std::string& payInfo) {
  // The number must fill the whole text: "123x" stops before the end and gives none, as do a
  // leading space and a value too large for 64 bits. A minus sign is accepted.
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
  // The key is left out when there is no id, not written as null.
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

Status EachExported(const Context& ctx, database::Database& db, const std::string& portal, database::Time end,
                    const std::function<Status(const Tran&)>& fn) {
  auto log = clog::Get(&ctx);
  // With an end of 23:59:59 the start is 00:00:00 of the same day, so windows ending a day apart
  // do not share a second.
  const database::Time start = end - kDumpWindow;
  const auto* zone = db.Zone();
  log.Debug("dumping all transactions for export",
            {{"portal", portal},
             {"start_date", timefmt::FormatRFC3339(start, zone)},
             {"end_date", timefmt::FormatRFC3339(end, zone)}});
  bool read = true;  // false: fn stopped the read
  int64_t fetched = 0, dumped = 0;
  // Shared by all rows of the read. Each field has to be assigned in the callback, or a row would
  // show the value of the one before it.
  Tran d;
  auto st = database::EachTransactionInRange(ctx, db, portal, start, end, [&](const database::DumpedTransaction& t) {
    ++fetched;
    // An empty Status means success, so the read goes on to the next transaction.
    if (!Dumped(t.Type)) return Status{};
    d.VendorNumber = t.VendorNumber;
    d.Login = t.Login;
    d.Account = t.Account;
    d.SerialNumber = t.SerialNumber;
    d.Contract = t.Contract;
    d.Name = t.Name;
    d.ID = t.Uniq;
    // Set for other types too, as this clears the id left by an earlier reversal.
    d.ReversedTransaction = t.Type == database::kTypeReversal ? ReversedID(t.PayInfo) : std::nullopt;
    d.Type = t.Type;
    d.TransDate = t.Created;
    d.ArrearsPayment = t.Arrears.AsMajorUnits();
    // Takes the first non-zero of services, wallet and amount. With services 0, wallet 5.00 and
    // amount 20.00 the row shows 5.00; when all three are zero it shows the zero amount.
    const currency::Money& amount = !t.Services.IsZero() ? t.Services : !t.Wallet.IsZero() ? t.Wallet : t.Amount;
    d.Amount = amount.AsMajorUnits();
    // Not rounded: 12,345 Wh is exported as 12.345.
    d.KWh = static_cast<double>(t.Wh) / 1000.0;
    d.CheckNumber = t.CheckNum;
    d.CheckName = t.CheckName;
    ++dumped;
    auto sent = fn(d);
    // Remembers whether the callback accepted the row, so that a failure can be traced to its
    // source once the read has ended.
    read = sent.has_value();
    return sent;
  });
  if (!st) {
    // Only a failure of the read itself is logged as a fetch error; one from the callback is just
    // returned to the caller that raised it.
    if (read) {
      log.Error("error while fetching transactions", {{"start_date", timefmt::FormatRFC3339(start, zone)},
                                                      {"end_date", timefmt::FormatRFC3339(end, zone)},
                                                      {"error", st.error().msg}});
    }
    return st;
  }
  log.Debug("transaction dump", {{"transactions_read", fetched}, {"transactions_dumped", dumped}});
  return {};
}

TranDump TransactionExport(const Context& ctx, database::Database& db, const std::string& portal,
                           database::Time end) {
  TranDump out;
  auto st = EachExported(ctx, db, portal, end, [&](const Tran& t) {
    // Copies the row, which is needed because the next transaction overwrites it.
    out.push_back(t);
    return Status{};
  });
  // Rows collected before the failure are dropped, so the caller gets no partial list but cannot
  // tell a failed read from an empty window.
  if (!st) return {};
  return out;
}

}  // namespace vorla::transaction
