// Reversal of a recorded transaction: a new row of type "REVERSAL" whose
// amounts cancel the transaction's, the transaction marked reversed, a mirror
// of each of its ledger postings, arrears entries and wallet journal entries,
// the wallets re-synchronised from their journals, the cashier's vendor
// balance restored where the type calls for it, and a life note, all in one
// database transaction.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/transactions.h"

namespace vorla::transaction {

// The request: the transaction to reverse and the reason.
struct ReverseTrans {
  std::string Portal;    // portal
  int64_t ID = 0;        // id: the uniq of the transaction
  std::string LifeNote;  // life_note: the reason
};
nlohmann::ordered_json LogObject(const ReverseTrans& r);

// The reply: the reversed transaction (not the reversal row).
struct ReversedTran {
  int64_t ID = 0;
  std::string Account;
  std::string Type;
  database::Time OrigCreated = database::ZeroTime();
  std::string Amount;  // display text
};
nlohmann::ordered_json ToJSON(const ReversedTran& r, const date::time_zone* zone);

// The types whose reversal leaves the vendor balance alone.
inline constexpr const char* kNonReversalTransTypes[] = {"CC", "wallet", "cash-CC", "arrears", "writeoff", "VC",
                                                         "mpesa"};
// The types this service's wallet adjustments write ("CREDIT" from
// /transactions/adjust and the fund files, "DEBIT" from the debit files,
// "FREE" from free adjustments): none charged a vendor balance, so their
// reversal restores none.
inline constexpr const char* kAdjustmentTransTypes[] = {"CREDIT", "DEBIT", "FREE"};

// LeavesVendorBalance tells whether reversing t leaves every vendor balance
// alone: a type of either list above, or a row of the arrears import (source
// database::kSourceImport), whose "cash" row, the paid part of an imported
// debt, charged no vendor balance either. A sale ("cash" and the other sales
// types) restores its cashier's balance.
bool LeavesVendorBalance(const database::Transaction& t);

// The text every failure after the checks answers with (its cause is logged).
inline constexpr const char* kReversalFailed = "an error occurred, please try again in a few minutes";
// The refusal of a reversal row and of a transaction reversed already.
inline constexpr const char* kAlreadyReversed =
    "reversal transactions and Reversed transactions can not be reversed";

// Reverse reverses the transaction named by req, acting as the user of ctx,
// on db (the pool: it runs its own transaction, retried on deadlocks).
// Refusals: "portal does not match transaction record", "reversing ones own
// transactions is not allowed", "arrears transactions can only be written
// off", kAlreadyReversed (also for the loser of concurrent reversals of one
// transaction); a missing transaction: "failed to lookup transaction details:
// ..."; any other failure kReversalFailed, with nothing stored.
Result<ReversedTran> Reverse(const Context& ctx, database::Database& db, const ReverseTrans& req);

// BuildReversal is the reversal row of t made by login (no id yet).
database::Transaction BuildReversal(const database::Transaction& t, const std::string& login,
                                    const std::string& vendorNumber, int64_t batchNum, const std::string& reason);

}  // namespace vorla::transaction
