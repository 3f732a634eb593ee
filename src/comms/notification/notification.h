// Customer notices written from message templates: the receipt notice of a
// transaction, the balance notice of a customer's wallet and the arrears
// notice of a new arrear. Each gathers its values from the stored records
// into msgfmt::Tokens and formats the template with msgfmt::FormatTokens.
// Nothing is queued or sent here.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::notification {

struct BalanceNotice {
  std::string Account;
  std::string SerialNumber;
  double Balance = 0;
  std::string Name;  // carried, not used
  double Usage = 0;
  int64_t Days = 0;
  double Arrears = 0;  // carried, not used
};

struct Receipt {
  int64_t TransID = 0;
};

struct ArrearsNotice {
  int64_t ArrearsID = 0;
  std::string Amount;  // carried, not used: the stored debt decides
  std::string Account;
  database::Time StartDate = database::ZeroTime();  // carried, not used
};

// Which notices a message asks for: a receipt when TransID is set, a balance
// notice when its Account is set, an arrears notice when ArrearsID is set.
struct Message {
  std::string Template;
  std::string Portal;
  BalanceNotice Balance;
  struct Receipt Receipt;
  ArrearsNotice Arrears;
};

// DecodeMessage reads the JSON body: template, portal, balance_notice
// (account, serial_number, balance, name, usage, days, arrears), receipt
// (trans_id) and arrears (arrears_id, amount, account, start_date in RFC
// 3339). Keys match exactly or else without regard to case; other keys are
// ignored; a value of the wrong type fails the whole body (kind
// InvalidInput).
Result<Message> DecodeMessage(std::string_view body);

nlohmann::ordered_json LogObject(const Message& m, const date::time_zone* zone);

// FormatMessage formats every notice the message asks for, in the order
// receipt, balance, arrears, and returns the text (twice: SMS and e-mail) and
// error of the last one; a message that asks for none gives two empty texts.
// The receipt notice finds its transaction only in the message's portal.
Result<std::pair<std::string, std::string>> FormatMessage(const Context& ctx, database::Database& db,
                                                          const Message& m);

// The three notices. Errors: "failed to lookup transaction information: ...",
// "failed to lookup customer information: ...", "failed to lookup meter
// information: ...", "failed to lookup wallet information: ...", "failed to
// lookup portal information: ...", "failed to lookup arrears information:
// ...", "failed to format message: ...".
Result<std::string> formatReceipt(const Context& ctx, database::Database& db, const Message& m);
Result<std::string> formatNotice(const Context& ctx, database::Database& db, const Message& m);
Result<std::string> formatArrears(const Context& ctx, database::Database& db, const Message& m);

}  // namespace vorla::notification
