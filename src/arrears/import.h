// Arrears imported from a file of outstanding debts: per data row, in one
// database transaction for the whole file, a transaction row of type
// "arrears", the debt row of a new arrear, and its debit and credit ledger
// postings; for a part already paid, a "cash" transaction row, a "payment"
// row of the arrear and a second ledger pair. After the last row, still in
// the transaction, each new arrear's customer is sent the arrears notice by
// SMS and push as the customer has chosen. The first failing row rolls the
// whole file back, notices included.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <optional>
#include <string>
#include <vector>

#include "arrears/filehandler.h"
#include "arrears/summary.h"
#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/customers.h"
#include "database/database.h"

namespace vorla::arrears {

// The chart-of-accounts codes of the paid part, and the credit code of a
// debt whose credit code has no arrears type.
inline constexpr const char* kPaidDebitCOA = "1010";
inline constexpr const char* kPaidCreditCOA = "1100";
inline constexpr const char* kUntypedCreditCOA = "9100";
inline constexpr const char* kUntypedArrearsType = "CIStransfer";
inline constexpr const char* kArrearsNoticeTemplate = "smsarrearsissue";

// What an import is asked to do.
struct ImportRequest {
  std::string Portal;
  std::string Login;      // the acting user, stored on every row
  std::string DebitCOA;
  std::string CreditCOA;
  bool ForeignKeys = false;  // the account cells hold contract numbers
};

// Import applies the records (header first) in a transaction of its own on
// db, which must be the pool; a deadlock runs the whole file again. Errors:
// "failed to import arrears: ..." (no transaction), ImportTx's error, or the
// commit's.
Result<ImportData> Import(const Context& ctx, database::Database& db, const ImportRequest& req,
                          const Records& records);

// What every row of a file shares, read once per file: the arrears type of
// the credit code (with the credit code it is booked to; "CIStransfer" and
// 9100 when the code has no type) and the portal's currency text.
struct ImportFacts {
  std::string creditCOA;
  std::string arrearsType;
  std::string currency;
};

// What ImportTx reads once and keeps for the next call on the same
// transaction, for a caller that imports one record at a time (the account
// adjustments): the portal's currency code, the file's facts, the customers
// found by account cell and the accounts whose customer rows the transaction
// has locked. A caller may seed the customers and locks it already holds.
struct ImportSession {
  std::optional<std::string> code;
  std::optional<ImportFacts> facts;
  std::map<std::string, database::Customer> customers;
  std::set<std::string> locked;
};

// ImportTx applies the records on the caller's transaction, which it neither
// commits nor rolls back. Errors: "failed to validate file headers: ...",
// "failed fetching portal information: ...", and per row "error on line %d:
// ..." (the header is line 1) around "account column can not be blank",
// "startdate column can not be blank", "amount column can not be blank",
// "failed parsing amount value, error: ...", "failed parsing paid value,
// error: ..." or ArrearsImport's error.
// With a session, what it holds is not read again and what is read is kept.
Result<ImportData> ImportTx(const Context& ctx, database::Tx& tx, const ImportRequest& req, const Records& records,
                            ImportSession* session = nullptr);

// ArrearsImport writes the rows of one data row and returns the new arrears
// id (and, when asked, the customer's account). The account's customer row is locked first, so that arrears ids of one
// account are allocated one transaction at a time.
Result<int64_t> ArrearsImport(const Context& ctx, database::Tx& tx, const ImportRequest& req,
                              const currency::Money& amount, const std::optional<currency::Money>& paid,
                              const Record& row, std::string* account = nullptr);

// notifyCustOfArrears queues the arrears notice of every summary on the
// transaction. A failed notice is logged and never fails the import; only an
// error that has ended the transaction (a deadlock) is returned.
Status notifyCustOfArrears(const Context& ctx, database::Tx& tx, const std::string& portal,
                           const std::vector<CustomersWithArrearsSummery>& summaries);

}  // namespace vorla::arrears
