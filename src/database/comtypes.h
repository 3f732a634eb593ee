// The com-type catalogue: how meters of each kind are reached. A managed com
// type is one the service runs a connector pipe for; the smart flag and the
// read sources are carried and published only.
#pragma once

#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// One source of meter reads for a com type.
struct Source {
  std::string Name;
  bool PullReads = false;
};

struct ComType {
  std::string Com;
  bool Smart = false;
  bool Managed = false;
  std::vector<database::Source> Source;
};

// The whole catalogue keyed by com-type name (ascending byte order).
using Coms = std::map<std::string, ComType>;

// JSON forms: {"name","pull_reads"}; {"com","smart","managed","source"} with
// "source" left out when empty; Coms as an object keyed by name.
nlohmann::ordered_json ToJSON(const Source& s);
nlohmann::ordered_json ToJSON(const ComType& c);
nlohmann::ordered_json ToJSON(const Coms& coms);

// Log forms: a source logs "name" and "pull reads"; a com type logs "com" and
// its sources under "source" (its flags are not logged).
nlohmann::ordered_json LogObject(const Source& s);
nlohmann::ordered_json LogObject(const ComType& c);

// GetAllComs loads the whole catalogue: every row of com with its read
// sources in the order stored. A later row with the same name replaces an
// earlier one.
Result<Coms> GetAllComs(Database& db);

// ValidateComTypeTx tells whether com names a catalogue entry with a non-zero
// number, inside the caller's transaction; any failure answers false.
bool ValidateComTypeTx(Tx& tx, const std::string& com);

}  // namespace vorla::database
