// New journal rows of a currency wallet.
#pragma once

#include <string>

#include "database/wallets.h"

namespace vorla::wallet {

// NewCurrencyWallTrans starts a movement of the account's currency wallet:
// the portal, account, login and type given, a zero amount in the currency
// code and created now; every other field empty.
database::WallTran NewCurrencyWallTrans(const std::string& portal, const std::string& account,
                                        const std::string& login, const std::string& type,
                                        const std::string& currencyCode);

}  // namespace vorla::wallet
