// General ledger: one row of table gl per posting. Debit and credit hold
// major units; in memory they are Money in the currency of the posting's
// portal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/transactions.h"

namespace vorla::database {

struct GL {
  std::string Portal;
  std::string Login;
  std::string Account;
  Time Created = ZeroTime();
  std::string Source;
  std::string TransID;  // the transaction's uniq in decimal
  std::string COA;
  std::optional<Money> Debit;   // absent: written as 0
  std::optional<Money> Credit;  // absent: written as 0
  std::string Description;
  Time LastMod = ZeroTime();  // neither written nor read here
  int64_t ArrearID = 0;
  int64_t Batch = 0;
  Time Exported = ZeroTime();  // unset: written as the zero date-time
  std::string ExpInvNum;
  int8_t ARTrans = 0;
  int8_t VendorTrans = 0;
  std::string VendorNumber;
};

using GLs = std::vector<GL>;

// JSON form: every key but the times left out when empty.
nlohmann::ordered_json ToJSON(const GL& g, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const GLs& gs, const date::time_zone* zone);
// Log form: debit and credit in their JSON form.
nlohmann::ordered_json LogObject(const GL& g, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const GLs& gs, const date::time_zone* zone);

// AddGLEntry inserts one posting. Error: "failed to run query: ...".
Status AddGLEntry(const Context& ctx, Database& db, const GL& g);
// AddGLEntries inserts the postings in their order with a few multi-row
// statements. Error: "failed to run query: ...".
Status AddGLEntries(const Context& ctx, Database& db, const std::vector<GL>& gs);

// GetTransactionGLs reads the postings of the transaction (its uniq and
// account), debit and credit in the portal's currency code as it stands.
// Errors: "failed to look up portal for GL records, err: ...", "failed to get
// GL info: ...", "failed to parse GL info: ...".
Result<GLs> GetTransactionGLs(const Context& ctx, Database& db, const Transaction& t);

}  // namespace vorla::database
