/*
 * Turns arrears rows into report entries and their JSON form. Rows are grouped in one pass by
 * account and arrears id, and each group is folded into one entry whose amounts are already
 * display texts. The customer report returns its grouped result whole, while the two portal-wide
 * reports pass entries to a callback as rows are read. Database errors are logged with their own
 * text and returned with a prefix; a callback's error skips both.
 */
#include "arrears/reports.h"

#include <algorithm>

#include "clog/clog.h"
#include "common/strings.h"
#include "database/customers.h"

namespace vorla::arrears {

using currency::Money;

// The pay plan goes out under the key "type", so a reader can tell a payment from a write-off.
nlohmann::ordered_json ToJSON(const arrearsPayment& p, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["created"] = timefmt::FormatRFC3339(p.Created, zone);
  if (p.Trans != 0) j["trans"] = p.Trans;
  if (!p.PayPlan.empty()) j["type"] = p.PayPlan;
  if (!p.Amount.empty()) j["amount"] = p.Amount;
  return j;
}

// The dates, paid and outstanding amounts are written even when nothing was paid. A missing
// "payments" key means either that there were none or that details were not asked for.
nlohmann::ordered_json ToJSON(const customersWithArrears& c, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!c.Account.empty()) j["account"] = c.Account;
  if (c.ArrearsID != 0) j["arrears_id"] = c.ArrearsID;
  j["issued_date"] = timefmt::FormatRFC3339(c.Created, zone);
  j["start_date"] = timefmt::FormatRFC3339(c.StartDate, zone);
  if (!c.Type.empty()) j["arrears_type"] = c.Type;
  if (!c.PayPlan.empty()) j["pay_plan"] = c.PayPlan;
  if (!c.Arrears.empty()) j["arrears_amount"] = c.Arrears;
  j["paid_amount"] = c.Paid;
  j["outstanding_amount"] = c.Outstanding;
  if (!c.Payments.empty()) {
    nlohmann::ordered_json ps = nlohmann::ordered_json::array();
    for (const auto& p : c.Payments) ps.push_back(ToJSON(p, zone));
    j["payments"] = std::move(ps);
  }
  return j;
}

// Only the customers part is filled by the grouping below; the other two keys appear when a caller
// has set those fields.
nlohmann::ordered_json ToJSON(const Data& d, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.Imported != 0) j["records_imported"] = d.Imported;
  if (!d.Customers.empty()) {
    nlohmann::ordered_json cs = nlohmann::ordered_json::object();
    for (const auto& [account, list] : d.Customers) {
      nlohmann::ordered_json l = nlohmann::ordered_json::array();
      for (const auto& c : list) l.push_back(ToJSON(c, zone));
      cs[account] = std::move(l);
    }
    j["customers"] = std::move(cs);
  }
  if (!d.CustomersSummery.empty()) {
    nlohmann::ordered_json ss = nlohmann::ordered_json::array();
    for (const auto& s : d.CustomersSummery) ss.push_back(ToJSON(s, zone));
    j["customers_summery"] = std::move(ss);
  }
  return j;
}

namespace {

// A row with any other pay plan counts as the debt itself, so a new kind of payment must be added
// here or detailsOf would take it for the debt row.
bool isPayment(const std::string& payPlan) {
  return payPlan == database::kPayPlanPayment || payPlan == database::kPayPlanWriteOff;
}

}  // namespace

namespace {

// The entry of one arrears from its own rows (pointers into the report's
// rows, in their order), amounts in the currency code.
customersWithArrears detailsOf(const std::vector<const database::Arrear*>& rows, const std::string& code,
                               bool details) {
  customersWithArrears out;
  int64_t paid = 0;
  int64_t issued = 0;
  // Payments are summed with their stored sign and added to the debt: a debt row of 10000 and a
  // payment row of -2500 give paid -2500 and outstanding 7500.
  for (const database::Arrear* r : rows) {
    out.Account = r->Account;
    out.ArrearsID = r->ArrearsID;
    // A row without an amount counts as 0. The number is labelled with the report's currency, not
    // converted, so the rows are expected to share one currency.
    const Money amount = r->Amount ? Money(r->Amount->Amount(), code) : Money(0, code);
    if (!isPayment(r->PayPlan)) {
      out.Created = r->Created;
      out.StartDate = r->StartDate;
      out.Arrears = amount.Display();
      out.Type = r->Type;
      out.PayPlan = r->PayPlan;
      // Assigned, not added: if a group held two debt rows, the later one would supply the amount,
      // dates, type and pay plan.
      issued = amount.Amount();
      continue;
    }
    paid += amount.Amount();
    // The details flag affects this list alone; the paid sum above includes the row either way.
    if (details) out.Payments.push_back({r->Created, r->Transaction, r->PayPlan, amount.Display()});
  }
  out.Paid = Money(paid, code).Display();
  out.Outstanding = Money(issued + paid, code).Display();
  return out;
}

// The currency of a report: that of its first row.
std::string codeOf(const database::Arrears& rows) {
  // Only the first row is looked at, so a first row without an amount gives an empty code even if
  // later rows have one.
  return rows.empty() || !rows.front().Amount ? std::string() : rows.front().Amount->Currency();
}

}  // namespace

