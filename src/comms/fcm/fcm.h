// Push notifications: registering a customer's device, queuing a
// notification, delivering one claimed notification to every device of its
// customer, and the push sender loop. Registration tokens appear in log
// lines masked only.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/fcm.h"

namespace vorla::fcm {

using database::FCM;

// The most messages a pass takes.
inline constexpr int kClaimsPerPass = 10;
// How often the FCM client tries a temporary failure again.
inline constexpr int kSendRetries = 3;
inline constexpr const char* kIcon = "/images/icons/icon-40x40.png";

// A device registration: the customer (account or contract number) of the
// portal, and the device's registration token.
struct FCMdevice {
  std::string Portal;
  std::string Account;
  std::string FCMID;
};
// Log form: "portal", "account", "fcmid" (masked).
nlohmann::ordered_json LogObject(const FCMdevice& d);

// A push request.
struct MsgReq {
  std::string Portal;
  std::string Account;
  std::string Title;
  std::string Body;
  int64_t Transaction = 0;
  std::string Priority;
};
nlohmann::ordered_json LogObject(const MsgReq& m);

// The result of queuing: the row's uniq and UUID, the customer's account
// number and the state word.
struct Msg {
  int64_t MsgUniq = 0;
  std::string MsgID;
  std::string Account;
  std::string Action;
};
// JSON form: "msg_uniq", "msg_id", "account", "action", always all four.
nlohmann::ordered_json ToJSON(const Msg& m);

// RegisterFCMID gives the token to the portal's customer: the token leaves
// any other customer and the customer's push switch is turned on, in one
// transaction (db must be the pool or the caller's transaction); only the
// switch of the customer row changes. Errors: "failed to get customer
// information: ...", "failed to register FCM device ...".
Status RegisterFCMID(const Context& ctx, database::Database& db, const FCMdevice& d);

// SendFCM queues one notification for the portal's customer; priority is
// kept when it is "normal" or "high", else "normal". Errors: "failed to
// lookup customer information: ...", "failed to send FCM: ...".
Result<Msg> SendFCM(const Context& ctx, database::Database& db, const MsgReq& req);

// RunProcessor delivers one claimed message to every device of its customer
// and stores the outcome on the row ("SENT", "ERROR", "INVALID"); a device
// FCM reports unregistered or invalid is removed. Errors when the delivery
// did not run through (see the states).
Status RunProcessor(const Context& ctx, database::Database& db, FCM m);

// SendPass claims up to kClaimsPerPass messages, delivers each in a task of
// its own and returns once all have finished; it gives the number claimed.
int SendPass(const Context& ctx, database::Database& db);

// fcmProcesses runs passes, 0.5 seconds apart, until st asks it to stop; a
// delivery under way is then cut short.
void fcmProcesses(const Context& bg, database::Database* db, std::stop_token st);

}  // namespace vorla::fcm
