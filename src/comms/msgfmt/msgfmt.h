// Customer notices written from message templates: rows of table content,
// one per portal (or "*"), template ID and language, whose text holds
// placeholders in square brackets ("[amount]"). FormatTokens picks the
// language, fetches the template and fills its placeholders from a Tokens
// record.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::msgfmt {

// The values of one notice. Amounts are texts already printed in the
// portal's currency.
struct Tokens {
  std::string Portal;
  std::string Account;  // decides the language when set
  std::string SerialNumber;
  std::string Amount;
  database::Time StartDate = database::ZeroTime();
  double Units = 0;
  std::string ToWallet;
  std::string Unit;
  std::string CurrencyAmt;
  double UnitAmt = 0;
  std::string EstCurrencyAmt;
  std::string STSToken;  // several tokens joined by "-"
  std::string ToArrears;
  std::string ArrearsBal;
  double AvgUnitUsage = 0;
  std::string AvgCurrUsage;
  int64_t ETADays = 0;
};

// Log form: the seventeen fields in order ("currency_wallet" for
// CurrencyAmt); the STS token, a credential, masked.
nlohmann::ordered_json LogObject(const Tokens& t);

// DecodeTokens reads a JSON object of the keys portal, account,
// serial_number, amount, start_date (RFC 3339), units, to_wallet, unit,
// currency_amt, unit_amt, est_currency_amt, sts_token, arrears, arrears_bal,
// avg_unit_usage, avg_curr_usage and eta_days. A key matches in another
// letter case when the exact one is absent; other keys and nulls are
// ignored; a value of the wrong type fails the whole body (kind
// InvalidInput).
Result<Tokens> DecodeTokens(std::string_view body);

// The formatted texts: SMS holds the notice; Email stays empty.
struct Msg {
  std::string SMS;
  std::string Email;
};

// JSON form: "sms" and "email", always both.
nlohmann::ordered_json ToJSON(const Msg& m);

// FormatTokens formats the template contentID for the tokens. Language: the
// customer's DefaultLang (even when empty) when Account is set; otherwise
// "en" for the portal "*", else the portal's configured Lang, or "en". A
// template missing in that language is taken in "en". Errors: "failed
// looking up customer account information: ...", or the template fetch's
// error; the Msg is then empty.
Result<Msg> FormatTokens(const Context& ctx, database::Database& db, const std::string& contentID,
                         const Tokens& t);

// The placeholder values of a notice, keyed by placeholder name. zone
// prints StartDate's day (nullptr: UTC).
std::map<std::string, std::string> parseMsgData(const Tokens& t, const date::time_zone* zone);

// Format replaces every "[key]" of text whose key the map holds by its
// value, in one pass: a value is inserted as it stands and never read again
// for placeholders. Brackets naming no key stay.
std::string Format(std::string_view text, const std::map<std::string, std::string>& data);

// formatSTStoken groups a token text for reading: each "-"-separated part in
// groups of four characters, at least five group slots (empty ones
// included) joined by single spaces, the parts joined by " - ". A 20-digit
// token gives five groups; the empty token four spaces. Longer parts get
// further groups.
std::string formatSTStoken(std::string_view token);

}  // namespace vorla::msgfmt