customersWithArrears ArrearsDetails(const database::Arrears& rows, const std::string& account, int64_t arrearsID,
                                    bool details) {
  // Holds pointers into the caller's rows, which outlive this call. With no matching row the entry
  // has a blank account, id 0 and zero amounts.
  std::vector<const database::Arrear*> own;
  for (const auto& r : rows)
    if (r.Account == account && r.ArrearsID == arrearsID) own.push_back(&r);
  return detailsOf(own, codeOf(rows), details);
}

namespace {

// GroupArrears; with a logger, the id list at debug level.
Data groupArrears(const database::Arrears& rows, bool details, const clog::Logger* log) {
  // One pass over the rows: each account's arrears ids in the order of their
  // first rows, each arrears with its own rows.
  struct Account {
    // Keeps the first-seen order of the ids, which the map beside it would lose by sorting them.
    std::vector<int64_t> ids;
    std::map<int64_t, std::vector<const database::Arrear*>> rows;
  };
  std::vector<std::string> accounts;
  std::map<std::string, Account> byAccount;
  // Rows A/7, B/3, A/5, A/7 give the accounts A, B; A gets the ids 7, 5, with two rows under 7.
  // The stored pointers need the vector to stay unchanged until the entries are built.
  for (const auto& r : rows) {
    auto [it, fresh] = byAccount.try_emplace(r.Account);
    if (fresh) accounts.push_back(r.Account);
    auto [own, first] = it->second.rows.try_emplace(r.ArrearsID);
    if (first) it->second.ids.push_back(r.ArrearsID);
    own->second.push_back(&r);
  }
  if (log && log->Enabled(clog::Level::Debug)) {
    nlohmann::ordered_json idList = nlohmann::ordered_json::object();
    for (const auto& [a, acc] : byAccount) idList[a] = acc.ids;
    log->Debug("customer and arrears ID list", {{"customer_list", accounts}, {"arrear_ids", idList}});
  }
  const std::string code = codeOf(rows);
  Data d;
  // Customers is a map sorted by account, so this loop's order does not show there; the order of
  // the ids does survive, in each account's list.
  for (const auto& account : accounts) {
    auto& list = d.Customers[account];
    const Account& acc = byAccount.at(account);
    for (int64_t id : acc.ids) list.push_back(detailsOf(acc.rows.at(id), code, details));
  }
  return d;
}

}  // namespace

Data GroupArrears(const Context& ctx, const database::Arrears& rows, bool details) {
  auto log = clog::Get(&ctx);
  return groupArrears(rows, details, &log);
}

Result<database::ArrearsTypes> ListArrearsTypes(const Context& ctx, database::Database& db, const std::string& portal) {
  auto log = clog::Get(&ctx);
  log.Info("fetching list of valid arrears types for given portal", {{"portal", portal}});
  auto types = database::GetListOfArrearsTypes(ctx, db, portal);
  if (!types) {
    log.Error("failed to fetch list of arrears types for portal", {{"error", types.error().msg}});
    return Fail(types.error(), "failed to get list of arrears types: ");
  }
  // The level is checked first so that the log object is not built for nothing.
  if (log.Enabled(clog::Level::Debug))
    log.Debug("ListArrearsTypes returned", {{"arrears_types", database::LogObject(*types, db.Zone())}});
  return types;
}

