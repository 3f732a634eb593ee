/*
 * Renders an arrears summary and an import result as JSON, with keys in the order they are
 * assigned; the result's form builds its customer list from the summary's form.
 */
#include "arrears/summary.h"

namespace vorla::arrears {

nlohmann::ordered_json ToJSON(const CustomersWithArrearsSummery& s, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!s.Account.empty()) j["account"] = s.Account;
  if (s.ID != 0) j["arrears_id"] = s.ID;
  if (!s.Arrears.empty()) j["arrears_amount"] = s.Arrears;
  // Written without a check, so a summary whose start date was never set shows the zero time.
  j["start_date"] = timefmt::FormatRFC3339(s.StartDate, zone);
  if (!s.Type.empty()) j["arrears_type"] = s.Type;
  return j;
}

nlohmann::ordered_json ToJSON(const ImportData& d, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.Imported != 0) j["records_imported"] = d.Imported;
  if (!d.Customers.empty()) {
    nlohmann::ordered_json cs = nlohmann::ordered_json::array();
    for (const auto& c : d.Customers) cs.push_back(ToJSON(c, zone));
    j["customers"] = std::move(cs);
  }
  return j;
}

}  // namespace vorla::arrears
