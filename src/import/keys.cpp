/*
 * Builds the list pairing the system's record keys with those import files use. GetKeyMappings
 * chooses the query by table name and hands the resulting map to parseKeyMap, which turns it into
 * a sorted list.
 */
#include "import/keys.h"

#include <algorithm>

#include "clog/clog.h"
#include "database/imports.h"

namespace vorla::import {

void parseKeyMap(const std::map<std::string, std::string>& keys, std::vector<KeyMap>& list) {
  for (const auto& [k, v] : keys) list.push_back(KeyMap{k, v});
  // The map already comes in key order, so the sort matters only when list held entries before.
  // Being stable, it keeps those ahead of new ones with the same VorlaKey.
  std::stable_sort(list.begin(), list.end(), [](const KeyMap& a, const KeyMap& b) { return a.VorlaKey < b.VorlaKey; });
}

Result<std::vector<KeyMap>> GetKeyMappings(const Context& ctx, database::Database& db, const std::string& portal,
                                           const std::string& table) {
  auto log = clog::Get(&ctx);
  log.Info("fetching import key map", {{"table", table}});
  std::vector<KeyMap> list;
  if (table == kCustomers) {
    auto keys = database::GetCustomerKeys(db, portal);
    if (!keys) {
      auto err = keys.error().Wrap("failed to get customer key map: ");
      log.Error("failed to get customer account and contract ID information for import key mapping",
                {{"portal", portal}, {"table", table}, {"error", err.msg}});
      return std::unexpected(err);
    }
    log.Debug("db.GetCustomerKeys returned with", {{"count", keys->size()}});
    parseKeyMap(*keys, list);
  } else if (table == kLocations) {
    auto keys = database::GetLocationKeys(db, portal);
    if (!keys) {
      auto err = keys.error().Wrap("failed to get location key map: ");
      log.Error("failed to get location locid and locname ID information for import key mapping",
                {{"portal", portal}, {"table", table}, {"error", err.msg}});
      return std::unexpected(err);
    }
    log.Debug("db.GetLocationKeys returned with", {{"count", keys->size()}});
    parseKeyMap(*keys, list);
  }
  // Meters and unknown names arrive here without a query, so an empty list does not tell them from
  // a portal with no records.
  return list;
}

}  // namespace vorla::import
