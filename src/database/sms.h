// The SMS queue, table sms: one row per outbound message. Messages are queued
// "SEND"; the background sender claims a row ("SENDING", with the claim time
// stamped in the same conditional UPDATE), hands it to the portal's gateway
// and stores the outcome: "SENT", "ERRORWITHRETRY" (claimable again once the
// portal's retry window has passed) or "INVALID" (given up). A row left
// "SENDING" by a stop or a crash is claimed again after the claim time-out.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::database {

// The queue state of a message, stored as its text form.
enum class SMSAction : int {
  Send = 0,            // "SEND": queued, waiting for the sender
  In = 1,              // "IN": recognised when read; never written here
  Sending = 2,         // "SENDING": claimed by a sender
  Sent = 3,            // "SENT": the gateway took the message
  Error = 4,           // "ERROR": recognised when read; never written here
  ErrorWithRetry = 5,  // "ERRORWITHRETRY": failed, tried again after the retry window
  Invalid = 6,         // "INVALID": given up
  Unknown = 7,         // any other stored text
};

// String gives the text form; Parse compares the whole text, case included,
// and gives Unknown for any text but the seven others.
std::string_view String(SMSAction a);
SMSAction ParseSMSAction(std::string_view text);

// One row of the queue. Text is read from the table and never written here;
// Reply is the outbound text the gateways send.
struct SMS {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Account;
  std::string SerialNumber;
  SMSAction Action = SMSAction::Send;
  std::string APIID;
  std::string FromNum;
  std::string ToNum;
  Time Created = ZeroTime();
  std::string MomsGID;
  std::string Text;
  std::string Reply;
  std::string Transaction;
  std::string Login;
  std::string Coupon;
  std::string Type;
  Time LastMod = ZeroTime();
  int8_t ErrorCount = 0;
};

// Log form: every field in record order, under "uniq", "portal", "account",
// "serial number", "action", "api id", "from num", "to num", "created",
// "moms gid", "text", "reply", "transaction", "login", "coupon", "type",
// "last mod" and "error count".
nlohmann::ordered_json LogObject(const SMS& m);

// InsertSMS queues the message: portal, account, serial number, action,
// api id, destination, created, reply, transaction, login, coupon, type and
// sender; the table's defaults fill the rest. On success m.Uniq is the new
// row's id. Failure: "failed to add new SMS record: ...".
Status InsertSMS(const Context& ctx, Database& db, SMS& m);

// The rule a claim follows: the portal's retry window in minutes (a failed
// message waits this long after its last attempt) and the claim time-out (a
// message "SENDING" for longer is claimed again).
struct ClaimRule {
  int8_t retryWindow = 0;
  std::chrono::seconds claimTimeout{600};
};

// GetQueuedMessages reads one claimable message of the portal without
// claiming it: "SEND", "ERRORWITHRETRY" whose lastmod plus the retry window
// lies before the database's NOW(), or "SENDING" claimed longer ago than the
// claim time-out; the oldest first. Nothing claimable: an empty record (Uniq
// 0) and no error. Failure: "failed to get queued SMS messages: ...". The
// record's Portal is the portal asked for; a NULL created or lastmod reads as
// the current time.
Result<SMS> GetQueuedMessages(const Context& ctx, Database& db, const std::string& portal, const ClaimRule& rule);

// ClaimMessage marks the message "SENDING" and stamps its claim time, but
// only while it is still claimable by the rule; true when this call took it.
// Failure: "failed to update SMS action: ...".
Result<bool> ClaimMessage(const Context& ctx, Database& db, const SMS& m, const ClaimRule& rule);

// GetQueuedMessageForSending claims one message of the portal: it reads a
// claimable row and claims it; when another sender took that row first it
// reads the next one (a few times at most). The record carries the action it
// had before the claim. Nothing claimable: Uniq 0 and no error. A failed step
// gives its error and an empty record; a failed read changes nothing.
Result<SMS> GetQueuedMessageForSending(const Context& ctx, Database& db, const std::string& portal,
                                      const ClaimRule& rule);

// UpdateSMSRecord stores the outcome of an attempt: action, api id, moms gid,
// error count and lastmod of the row of m.Uniq; nothing else. The database's
// error is returned unwrapped.
Status UpdateSMSRecord(const Context& ctx, Database& db, const SMS& m);

}  // namespace vorla::database
