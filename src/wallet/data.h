// The result of the wallet listings and adjustments.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace vorla::wallet {

struct WalletEntry {
  std::string Account;
  std::string Balance;
};

struct Data {
  int64_t Imported = 0;
  std::vector<WalletEntry> Wallets;
};

// JSON form of an entry: "account" and "balance", each left out when empty.
inline nlohmann::ordered_json ToJSON(const WalletEntry& w) {
  nlohmann::ordered_json e = nlohmann::ordered_json::object();
  if (!w.Account.empty()) e["account"] = w.Account;
  if (!w.Balance.empty()) e["balance"] = w.Balance;
  return e;
}

// JSON form: "imported" and "wallets" left out when 0 or empty.
inline nlohmann::ordered_json ToJSON(const Data& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (d.Imported != 0) j["imported"] = d.Imported;
  if (!d.Wallets.empty()) {
    nlohmann::ordered_json ws = nlohmann::ordered_json::array();
    for (const auto& w : d.Wallets) ws.push_back(ToJSON(w));
    j["wallets"] = std::move(ws);
  }
  return j;
}

}  // namespace vorla::wallet
