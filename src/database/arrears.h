// Arrears: table specialarrears, a small ledger per arrears (one debt row and
// a row for each payment, write-off or reversal of it; debts and reversals
// negative, payments and write-offs positive), and table arrearstype, the
// types of arrears by chart-of-accounts code, per portal or shared by all
// (portal "%"). The service adds arrears rows and never changes or deletes
// one; it never writes arrearstype. Amounts are Money of the rows' portal.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/transactions.h"

namespace vorla::database {

// Pay plans of rows that are not debts.
inline constexpr const char* kPayPlanPayment = "payment";
inline constexpr const char* kPayPlanWriteOff = "writeoff";
// The type of a reversal row.
inline constexpr const char* kArrearsTypeReversal = "REVERSAL";

struct Arrear {
  std::string Portal;
  std::string Account;
  std::string SerialNumber;
  int64_t ArrearsID = 0;
  Time Created = ZeroTime();
  int64_t Transaction = 0;
  std::string Type;
  std::string PayPlan;
  std::optional<Money> Amount;  // absent: written as 0
  std::string Comment;
  Time LastMod = ZeroTime();
  std::string Login;
  Time StartDate = ZeroTime();
  Time InterestCharged = ZeroTime();
  bool MgmtFeeable = false;
};
using Arrears = std::vector<Arrear>;

// The arrears balance of one account.
struct ArrearsTotal {
  std::string Portal;
  std::string Account;
  Money Amount;
};
using ArrearsTotals = std::vector<ArrearsTotal>;

struct ArrearsType {
  std::string Portal;
  std::string ArrearsType;
  std::string Description;
  std::string COA;
  Time LastMod = ZeroTime();
  bool Selectable = false;
};
using ArrearsTypes = std::vector<ArrearsType>;

// JSON forms: every key written.
nlohmann::ordered_json ToJSON(const Arrear& a, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const Arrears& as, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const ArrearsTotal& t);
nlohmann::ordered_json ToJSON(const ArrearsTotals& ts);
nlohmann::ordered_json ToJSON(const ArrearsType& t, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const ArrearsTypes& ts, const date::time_zone* zone);
// Log forms; the amount of an Arrear as display text, of an ArrearsTotal in
// its JSON form.
nlohmann::ordered_json LogObject(const Arrear& a, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const Arrears& as, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const ArrearsTotal& t);
nlohmann::ordered_json LogObject(const ArrearsTotals& ts);
nlohmann::ordered_json LogObject(const ArrearsType& t, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const ArrearsTypes& ts, const date::time_zone* zone);

// AddNewSpecialArrearsEntry inserts one row, the amount as exact decimal
// text. The statement's error comes unwrapped.
Status AddNewSpecialArrearsEntry(const Context& ctx, Database& db, const Arrear& a);

// GetArrearsBalanceOfCustomer sums the rows of the customer's portal and
// account (none: zero). Errors: the portal lookup's, "failed to get arrears
// balance for customer: ...".
Result<Money> GetArrearsBalanceOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer);

// GetAllArrearsBalances lists the portal's accounts whose rows sum below
// zero. Errors: the portal lookup's, "failed to get arrears balance
// information: ...", "failed to parse arrears information: ...".
Result<ArrearsTotals> GetAllArrearsBalances(const Context& ctx, Database& db, const std::string& portal);
// EachArrearsBalance hands the same totals to fn as they are read; fn's
// error ends the read and is returned as it is.
Status EachArrearsBalance(const Context& ctx, Database& db, const std::string& portal,
                          const std::function<Status(const ArrearsTotal&)>& fn);

// ReadArrearKey reads the seven columns every arrears query starts with:
// portal, account, serial number, arrears id, transaction, type, pay plan.
void ReadArrearKey(Columns& c, Arrear& a);

// GetAllOutstandingArrearsForAccount lists the debt rows of the portal's
// account whose arrears still owe (the sum of all rows of the arrears below
// zero), each with that sum as its Amount, by start date, then created.
// Errors: the portal lookup's, "failed to get list of arrears for customer:
// ...", "failed to parse arrears information: ...".
Result<Arrears> GetAllOutstandingArrearsForAccount(const Context& ctx, Database& db, const std::string& portal,
                                                   const std::string& account);

// ListOfArrearsByType, GetAllArrearsForCust (by start date, then created)
// and ArrearsForTrans (the rows of the transaction). Errors: "could not fetch
// portal info: ...", "failed to get list of arrears by type: ...", "failed to
// get list of arrears for customer: ...", "failed to get list of all
// arrears: ...", "error during scan: ...".
Result<Arrears> ListOfArrearsByType(const Context& ctx, Database& db, const std::string& portal,
                                    const std::string& type);
Result<Arrears> GetAllArrearsForCust(const Context& ctx, Database& db, const std::string& portal,
                                     const CustomerRef& customer);
// EachArrearOfTypeByAccount hands the rows of ListOfArrearsByType to fn as
// they are read, ordered by account (as bytes) first, so that each account's
// rows come together, and within it as ListOfArrearsByType orders them (by
// start date, then created, then as stored). fn's error ends the read and is
// returned as it is; the others are ListOfArrearsByType's.
Status EachArrearOfTypeByAccount(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& type, const std::function<Status(Arrear&&)>& fn);
Result<Arrears> ArrearsForTrans(const Context& ctx, Database& db, const Transaction& t);

// GetTypeForArrear reads the type of the portal's account's arrears. No row:
// an empty name and the no-rows error (kind NotFound), unwrapped.
Result<std::string> GetTypeForArrear(const Context& ctx, Database& db, const std::string& portal,
                                     const std::string& account, int64_t arrearsID);

// GetArrearsDetails reads the debt row (neither payment nor write-off) of
// the portal's account's arrears. Errors: "failed to get arrears details:
// ...", "failed to lookup portal information: ...".
Result<Arrear> GetArrearsDetails(const Context& ctx, Database& db, const std::string& portal,
                                 const std::string& account, int64_t arrearsID);

// GetArrearsBalanceToDate sums the arrears' rows created at or before t
// (none: zero). Errors: "failed to lookup portal information: ...", "failed
// to get arrears balance til date: ...".
Result<Money> GetArrearsBalanceToDate(const Context& ctx, Database& db, const std::string& portal,
                                      const std::string& account, int64_t arrearsID, Time t);

// GetArrearsTypeByCOA reads the type of the code, the portal's own or a
// shared one. Errors: "no arrears type configured with COA of <code>" (kind
// NotFound), "failed to get arrears information: ...".
Result<ArrearsType> GetArrearsTypeByCOA(const Context& ctx, Database& db, const std::string& portal,
                                        const std::string& coa);

// GetListOfArrearsTypes lists the portal's types and the shared ones; a row
// without portal or selectable is left out. Error: "failed to get list of
// arrears: ...".
Result<ArrearsTypes> GetListOfArrearsTypes(const Context& ctx, Database& db, const std::string& portal);

}  // namespace vorla::database
