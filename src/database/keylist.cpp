#include "database/keylist.h"

#include <nlohmann/json.hpp>

namespace vorla::database {

std::string KeyList(const std::vector<std::vector<std::string>>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    nlohmann::json entry = nlohmann::json::array();
    entry.push_back(i);
    for (const auto& text : entries[i]) entry.push_back(text);
    list.push_back(std::move(entry));
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

}  // namespace vorla::database
