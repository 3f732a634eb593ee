/*
 * Turns the checked records of an adjustment body into wallet credits and arrears debts, then
 * writes the outcome as JSON. CheckAdjustments must pass first, because the later steps parse the
 * same records again and use each result without testing it. The processing makes one pass to find
 * the customers, locks their accounts, and makes a second pass that applies each record by the
 * sign of its amount. The result keeps only a mark for each record, so WriteJSON needs the same
 * records to rebuild the lines.
 */
#include "transaction/adjustment.h"

#include <map>
#include <set>
#include <utility>

#include "arrears/import.h"
#include "balanceadj/adjust.h"
#include "clog/clog.h"
#include "common/jsontext.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "currency/currency.h"
#include "database/customers.h"
#include "database/portals.h"
#include "database/txrun.h"

namespace vorla::transaction {

namespace {

using nlohmann::ordered_json;

// The debit side of each arrears request made here; the credit side comes from the portal's
// configuration.
constexpr const char* kArrearsDebitCOA = "1110";

// Wrapped around an error that already has its own prefix, so the line number comes first in the
// final text.
Error OnLine(size_t line, const Error& e) { return e.Wrap("error on line " + std::to_string(line) + ": "); }

}  // namespace

ordered_json LogObject(const Adjustment& a, const date::time_zone* zone) {
  return {{"account", a.Account},
          {"start_date", timefmt::FormatRFC3339(a.StartDate, zone)},
          {"amount", a.Amount.AsMajorUnits()},
          {"paid", a.Paid.AsMajorUnits()},
          {"pay_plan", a.PayPlan}};
}

ordered_json LogObject(const Adjustments& as, const date::time_zone* zone) {
  ordered_json j = ordered_json::array();
  for (const auto& a : as) j.push_back(LogObject(a, zone));
  return j;
}

// Checks run from the record's shape to its cells and then to its values, and the first failure
// ends the parse. The index is not checked against the number of records, so callers must keep it
// in range.
std::expected<Adjustment, ParseError> ParseAdjustment(const arrears::Records& records, size_t i) {
  const arrears::Record rec = records[i];
  const size_t line = i + 1;
  // Must come first, as the code below indexes cells 0 to 4. Cells beyond the header's columns are
  // accepted and not read.
  if (rec.size() < arrears::kFileHeader.size())
    return std::unexpected(ParseError{ParseFault::Short, Error("record on line " + std::to_string(line) +
                                                                   " has fewer than 5 cells",
                                                               ErrorKind::InvalidInput)});
  for (size_t col = 0; col < arrears::kFileHeader.size(); ++col)
    if (auto st = arrears::VerifyCell(rec, col, line); !st)
      return std::unexpected(ParseError{ParseFault::Cell, st.error()});
  Adjustment a;
  a.Line = line;
  a.Account = rec[0];
  // A bad date does not reject the record: it becomes the zero time, which formatAdjRow writes as
  // an empty cell.
  a.StartDate = timefmt::ParseRFC3339(rec[1]).value_or(database::ZeroTime());
  auto amount = arrears::ParseMoney("", rec[2]);
  if (!amount)
    return std::unexpected(
        ParseError{ParseFault::Amount, OnLine(line, amount.error().Wrap("failed parsing amount value, error: "))});
  a.Amount = *amount;
  // An empty paid cell leaves the default Paid, whereas the amount cell is handed to the parser
  // even when empty.
  if (!rec[3].empty()) {
    auto paid = arrears::ParseMoney("", rec[3]);
    if (!paid)
      return std::unexpected(
          ParseError{ParseFault::Amount, OnLine(line, paid.error().Wrap("failed parsing paid value, error: "))});
    a.Paid = *paid;
  }
  a.PayPlan = rec[4];
  return a;
}

// Starts at 1 to step over the header and stops at the first bad record, so the error names the
// earliest line at fault.
std::expected<size_t, ParseError> CheckAdjustments(const arrears::Records& records) {
  for (size_t i = 1; i < records.size(); ++i)
    if (auto a = ParseAdjustment(records, i); !a) return std::unexpected(a.error());
  // size() is unsigned, so subtracting 1 from an empty body would wrap to a huge count.
  return records.empty() ? 0 : records.size() - 1;
}

namespace {

// The text of one processed line, made again from its data record.
std::string ProcessedLine(const Res& r, const arrears::Records& records, size_t record, bool arrears) {
  // The body was checked whole: every record reads.
  const Adjustment a = *ParseAdjustment(records, record + 1);
  // The parsed amount has no currency, so it is rebuilt with the portal's code before it is
  // displayed.
  const currency::Money amount(a.Amount.Amount(), r.Code);
  return "account " + a.Account + (arrears ? " new arrears for " : " credited ") + amount.Display();
}

}  // namespace

bool WriteJSON(const Res& r, const arrears::Records& records, const date::time_zone* zone,
               const std::function<bool(std::string_view)>& write) {
  constexpr size_t kPart = 64 * 1024;
  std::string out = "{\"processed\":";
  auto flush = [&] {
    // Does nothing until the buffer reaches the part size. It is called after an append, so a part
    // can exceed 64 KB by the last piece added.
    if (out.size() < kPart) return true;
    const bool ok = write(out);
    out.clear();
    return ok;
  };
  // Counts applied records, so a body of zero amounts and a failed run both give null instead of
  // an empty list.
  if (r.Processed.empty()) {
    out += "null";
  } else {
    out += '[';
    bool first = true;
    // span() is rounded up to a multiple of four: 5 records take 2 bytes and give 8 positions. The
    // spare ones read as None and are skipped, which keeps ProcessedLine from asking for a record
    // that does not exist.
    for (size_t i = 0; i < r.Processed.span(); ++i) {
      const auto kind = r.Processed.At(i);
      if (kind == Res::Applied::None) continue;
      // The index cannot decide the comma, because record 0 may itself have been skipped.
      if (!first) out += ',';
      first = false;
      json::AppendString(out, ProcessedLine(r, records, i, kind == Res::Applied::Debt));
      if (!flush()) return false;
    }
    out += ']';
  }
  if (!r.ArrearsData.empty()) {
    out += ",\"arrears_data\":[";
    for (size_t i = 0; i < r.ArrearsData.size(); ++i) {
      if (i) out += ',';
      json::Append(out, arrears::ToJSON(r.ArrearsData[i], zone));
      if (!flush()) return false;
    }
    out += ']';
  }
  out += ",\"error\":";
  if (r.Err) {
    json::AppendString(out, r.Err->msg);
  } else {
    out += "null";
  }
  out += '}';
  // Sends whatever is left whatever its size, so a small result goes out in this single call.
  return write(out);
}

// The sign is lost here: -12.50 is written as 12.50. Callers must choose between credit and debt
// from the adjustment itself, not from this row.
arrears::Records formatAdjRow(const Adjustment& a) {
  arrears::Record header(arrears::kFileHeader.begin(), arrears::kFileHeader.end());
  arrears::Record row{a.Account,
                      database::IsZero(a.StartDate) ? std::string() : timefmt::FormatRFC3339(a.StartDate, nullptr),
                      a.Amount.Absolute().ToDecimalString(), a.Paid.IsPositive() ? a.Paid.ToDecimalString() : "",
                      a.PayPlan};
  return arrears::Records(std::vector<arrears::Record>{std::move(header), std::move(row)});
}

namespace {

// The adjustments of a body: n of them, the i-th read by at(i).
template <typename At>
Res processAdjustments(const Context& ctx, database::Database& db, const std::string& login, const std::string& portal,
                       size_t n, At at) {
  auto log = clog::Get(&ctx);
  if (log.Enabled(clog::Level::Debug))
    log.Debug("transaction adjustments to be processed", {{"portal", portal}, {"adjustments", n}});
  Res res;
  auto p = database::GetPortal(ctx, db, portal);
  if (!p) {
    res.Err = p.error();
    return res;
  }
  const std::string code = p->Currency.MnyTxt;
  res.Code = code;
  // Stays "0" when there is no configuration or it has no entry for the portal.
  std::string creditCOA = "0";
  if (ctx.cfg) {
    if (auto it = ctx.cfg->Portals.find(portal); it != ctx.cfg->Portals.end())
      creditCOA = std::to_string(it->second.TransADJArrearsCOA);
  }

  const database::TxTexts texts{.beginLog = "failed to start database transaction",
                                .beginPrefix = "failed to process adjustment data: ",
                                .commitLog = "failed committing the transaction"};
  auto st = database::RunTx(
      ctx, db, texts,
      [&](database::Tx& tx) -> Status {
        // Both results start empty on entry, so running this body again would not list anything
        // twice.
        res.Processed.Reset(n);  // two bits a record
        res.ArrearsData.clear();
        // The funds of the whole body: each wallet is rewritten once and each
        // notice queued after the last record, showing the balance after the
        // body, as for a wallet file.
        balanceadj::AdjustmentRun funds(ctx, tx, *p, login, balanceadj::AdjType::Credit, false);
        // Customers by account cell: the transaction reads each once (a
        // second read would give the same row from its snapshot). Every
        // customer of the body is found first, then their accounts locked in
        // order, so that bodies naming them in other orders do not deadlock.
        std::map<std::string, database::Customer> customers;
        // Holds the account of the customer row, while the map is keyed by the cell, which may be
        // a contract number. Two cells that lead to one account therefore give one entry to lock.
        std::set<std::string> accounts;
        for (size_t i = 0; i < n; ++i) {
          const Adjustment a = at(i);
          if (customers.contains(a.Account)) continue;
          auto cust = database::GetCustomer(ctx, tx, portal, a.Account);
          if (!cust) {
            log.Error("failed to find matching customer record",
                      {{"portal", portal}, {"account", a.Account}, {"error", cust.error().msg}});
            // If the transaction itself has aborted, its error is returned without a line number,
            // so that the record being handled is not blamed for it. The later failure branches
            // make the same test first.
            if (auto e = tx.Aborted()) return Fail(*e);
            return Fail(OnLine(a.Line, cust.error().Wrap("failed to find matching customer with account additional: ")));
          }
          // Must precede the next statement, which moves the customer away.
          accounts.insert(cust->Account);
          customers.emplace(a.Account, std::move(*cust));
        }
        // Needs the complete set, so it waits for the first pass to end, and it comes before any
        // money is touched.
        if (auto l = funds.Lock(accounts); !l) return l;
        // The debts of the body share what the arrears import reads once: the
        // portal's currency, the arrears type, the customers found and locked
        // above.
        arrears::ImportSession debts;
        debts.code = code;
        // Assigned without a move, because the second pass and the credits walk still look
        // customers up in this map.
        debts.customers = customers;
        debts.locked = accounts;
        for (size_t i = 0; i < n; ++i) {
          const Adjustment a = at(i);
          // The pointer stays valid because the map is not changed after the first pass.
          const database::Customer* cust = &customers.at(a.Account);
          const currency::Money amount(a.Amount.Amount(), code);
          if (log.Enabled(clog::Level::Debug))
            log.Debug("adjustment amount before and after conversion",
                      {{"before", a.Amount.AsMajorUnits()}, {"after (Display)", amount.Display()}, {"after (pennies)", amount.Amount()}});
          // The sign picks the path. A zero amount matches neither branch: its customer was still
          // found and locked, but the record stays None and gets no line.
          if (amount.IsPositive()) {
            // Index 1 is the data row, as Apply takes a single record; the arrears import below
            // takes the whole two-record file.
            auto d = funds.Apply(formatAdjRow(a)[1], cust);
            if (!d) {
              log.Error("failed to credit customer currency wallet",
                        {{"customer", database::LogObject(*cust)}, {"error", d.error().msg}});
              if (auto e = tx.Aborted()) return Fail(*e);
              return Fail(OnLine(a.Line, d.error().Wrap("failed to credit customer currency wallet, ")));
            }
            res.Processed.Set(i, Res::Applied::Credit);
          } else if (amount.IsNegative()) {
            arrears::ImportRequest req{portal, login, kArrearsDebitCOA, creditCOA, false};
            auto d = arrears::ImportTx(ctx, tx, req, formatAdjRow(a), &debts);
            if (!d) {
              log.Error("failed to create arrears for account adjustment",
                        {{"customer", a.Account}, {"error", d.error().msg}});
              if (auto e = tx.Aborted()) return Fail(*e);
              return Fail(OnLine(a.Line, d.error().Wrap("failed to create arrears for account adjustment, ")));
            }
            // Marked only after the import succeeded. For record 5 this stores the value 2 in byte
            // 1, shifted left by 2 bits.
            res.Processed.Set(i, Res::Applied::Debt);
            for (auto& s : d->Customers) res.ArrearsData.push_back(std::move(s));
          }
        }
        // The credits again, read from the body as the reply's lines are.
        auto credits = [&](const balanceadj::AdjustmentRun::Applied& each) -> Status {
          for (size_t i = 0; i < n; ++i) {
            const Adjustment a = at(i);
            // The same test as in the pass above, so this walk yields exactly the records given to
            // Apply, in the same order.
            if (!currency::Money(a.Amount.Amount(), code).IsPositive()) continue;
            if (auto st = each(formatAdjRow(a)[1], &customers.at(a.Account)); !st) return st;
          }
          return {};
        };
        // Runs once for the whole body, so its error carries no line number.
        if (auto f = funds.Finish(credits); !f) {
          if (auto e = tx.Aborted()) return Fail(*e);
          return Fail(f.error(), "failed to credit customer currency wallet, ");
        }
        return {};
      });
  // Records before the failing one are already marked, yet none of them stands. Clearing makes the
  // reply show null for the processed lines and leave out the arrears.
  if (!st) {
    res.Err = st.error();
    res.Processed.clear();
    res.ArrearsData.clear();
  }
  return res;
}

}  // namespace

Res ProcessAdjustment(const Context& ctx, database::Database& db, const std::string& login, const std::string& portal,
                      const arrears::Records& records) {
  const size_t n = records.empty() ? 0 : records.size() - 1;
  // The body was checked whole: every record reads.
  return processAdjustments(ctx, db, login, portal, n, [&](size_t i) { return *ParseAdjustment(records, i + 1); });
}

}  // namespace vorla::transaction
