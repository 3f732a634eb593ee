// Transactions: one row of table transactions per money or energy movement,
// and the readers the service needs. Money columns hold major units; in memory
// every amount is Money in the currency of the transaction's portal.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"

namespace vorla::database {

using currency::Money;

// Energy and money of one consumption block.
struct BlockTier {
  int64_t Wh = 0;
  Money Amt;
};

struct Levy {
  Money Amt;
};

struct CreditCard {
  std::string CCNum;
  std::string AuthCode;
  std::string CCTrans;
};

struct Check {
  int64_t CheckNum = 0;
  std::string CheckName;
  std::string BankName;
};

struct Transaction {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Login;
  std::string Account;
  std::string LocID;
  std::string SerialNumber;
  Time Created = ZeroTime();
  std::string Type;
  struct CreditCard CreditCard;
  std::string Transaction;
  std::string PayInfo;
  std::string Source;
  std::string Status;
  std::string SubStatus;
  std::string STSToken;  // a credential: never logged
  std::string Tariff;
  std::string SubTariff;
  Money Paid;
  std::string Currency;
  Money Amount;
  Money Fixed;
  Money Arrears;
  Money Charges;
  Money Services;
  Money KVADemandCharge;
  Money Fuel;
  Money VAT;
  int64_t Wh = 0;
  Money Cfw;
  Money Cfng;
  Money Other;
  std::array<BlockTier, 10> BTs;
  Money MgmtFee;
  Money MgmtFeeTax;
  std::string Description;
  int64_t BatchNum = 0;
  Money VendorAddTransFee;
  Time LastMod = ZeroTime();
  int16_t VendorTrans = 0;
  std::string VendorNumber;
  Money Wallet;
  struct Check Check;
  std::array<struct Levy, 3> Levy;
  std::string GovNum;
  std::string Gnt;
  std::string TID;
  std::string Units;
};

// GetTransaction reads the row whose uniq is id (any portal). Amounts are
// Money of the portal's currency ("USD" when the portal has none). A NULL in
// a column that must hold a value fails the whole read; NULL times read as
// 1970-01-01 00:00:01 in the database's zone. Errors: "failed to get
// transaction details: ..." (a missing row: kind NotFound), or the portal
// lookup's error.
Result<Transaction> GetTransaction(const Context& ctx, Database& db, int64_t id);

// GetLastTransactionWithToken reads the newest transaction (by created) of
// the account and serial number whose STS token is not empty, any portal.
// Errors: "no previous transaction with STS token for account and meter"
// (kind NotFound), "failed to lookup transaction information for account and
// meter: ...", or GetTransaction's error.
Result<Transaction> GetLastTransactionWithToken(const Context& ctx, Database& db, const std::string& account,
                                                const std::string& serialNumber);

// AverageServices is the average of the services column over the portal's
// transactions of the account with services above 0 created within the last
// `days` days of the database's clock; 0 when there are none. The query's
// error comes unwrapped.
Result<double> AverageServices(const Context& ctx, Database& db, const std::string& portal,
                               const std::string& account, int64_t days);

// The transactions row that records the STS tokens of a command.
struct TokenTransaction {
  std::string Portal;
  std::string Account;
  std::string Type;
  std::string SubStatus;
  Time Created = ZeroTime();
  std::string WH;          // kWh as sent to the token generator
  std::string STSToken;    // token1, or "token1-token2": a credential, never logged
  std::string SerialNumber;
  std::string Login;
  std::string LocID;
};

// InsertTokenTransaction inserts the row: status "APPROVED", source "web",
// currency "FREE", amounts 0, the fields as given. The statement's error
// comes unwrapped.
Status InsertTokenTransaction(const Context& ctx, Database& db, const TokenTransaction& t);

}  // namespace vorla::database