Status EachAccountWithArrears(const Context& ctx, database::Database& db, const std::string& portal,
                              const std::function<Status(const CustomersWithArrearsSummery&)>& fn) {
  auto log = clog::Get(&ctx);
  log.Debug("getting list of accounts that have out standing arrears balances", {{"portal", portal}});
  std::optional<Error> stopped;  // fn's error, returned as it is
  int64_t accounts = 0;
  auto st = database::EachArrearsBalance(ctx, db, portal, [&](const database::ArrearsTotal& b) -> Status {
    ++accounts;
    // Only the account and the amount are set here. In the summary's JSON form the id and type are
    // therefore left out, while the start date shows the zero time.
    CustomersWithArrearsSummery s;
    s.Account = b.Account;
    s.Arrears = b.Amount.Display();
    auto st = fn(s);
    if (!st) stopped = st.error();
    return st;
  });
  // Tested before the read's own status, so that an error from fn is not logged and prefixed as a
  // failed database read.
  if (stopped) return std::unexpected(*stopped);
  if (!st) {
    log.Error("failed fetching list of accounts with arrears balances", {{"error", st.error().msg}});
    return Fail(st.error(), "failed fetching accounts with arrears: ");
  }
  log.Debug("GetAllArrearsBalances returned", {{"accounts", accounts}});
  return {};
}

Status EachAccountArrearsByType(
    const Context& ctx, database::Database& db, const std::string& portal, const std::string& coa, bool details,
    const std::function<Status(const std::string& account, const std::vector<customersWithArrears>&)>& fn) {
  auto log = clog::Get(&ctx);
  log.Info("getting list of arrears for customers by arrears type", {{"portal", portal}, {"type", coa}});
  auto type = database::GetArrearsTypeByCOA(ctx, db, portal, coa);
  if (!type) {
    log.Error("failed to find matching arrears type for given coa", {{"coa", coa}, {"error", type.error().msg}});
    return Fail(type.error(), "failed to find arrears type by COA: ");
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("GetArrearsTypeByCOA returned", {{"arrears_type", database::LogObject(*type, db.Zone())}});
  // The rows come account by account: one account's rows are held until the
  // next account's first row, then grouped and handed on.
  std::optional<Error> stopped;  // fn's error, returned as it is
  database::Arrears own;
  int64_t rows = 0;
  // Hands on the held account, if any; with no rows at all fn is never called. The grouped entries
  // own their texts, so the rows can be cleared before fn runs. Only fn can make it fail, which is
  // why stopped is set on that path.
  auto flush = [&]() -> Status {
    if (own.empty()) return {};
    Data d = groupArrears(own, details, nullptr);  // the log gets a count, not the accounts
    own.clear();
    for (const auto& [account, list] : d.Customers) {
      auto st = fn(account, list);
      if (!st) {
        stopped = st.error();
        return st;
      }
    }
    return {};
  };
  // Relies on an account's rows arriving next to each other; a split account would reach fn twice,
  // each time with partial sums. For rows A, A, B the first B row hands on both A rows, and B
  // waits for the flush after the read.
  auto st = database::EachArrearOfTypeByAccount(ctx, db, portal, type->ArrearsType, [&](database::Arrear&& a) -> Status {
    ++rows;
    if (!own.empty() && own.front().Account != a.Account) {
      if (auto st = flush(); !st) return st;
    }
    own.push_back(std::move(a));
    return {};
  });
  // The last account has no following row to trigger its flush. After a failed read it is not
  // handed on, since its rows may be incomplete and its outstanding amount wrong.
  if (st) st = flush();
  if (stopped) return std::unexpected(*stopped);
  if (!st) {
    log.Error("failed fetching list of arrears for given arrears type coa", {{"coa", coa}, {"error", st.error().msg}});
    return Fail(st.error(), "failed to find arrears type by COA: ");
  }
  log.Debug("ListOfArrearsByType returned", {{"rows", rows}});
  return {};
}

Result<Data> GetAllArrearsForCust(const Context& ctx, database::Database& db, const std::string& portal,
                                  const std::string& account, bool details) {
  auto log = clog::Get(&ctx);
  log.Info("getting list of arrears for customer", {{"portal", portal}, {"customer", account}});
  // The customer is looked up first, so a failed lookup is reported as such and not as an arrears
  // error. The arrears are then read by the portal and account of the customer found, not by the
  // caller's text.
  auto c = database::GetCustomer(ctx, db, portal, account);
  if (!c) {
    log.Error("failed looking up customer account information", {{"error", c.error().msg}});
    return Fail(c.error(), "failed to lookup customer: ");
  }
  auto rows = database::GetAllArrearsForCust(ctx, db, portal, database::CustomerRef{c->Portal, c->Account});
  if (!rows) {
    log.Error("failed looking up arrears for customer account", {{"error", rows.error().msg}});
    return Fail(rows.error(), "failed to lookup customer arrears: ");
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("GetAllArrearsForCust returned", {{"arrears", database::LogObject(*rows, db.Zone())}});
  return GroupArrears(ctx, *rows, details);
}

bool DetailsAsked(const std::string& value) { return IsTrueWord(value); }

}  // namespace vorla::arrears
