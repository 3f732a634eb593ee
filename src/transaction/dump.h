// The transaction dump: a portal's payment transactions of one 24-hour
// window, for export. Read-only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::transaction {

struct Tran {
  std::string VendorNumber;
  std::string Login;
  std::string Account, Contract, Name, SerialNumber;
  int64_t ID = 0;
  std::optional<int64_t> ReversedTransaction;  // REVERSAL rows only
  std::string Type;
  database::Time TransDate = database::ZeroTime();
  double ArrearsPayment = 0;
  double Amount = 0;
  double KWh = 0;
  int64_t CheckNumber = 0;
  std::string CheckName;
};
using TranDump = std::vector<Tran>;

nlohmann::ordered_json ToJSON(const Tran& t, const date::time_zone* zone);
// An empty dump is JSON null.
nlohmann::ordered_json ToJSON(const TranDump& d, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const Tran& t, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const TranDump& d, const date::time_zone* zone);

// The types the dump lists, in the order they are checked.
inline constexpr const char* kDumpedTypes[] = {"cash", "cash-CC", "CC",       "cash-Check", "cash-DC",
                                               "VC",   "wallet",  "arrears", "writeoff",   "REVERSAL"};

// The window ends at end and starts 86,399 seconds before it, both included.
inline constexpr std::chrono::seconds kDumpWindow{24 * 60 * 60 - 1};

// EachExported hands the portal's dumped transactions of the window ending
// at end to fn as they are read, oldest first (a day of any size costs one
// transaction at a time). A transaction whose account has no customer in
// the portal is listed with an empty contract and name. Errors: the read's
// (logged), or fn's, unwrapped.
Status EachExported(const Context& ctx, database::Database& db, const std::string& portal, database::Time end,
                    const std::function<Status(const Tran&)>& fn);

// TransactionExport is EachExported into a list; a failed read gives an
// empty list.
TranDump TransactionExport(const Context& ctx, database::Database& db, const std::string& portal,
                           database::Time end);

}  // namespace vorla::transaction
