// The e-mail queue, table email: one row per outbound e-mail. Rows are queued
// "SEND"; the sender of the row's portal claims it ("SENDING", the claim time
// stamped in the same conditional UPDATE), sends it over SMTP and stores the
// outcome: "SENT", "ERRORWITHRETRY" (claimed again at the next pass) or
// "ERROR" (given up). A row left "SENDING" by a stop or a crash is claimed
// again after the claim time-out, so no message is lost, and of several
// senders on one database only one claims a row.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// The queue state of an e-mail, stored as its text form.
enum class EmailAction : int {
  Send = 0,            // "SEND": queued
  Sending = 1,         // "SENDING": claimed by a sender
  Sent = 2,            // "SENT": the SMTP server took it
  Error = 3,           // "ERROR": given up
  ErrorWithRetry = 4,  // "ERRORWITHRETRY": an attempt failed; claimed again at the next pass
  Invalid = 5,         // "INVALID": recognised when read; never written here
  Unknown = 6,         // any other stored text
};

// String gives the text form; ParseEmailAction compares the whole text, case
// included, and gives Unknown for any other text.
std::string_view String(EmailAction a);
EmailAction ParseEmailAction(std::string_view text);

struct Email {
  int64_t Uniq = 0;
  Time Created = ZeroTime();
  std::string Portal;
  EmailAction Status = EmailAction::Send;
  std::string Login;
  std::string Account;
  std::string Email;
  std::string Subject;
  std::string Body;
  int64_t RetryCount = 0;
};

// JSON form: the field names as keys, in field order, every key present;
// Status as its text form, Created in RFC 3339 in zone (nullptr: UTC).
nlohmann::ordered_json ToJSON(const Email& e, const date::time_zone* zone);

// Log form: "uniq", "created", "portal", "status", "login", "account",
// "email address", "subject", "body", "retry count".
nlohmann::ordered_json LogObject(const Email& e);

// InsertEmail queues the message: Created becomes now and Status "SEND",
// whatever e held; the retry count is the table's default (0). Returns the
// stored record with its new Uniq. Failure: "failed to queue new email to
// send: ...".
Result<Email> InsertEmail(const Context& ctx, Database& db, Email e);

// What a claim takes: at most limit rows a pass, and rows "SENDING" for
// longer than claimTimeout (a stop or a crash left them) count as waiting.
struct EmailClaimRule {
  int limit = 50;
  std::chrono::seconds claimTimeout{600};
};

// GetQueuedEmails claims the portal's waiting e-mail, oldest first, at most
// rule.limit rows: each row "SEND", "ERRORWITHRETRY" or stuck "SENDING" is
// marked "SENDING" by a conditional UPDATE, and only the rows this call
// changed are returned (a row another sender took in between is left to
// it). The records carry the status they were read with. Errors: "failed to
// get list of emails to send: ...", "failed to parse email information:
// ...", "failed to update email status: ..." (rows claimed before the
// failure are returned to no one and are claimed again after the time-out).
Result<std::vector<Email>> GetQueuedEmails(const Context& ctx, Database& db, const std::string& portal,
                                           const EmailClaimRule& rule);

// UpdateEmail stores status and retry count of the row of e.Uniq. The
// database's error is returned unwrapped.
Status UpdateEmail(const Context& ctx, Database& db, const Email& e);

}  // namespace vorla::database
