// Transactions: one row of table transactions per money or energy movement,
// and the readers the service needs. Money columns hold major units; in memory
// every amount is Money in the currency of the transaction's portal.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/systemusers.h"

namespace vorla::database {

using currency::Money;

// Status words: every row the service writes is approved.
enum class TransactionStatus { TransactionApproved = 0 };
inline constexpr const char* kApproved = "APPROVED";
std::string ToString(TransactionStatus s);

// Sub-status words (column substatus).
inline constexpr const char* kSubStatusReversed = "REVERSED";  // a row that has been reversed
inline constexpr const char* kSubStatusReversal = "REVERSAL";  // a reversal row
inline constexpr const char* kSubStatusFree = "FREE";

// Type words (column type) the service writes or treats specially.
inline constexpr const char* kTypeReversal = "REVERSAL";
inline constexpr const char* kTypeWallet = "wallet";
inline constexpr const char* kTypeCredit = "CREDIT";
inline constexpr const char* kTypeDebit = "DEBIT";
inline constexpr const char* kTypeFree = "FREE";
inline constexpr const char* kTypeArrears = "arrears";
inline constexpr const char* kTypeCash = "cash";
inline constexpr const char* kTypeMgmt = "MGMT";

// The source of the rows the arrears import writes.
inline constexpr const char* kSourceImport = "import";

// The token a reversed row keeps in place of its STS token.
inline constexpr const char* kReversedToken = "00000000000000000000";

// Energy and money of one consumption block.
struct BlockTier {
  int64_t Wh = 0;
  Money Amt;
};

struct Levy {
  Money Amt;
};

struct CreditCard {
  std::string CCNum;     // a secret: never logged whole
  std::string AuthCode;  // a secret: never logged
  std::string CCTrans;
};

// MaskCardNumber is a card number as a log line may show it: its last four
// characters behind "****" (only "****" for a number of eight or fewer, whose
// last four would be half of it); empty stays empty.
std::string MaskCardNumber(const std::string& ccnum);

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

using Transactions = std::vector<Transaction>;

// JSON form: every key left out when its field is empty or zero, except the
// two times and the card and cheque records, which are always written.
nlohmann::ordered_json ToJSON(const Transaction& t, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const Transactions& ts, const date::time_zone* zone);
// Log form: money as display text; the login, the STS token, the card and
// cheque details, gov_num, gnt, tid and units are left out.
nlohmann::ordered_json LogObject(const Transaction& t, const date::time_zone* zone);
nlohmann::ordered_json LogObject(const Transactions& ts, const date::time_zone* zone);

// One transaction type of a cashier batch and the display text of its sum.
struct AmountOwedByType {
  std::string Type;
  std::string Amount;
};
using AmountsOwedByType = std::vector<AmountOwedByType>;
nlohmann::ordered_json ToJSON(const AmountOwedByType& a);
nlohmann::ordered_json ToJSON(const AmountsOwedByType& as);
nlohmann::ordered_json LogObject(const AmountOwedByType& a);
nlohmann::ordered_json LogObject(const AmountsOwedByType& as);

// InsertTransaction inserts every column but uniq (money as exact decimal
// text) and returns the new uniq. Error: "failed to insert new transaction
// record: ...".
Result<int64_t> InsertTransaction(const Context& ctx, Database& db, const Transaction& t);

// GetTransaction reads the row whose uniq is id (any portal). Amounts are
// Money of the portal's currency ("USD" when the portal has none). A NULL in
// a column that must hold a value fails the whole read; NULL times read as
// 1970-01-01 00:00:01 in the database's zone. Errors: "failed to get
// transaction details: ..." (a missing row: kind NotFound), or the portal
// lookup's error.
Result<Transaction> GetTransaction(const Context& ctx, Database& db, int64_t id);

// GetTransactionsByDateRange reads the portal's transactions created between
// start and end, both included. Errors: "failed to get list of transactions:
// ...", or the first failing GetTransaction's error; no list on failure.
Result<Transactions> GetTransactionsByDateRange(const Context& ctx, Database& db, const std::string& portal,
                                                Time start, Time end);

// One sale of the transaction dump, with its customer's contract and name
// (empty when the portal holds no customer of that account or contract).
struct DumpedTransaction {
  int64_t Uniq = 0;
  std::string VendorNumber, Login, Account, SerialNumber, Type, PayInfo;
  Time Created = ZeroTime();
  Money Arrears, Services, Wallet, Amount;
  int64_t Wh = 0;
  int64_t CheckNum = 0;
  std::string CheckName;
  std::string Contract, Name;
};

// EachTransactionInRange hands the portal's transactions created between
// start and end (both included), oldest first, to fn as they are read: one
// statement for the whole range, customers included, and a transaction at
// a time in memory. Errors: "failed to get list of transactions: ...",
// "failed to parse transaction information: ...", the portal lookup's, or
// fn's own, unwrapped.
Status EachTransactionInRange(const Context& ctx, Database& db, const std::string& portal, Time start, Time end,
                              const std::function<Status(const DumpedTransaction&)>& fn);

// GetLastTransactionWithToken reads the newest transaction (by created) of
// the portal's account and serial number whose STS token is not empty.
// Errors: "no previous transaction with STS token for account and meter"
// (kind NotFound), "failed to lookup transaction information for account and
// meter: ...", or GetTransaction's error.
Result<Transaction> GetLastTransactionWithToken(const Context& ctx, Database& db, const std::string& portal,
                                                const std::string& account, const std::string& serialNumber);

// GetTransactionsForBatch sums the amounts of the cashier's batch, leaving
// out the types "VC", "CC" and "MGMT"; zero when there are none. Errors:
// "failed to get list of transactions: ...", or the portal lookup's error.
Result<Money> GetTransactionsForBatch(const Context& ctx, Database& db, const SystemUser& user, int64_t batch);

// TransactionBatchAmtByType is the same sum per type, as display text.
// Errors: "failed to get transaction amount for transaction type: ...", or
// the portal lookup's error.
Result<AmountsOwedByType> TransactionBatchAmtByType(const Context& ctx, Database& db, const SystemUser& user,
                                                    int64_t batch);

// ReverseTransaction marks the row reversed: sub-status "REVERSED", and a
// token, when the row had one, replaced by twenty zeros. A row already
// reversed is left alone and fails with kind Conflict, so that concurrent
// reversals of one transaction mark it once. Errors: "failed to check
// transacaton for an STS token, ..." (a missing row included), "failed to
// reverse transaction record: ...".
Status ReverseTransaction(const Context& ctx, Database& db, int64_t id);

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

// NewTransaction starts a transaction of the service: the five keys given,
// created and last change now, source "api", ten empty block tiers, three
// zero levies and every money field zero in the currency code. Type, status
// and sub-status stay empty.
Transaction NewTransaction(const std::string& portal, const std::string& login, const std::string& account,
                           const std::string& locID, const std::string& serialNumber, const std::string& currencyCode);

}  // namespace vorla::database
