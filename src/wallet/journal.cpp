/*
 * Prepares a currency wallet's journal row in memory; the caller sets the amount and the remaining
 * fields, then inserts it.
 */
#include "wallet/journal.h"

#include <chrono>

namespace vorla::wallet {

database::WallTran NewCurrencyWallTrans(const std::string& portal, const std::string& account,
                                        const std::string& login, const std::string& type,
                                        const std::string& currencyCode) {
  database::WallTran w;
  w.Portal = portal;
  w.Wallet = account;
  w.Login = login;
  w.Type = type;
  w.Amount = currency::Money(0, currencyCode);
  // Fractions of a second are dropped, so 10:15:30.9 becomes 10:15:30.
  w.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  return w;
}

}  // namespace vorla::wallet
