// Constructors of new transaction and ledger records: the caller fills in
// the type, status and amounts and writes them through src/database.
#pragma once

#include <string>

#include "database/gl.h"
#include "database/transactions.h"
#include "database/wallets.h"

namespace vorla::transaction {

// NewTransaction starts a transaction of the service: the five keys given,
// created and last change now, source "api", ten empty block tiers, three
// zero levies and every money field zero in the currency code. Type, status
// and sub-status stay empty.
database::Transaction NewTransaction(const std::string& portal, const std::string& login, const std::string& account,
                                     const std::string& locID, const std::string& serialNumber,
                                     const std::string& currencyCode);

// NewWallTransGL starts the ledger posting of a currency-wallet movement:
// portal and login of the movement, its wallet as the account, created now,
// source "vorla-api" and the movement's transaction as decimal text. The
// code and the amounts are the caller's.
database::GL NewWallTransGL(const database::WallTran& w);

}  // namespace vorla::transaction
