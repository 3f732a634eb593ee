// Making prepaid cards: new card numbers drawn from OpenSSL's CSPRNG, unique
// over all portals, stored in one transaction, and one export line per card
// appended to an export file after the cards are stored.
#pragma once

#include <cstdint>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "currency/currency.h"
#include "database/database.h"
#include "vorlacards/vorlacards.h"

namespace vorla::vorlacards {

// The charset of Luhn card numbers; any other charset gives plain digits.
inline constexpr const char* kCharsetLuhn = "n";
// The characters of plain card numbers, each drawn with the same chance.
inline constexpr std::string_view kAlphabet = "1234567890";
// Draws of one card number before the run gives up (a short number space
// is soon used up).
inline constexpr int kMaxDraws = 100;

// A generation run.
struct GenerateRequest {
  std::string Portal;
  std::string Login;  // the creator
  int64_t Qty = 0;
  currency::Money Value;  // the value of each card; its currency is the portal's
  std::string Charset;
  int64_t Length = 0;
  int64_t Batch = 0;
  database::Time Expires = database::ZeroTime();
  std::string ExportOption;  // empty: no export
  std::string ExportDir;     // the setting: a directory, or a pattern whose first match is used
};

// VorlacardGenerator makes Qty cards of the request. It checks the export
// option and the export directory first, stores every card in one
// transaction (retried on deadlocks) and appends the export lines after the
// commit: a run that fails before that leaves no card and no line. Failures:
// the portal read's, "failed to generate vorlacard: ...", "failed to insert
// vorlacards: ...", "failed to export vorlacard: ..." (a failed write after
// the commit says so: the cards are stored).
Result<Data> VorlacardGenerator(const Context& ctx, database::Database& db, const GenerateRequest& req);

// couponGenerator draws a new card number of the charset and length that no
// stored card has. Failures: "failed to generate random number: ..." (twice),
// "failed to check vorlacard: failed to get vorlacard: ...".
Result<std::string> couponGenerator(const Context& ctx, database::Database& db, const std::string& charset,
                                    int64_t length);

// generateRandNum draws an integer from 0 up to bound (excluded), every value
// equally likely (rejection sampling). Failure: "failed to generate random
// number: ...".
Result<int64_t> generateRandNum(int64_t bound);

// RandomDigits draws n characters of alphabet, each equally likely.
// Failure: "failed to generate random number: ...".
Result<std::string> RandomDigits(int64_t n, std::string_view alphabet);

// generateLuhn gives a Luhn number of length characters: length - 1 random
// digits and their check digit ("0" for a length of 1 or less).
Result<std::string> generateLuhn(int64_t length);

// calculateLuhnSum is the Luhn sum of digits, doubling the digits at the
// positions i (from 0, left to right) with i % 2 == parity. Failure:
// "invalid digit".
Result<int> calculateLuhnSum(std::string_view digits, int parity);

// calculateLuhn gives the check digit of digits and the digits followed by
// it.
Result<std::pair<std::string, std::string>> calculateLuhn(std::string_view digits);

}  // namespace vorla::vorlacards
