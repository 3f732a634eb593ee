// The summary of one arrears created by an import or an account adjustment,
// and the result of an arrears import.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/timefmt.h"

namespace vorla::arrears {

struct CustomersWithArrearsSummery {
  std::string Account;
  int64_t ID = 0;
  std::string Arrears;  // display text of the amount owed
  timefmt::Time StartDate = timefmt::ZeroTime();
  std::string Type;
};

// JSON form: account, arrears_id, arrears_amount and arrears_type left out
// when empty or 0; start_date always written.
nlohmann::ordered_json ToJSON(const CustomersWithArrearsSummery& s, const date::time_zone* zone);

struct ImportData {
  int64_t Imported = 0;
  std::vector<CustomersWithArrearsSummery> Customers;
};

// JSON form: records_imported and customers, each left out when 0 or empty.
nlohmann::ordered_json ToJSON(const ImportData& d, const date::time_zone* zone);

}  // namespace vorla::arrears
