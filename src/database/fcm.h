// Push notifications: the devices of customers (table fcmdevice, one FCM
// registration token per row, held by one customer at a time) and the push
// queue (table cloudmessage). Queue rows are queued "SEND"; the push sender
// claims a row ("SENDING", the claim time stamped in the same conditional
// UPDATE) and stores the outcome: "SENT", "ERROR" or "INVALID". A row left
// "SENDING" by a stop or a crash is claimed again after the claim time-out;
// of several senders on one database only one claims a row.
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

// The state of a push row, stored as its text form.
enum class FCMAction : int {
  Send = 0,     // "SEND": queued
  Sending = 1,  // "SENDING": claimed by the push sender
  Sent = 2,     // "SENT": the last device that answered took it
  Error = 3,    // "ERROR": devices unreadable, transport failure, or the last device refused it
  Invalid = 4,  // "INVALID": no device, no FCM client, or a malformed notification
};

// String gives the text form; ParseFCMAction compares the whole text, case
// included, and gives Send for any other text.
std::string_view String(FCMAction a);
FCMAction ParseFCMAction(std::string_view text);

// One row of cloudmessage. Portal is the portal's uniq, Account the
// customer's uniq.
struct FCM {
  int64_t Uniq = 0;
  int64_t Portal = 0;
  int64_t Account = 0;
  FCMAction Action = FCMAction::Send;
  std::string APIID;
  Time Created = ZeroTime();
  std::string Title;
  std::string Body;
  Time LastMod = ZeroTime();
  int64_t Transaction = 0;
  std::string Priority;
};

// ClickAction: "/transaction/<id>" for a transaction above 0, else "/".
std::string ClickAction(const FCM& m);

// Log form: "uniq", "portalID", "accountID", "action", "apiid", "created",
// "title", "body", "last_mod", "transaction", "priority".
nlohmann::ordered_json LogObject(const FCM& m);

// RegisterFCMID gives the registration token to the customer (portal uniq,
// customer uniq): the token leaves whichever customer held it, then one row
// ties it to this one. Run it in a transaction so that both happen or
// neither. Failure: "failed to run query: ...".
Status RegisterFCMID(const Context& ctx, Database& db, int64_t portalID, int64_t customerUniq,
                     const std::string& token);

// SetCustomerPhoneNotify turns the push switch (fcmnotify) of the customer
// with that uniq on, and changes nothing else of the row. True when it was
// off. The database's error comes unwrapped.
Result<bool> SetCustomerPhoneNotify(const Context& ctx, Database& db, int64_t customerUniq);

// GetFCMDevicesForCust lists the customer's registration tokens in the
// database's order. Failure: "failed to get FCM devices for customer: ...".
Result<std::vector<std::string>> GetFCMDevicesForCust(const Context& ctx, Database& db, int64_t portalID,
                                                      int64_t customerUniq);

// DeleteFCMDevice removes every registration of the token. Failure:
// "failed to run query: ...".
Status DeleteFCMDevice(const Context& ctx, Database& db, const std::string& token);

// InsertFCM queues the row; on success m.Uniq is the new row's id.
// Failures: "failed to queue FCM message: ...", "failed to get primary ID
// for message: ...".
Status InsertFCM(const Context& ctx, Database& db, FCM& m);

// UpdateFCM stores action and lastmod of the row of m.Uniq. The database's
// error comes unwrapped.
Status UpdateFCM(const Context& ctx, Database& db, const FCM& m);

// What a claim takes: at most limit rows, and rows "SENDING" for longer than
// claimTimeout count as queued.
struct FCMClaimRule {
  int limit = 10;
  std::chrono::seconds claimTimeout{600};
};

// GetQueuedFCM claims up to rule.limit queued rows of every portal, oldest
// first: each is marked "SENDING" by a conditional UPDATE, and only the rows
// this call changed are returned, with action "SENDING" and their stored
// lastmod. Nothing queued: an empty list. Errors: "failed to get queued FCM
// messages: ...", or the claim's database error unwrapped.
Result<std::vector<FCM>> GetQueuedFCM(const Context& ctx, Database& db, const FCMClaimRule& rule);

}  // namespace vorla::database
