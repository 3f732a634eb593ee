// The reference tables: babel (translations of short English phrases),
// content (message templates by portal, template ID and language) and units
// (the units of measure the vending system supports). Their statements run
// without the request's context: a lookup is not cut short by a request's end.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// Content is one message template.
struct Content {
  std::string Portal;  // in a returned record: the portal asked for
  std::string ContentID;
  std::string Lang;
  std::string Content;
  std::string Comments;
};

// Unit is one supported unit of measure.
struct Unit {
  int64_t Uniq = 0;
  std::string Unit;
  std::string Desc;
};
using UnitArray = std::vector<struct Unit>;

// JSON form of a unit: "unit" and "desc", each left out when empty.
nlohmann::ordered_json ToJSON(const struct Unit& u);
// JSON form of a list: null when empty.
nlohmann::ordered_json ToJSON(const UnitArray& us);
// Log forms: "unit" and "description".
nlohmann::ordered_json LogObject(const struct Unit& u);
nlohmann::ordered_json LogObject(const UnitArray& us);

// BabelTrans returns the display text of an English phrase in a language. A
// phrase the table lacks is added with the phrase itself as its display text
// (a failed insert is ignored) and returned unchanged; every use is counted.
// Only a failed lookup is reported: "failed to insert new entry to babel: ...".
Result<std::string> BabelTrans(Database& db, const std::string& english, const std::string& lang);

// FetchMessageTemplate fills tmpl with the newest template of the ID and
// language that belongs to the portal or to "*". On failure tmpl is emptied
// and the error is "failed to parse message template information: ..."; a
// missing template keeps the kind NotFound.
Status FetchMessageTemplate(Database& db, const std::string& portal, const std::string& contentID,
                            const std::string& lang, struct Content& tmpl);

// GetUnits lists the supported units in the database's order; a row with a
// NULL unit or description is left out. Failure: "failed to get list of units: ...".
Result<UnitArray> GetUnits(Database& db);

}  // namespace vorla::database
