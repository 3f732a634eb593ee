// The import key lists: for every customer or location of a portal, the
// system's key beside the key an import file uses for it.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "import/engine.h"

namespace vorla::import {

// parseKeyMap appends one KeyMap per entry (key as VorlaKey, value as ExtKey)
// and sorts the whole list by VorlaKey, byte by byte.
void parseKeyMap(const std::map<std::string, std::string>& keys, std::vector<KeyMap>& list);

// GetKeyMappings lists the keys of the portal's customers (account beside
// contract) or locations (locid beside location name), sorted by the
// system's key; another table gives an empty list. Failures: "failed to get
// customer key map: ...", "failed to get location key map: ...".
Result<std::vector<KeyMap>> GetKeyMappings(const Context& ctx, database::Database& db, const std::string& portal,
                                           const std::string& table);

}  // namespace vorla::import
