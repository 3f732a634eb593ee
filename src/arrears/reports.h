// The read-only arrears reports: the arrears types of a portal, the accounts
// that owe, and the arrears of every account of one type or of one customer,
// each arrears with its issued, paid and outstanding amounts and, on
// request, its payments.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "arrears/summary.h"
#include "common/context.h"
#include "common/error.h"
#include "common/timefmt.h"
#include "database/arrears.h"
#include "database/database.h"

namespace vorla::arrears {

// One payment or write-off of an arrears.
struct arrearsPayment {
  timefmt::Time Created = timefmt::ZeroTime();
  int64_t Trans = 0;
  std::string PayPlan;
  std::string Amount;  // display text
};

// One arrears of one account; amounts are display texts.
struct customersWithArrears {
  std::string Account;
  int64_t ArrearsID = 0;
  timefmt::Time Created = timefmt::ZeroTime();
  timefmt::Time StartDate = timefmt::ZeroTime();
  std::string Type;
  std::string PayPlan;
  std::string Arrears;
  std::string Paid;
  std::string Outstanding;
  std::vector<arrearsPayment> Payments;
};

// The result of the account reports.
struct Data {
  int64_t Imported = 0;
  std::map<std::string, std::vector<customersWithArrears>> Customers;
  std::vector<CustomersWithArrearsSummery> CustomersSummery;
};

nlohmann::ordered_json ToJSON(const arrearsPayment& p, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const customersWithArrears& c, const date::time_zone* zone);
// JSON form: records_imported, customers (accounts in ascending byte order)
// and customers_summery, each left out when zero or empty.
nlohmann::ordered_json ToJSON(const Data& d, const date::time_zone* zone);

// ArrearsDetails is the entry of the account's arrears id over the rows
// (ordered by start date, then created): the debt row's dates, type, pay
// plan and amount, the sum of the payment and write-off rows, and the debt
// plus that sum as outstanding; with details, the payment rows.
customersWithArrears ArrearsDetails(const database::Arrears& rows, const std::string& account, int64_t arrearsID,
                                    bool details);

// GroupArrears builds one entry per account and arrears id, accounts and
// their arrears ids in the order of their first rows.
Data GroupArrears(const Context& ctx, const database::Arrears& rows, bool details);

// The reports. Errors: "failed to get list of arrears types: ...",
// "failed fetching accounts with arrears: ...", "failed to find arrears type
// by COA: ...", "failed to lookup customer: ...", "failed to lookup customer
// arrears: ...".
Result<database::ArrearsTypes> ListArrearsTypes(const Context& ctx, database::Database& db, const std::string& portal);
// The two reports over a whole portal hand their entries to fn as their
// rows are read: EachAccountWithArrears the summary of each account that
// owes, EachAccountArrearsByType the entries of one account at a time
// (accounts in ascending byte order, each with its arrears as GroupArrears
// builds them), holding one account's rows. fn's error ends the report and
// is returned as it is.
Status EachAccountWithArrears(const Context& ctx, database::Database& db, const std::string& portal,
                              const std::function<Status(const CustomersWithArrearsSummery&)>& fn);
Status EachAccountArrearsByType(
    const Context& ctx, database::Database& db, const std::string& portal, const std::string& coa, bool details,
    const std::function<Status(const std::string& account, const std::vector<customersWithArrears>&)>& fn);
Result<Data> GetAllArrearsForCust(const Context& ctx, database::Database& db, const std::string& portal,
                                  const std::string& account, bool details);

// The details parameter: 1, t, T, TRUE, true or True.
bool DetailsAsked(const std::string& value);

}  // namespace vorla::arrears
