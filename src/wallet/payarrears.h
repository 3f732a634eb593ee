// Paying arrears from currency wallets: for each account of a portal with a
// positive currency wallet and a net arrears debt, the smaller of the two is
// spent on the account's outstanding arrears, oldest first, in a database
// transaction of the account's own: a "wallet" transaction, the wallet
// lowered by the amount with a "SPEND" journal row, a "2200" ledger debit
// and, for each arrear paid, a "1100" credit and a "payment" row.
//
// The amount is worked out under the account's locks from what the locked
// rows hold (wallet balance, arrears rows), never from an earlier read: two
// runs over one account spend its money once, and the amount never exceeds
// what the chosen arrears still owe, so no arrear is overpaid and the wallet
// never gives more than the arrears receive.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/arrears.h"
#include "database/database.h"

namespace vorla::wallet {

// Ledger codes of a payment from a wallet.
inline constexpr const char* kCOAWalletDebit = "2200";
inline constexpr const char* kCOAArrearsCredit = "1100";

// OutstandingArrears turns an account's arrears rows (ordered by start date,
// then created) into its outstanding arrears: one entry per arrears id that
// has a debt row (negative, not a reversal) and whose rows sum below zero,
// in the order of its first debt row, that row with the sum as its Amount.
database::Arrears OutstandingArrears(const database::Arrears& rows);

// The leading part of the outstanding arrears that an amount pays, and the
// sum of their outstanding amounts.
struct ArrearsToPay {
  database::Arrears arrears;
  currency::Money total;
};
// SubSliceArrears walks the outstanding arrears in order and stops after the
// one with which the running total of outstanding amounts reaches amount;
// when the list ends first, all of it.
ArrearsToPay SubSliceArrears(const database::Arrears& outstanding, const currency::Money& amount);

// AllocateWalletBal shares amount out over the arrears in order: each is paid
// in full until what remains is not more than an arrear's outstanding
// amount, which then takes the remainder. The shares, in order, by arrears
// id; an arrear left nothing gets no share.
std::vector<std::pair<int64_t, currency::Money>> AllocateWalletBal(const currency::Money& amount,
                                                                   const database::Arrears& toPay);

// PayDownAccountArrears settles one account of the portal in a transaction
// of its own (db: the pool), acting as login. Returns the amount spent (zero
// when nothing was due or available).
Result<currency::Money> PayDownAccountArrears(const Context& ctx, database::Database& db, const std::string& portal,
                                              const std::string& account, const std::string& login);

// ApplyAccountWalletsToArrears runs the whole portal; the first account that
// fails ends the run with its error, the accounts settled before it stay so.
Status ApplyAccountWalletsToArrears(const Context& ctx, database::Database& db, const std::string& portal,
                                    const std::string& login);

}  // namespace vorla::wallet
