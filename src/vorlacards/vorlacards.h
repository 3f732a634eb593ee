// Prepaid cards: verifying a set of cards (can they be sold, what are they
// worth), selling them to a vendor (activation, which charges the buyer's
// vendor balance with two ledger rows), and making new cards (generator.h).
// Card numbers are secrets: they are given back to the caller and never
// written to a log line or an error text.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/vorlacards.h"

namespace vorla::vorlacards {

using database::VorlaCard;
using database::VorlaCards;

// How the card values of a request are read.
inline constexpr const char* kOptionBatch = "batch";  // batch numbers
inline constexpr const char* kOptionRange = "range";  // the ends of a range of serial numbers
// The empty option: serial numbers.

// The ledger of a card sale.
inline constexpr const char* kGLSource = "cards";
inline constexpr const char* kCOASale = "1030";      // debited with the sale
inline constexpr const char* kCOAPrepaid = "2400";   // credited with the sale
// The width of the ledger's transaction column, which holds "VC:" and the
// card values of the request.
inline constexpr size_t kGLTransIDWidth = 32;

// Data is the reply of the card route's three modes.
struct Data {
  int64_t Activated = 0;
  int64_t Verified = 0;
  int64_t Generated = 0;
  std::string Value;               // display text of a money amount
  std::vector<std::string> Cards;  // the card numbers
  int64_t Batch = 0;
  std::string Charset;
  int64_t Length = 0;
};

// JSON form: "cards" null when there are none; "charset" and "length" left
// out when empty or 0.
nlohmann::ordered_json ToJSON(const Data& d);
// Log form: the JSON form with the number of cards in place of their numbers.
nlohmann::ordered_json LogObject(const Data& d);

// CardList gives the serial numbers a request names: with option "batch"
// those of each batch in turn, with "range" those from the lower to the
// higher of the first and the last value, otherwise the values themselves.
// Failure: "failed to get vorlacards: ...".
Result<std::vector<int64_t>> CardList(const Context& ctx, database::Database& db, const std::string& portal,
                                      const std::string& option, const std::vector<int64_t>& values);

// Unique keeps the first of each serial number, in order.
std::vector<int64_t> Unique(const std::vector<int64_t>& serials);

// VerifyCards reads every card of the list, a block of cards a statement;
// the cards come back in list order. Any card that cannot be sold fails the whole list:
// "failed to get vorlacard '<serial>': ...".
Result<VorlaCards> VerifyCards(const Context& ctx, database::Database& db, const std::string& portal,
                               const std::string& currency, const std::vector<int64_t>& serials);

// Verify tells whether every card named can be sold and what they are
// worth; a card named twice counts once. Changes nothing. Failures: the
// portal read's, "failed to get vorlacards: ...", "failed to verify
// vorlacards: ...".
Result<Data> Verify(const Context& ctx, database::Database& db, const std::string& portal, const std::string& option,
                    const std::vector<int64_t>& values);

// SaleTransID is the ledger's transaction text of a sale: "VC:" and the
// values of the request joined by ", ", cut after the last whole value that
// fits the ledger's column.
std::string SaleTransID(const std::vector<int64_t>& values);

// Activate sells the cards named that can be sold, each once, from seller to
// buyer, in one transaction on db (the pool; retried on deadlocks): the
// cards are locked, marked sold, and their remaining value is charged to the
// buyer's vendor balance with a debit and a credit ledger row. Cards that
// cannot be sold (sold already, expired, empty, of another portal) are
// skipped; when none is left nothing is charged. Any failure leaves no card
// marked and nothing charged. Failures: the portal read's, "failed to get
// vorlacards: ...", "failed to activate vorlacards: ...", "failed to update
// the vendor balance for Vorlacards: ..." (no such buyer, a buyer without a
// vendor balance, a failed ledger row or balance change), or the commit's.
Result<Data> Activate(const Context& ctx, database::Database& db, const std::string& portal,
                      const std::string& option, const std::string& seller, const std::string& buyer,
                      const std::vector<int64_t>& values);

}  // namespace vorla::vorlacards
