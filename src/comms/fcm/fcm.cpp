/*
 * Queues push notifications as database rows and delivers them from a background loop. SendFCM
 * only stores a row in the Send state; fcmProcesses later calls SendPass, which claims queued rows
 * and runs RunProcessor for each on its own thread. RunProcessor sends to the customer's devices
 * one after another through Client and writes the outcome back with updateMessage. The row is what
 * links the two halves: one left without an outcome stays claimed and is taken again after the
 * claim time-out. RegisterFCMID supplies the device tokens that RunProcessor reads.
 */
#include "comms/fcm/fcm.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "comms/fcm/client.h"
#include "common/tasks.h"
#include "config/config.h"
#include "database/customers.h"
#include "database/portals.h"

namespace vorla::fcm {

namespace {

constexpr std::chrono::milliseconds kPassInterval{500};

// Cut to whole seconds, so Created and LastMod carry no fraction.
database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// Changes the caller's m as well as the row. A failed write is only logged, so the caller still
// returns the result of the delivery itself.
void updateMessage(const Context& ctx, database::Database& db, FCM& m, database::FCMAction action) {
  m.Action = action;
  m.LastMod = Now();
  if (auto st = database::UpdateFCM(ctx, db, m); !st) {
    clog::Get(&ctx).Error("failed to update the FCM record", {{"error", st.error().msg}});
  }
}

database::FCMClaimRule RuleOf(const Context& ctx) {
  database::FCMClaimRule rule;
  rule.limit = kClaimsPerPass;
  if (ctx.cfg != nullptr) {
    // The cast drops fractions of a second: 1999 ms becomes 1 s. The floor of 1000 ms keeps a
    // small or negative setting from becoming a time-out of 0, with which a row still being
    // delivered could be claimed again. Without a configuration the rule's own default stands.
    rule.claimTimeout = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds(std::max(1000, ctx.cfg->Svc.FcmClaimTimeoutMs)));
  }
  return rule;
}

}  // namespace

nlohmann::ordered_json LogObject(const FCMdevice& d) {
  return {{"portal", d.Portal}, {"account", d.Account}, {"fcmid", MaskToken(d.FCMID)}};
}

nlohmann::ordered_json LogObject(const MsgReq& m) {
  return {{"portal", m.Portal}, {"account", m.Account},         {"title", m.Title},
          {"body", m.Body},     {"transaction", m.Transaction}, {"priority", m.Priority}};
}

nlohmann::ordered_json ToJSON(const Msg& m) {
  return {{"msg_uniq", m.MsgUniq}, {"msg_id", m.MsgID}, {"account", m.Account}, {"action", m.Action}};
}

// Looks up the customer and the portal first, then stores the token and turns on the push switch
// in one transaction, so a token is not kept without the switch. The flag registered records how
// far the transaction came and picks the error text.
Status RegisterFCMID(const Context& ctx, database::Database& db, const FCMdevice& d) {
  const clog::Logger log = clog::Get(&ctx);
  log.Info("registering device to customer for push notifications",
           {{"portal", d.Portal}, {"customer", d.Account}, {"id", MaskToken(d.FCMID)}});
  auto c = database::GetCustomer(ctx, db, d.Portal, d.Account);
  if (!c) {
    log.Error("failed looking up customer information", {{"error", c.error().msg}});
    return Fail(c.error(), "failed to get customer information: ");
  }
  auto portalID = database::GetPortalUniq(db, c->Portal);
  if (!portalID) {
    log.Error("failed to register new device to customer", {{"error", portalID.error().msg}});
    return Fail(portalID.error(), "failed to register FCM device ");
  }
  bool registered = false;
  auto st = database::WithTx(ctx.Detached(), db, [&](database::Tx& tx) -> Status {
    // Set again at the start of each run, so the flag describes the latest run even if the
    // function is called more than once.
    registered = false;
    if (auto r = database::RegisterFCMID(ctx, tx, *portalID, c->Uniq, d.FCMID); !r) return r;
    registered = true;
    auto changed = database::SetCustomerPhoneNotify(ctx, tx, c->Uniq);
    // Only an error fails the transaction; the value returned on success is not looked at.
    if (!changed) return Fail(changed.error());
    return {};
  });
  if (!st) {
    // The flag is false when the token itself could not be stored. Once it is true, a later
    // failure, be it the switch or the end of the transaction, is reported as one of the notify
    // setting.
    if (!registered) {
      log.Error("failed to register new device to customer", {{"error", st.error().msg}});
      return Fail(st.error(), "failed to register FCM device ");
    }
    log.Error("failed to update customer fcmnotify setting", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to update customer FCM notify setting: ");
  }
  return {};
}

// Makes no contact with FCM: success means that the row is stored, and whether the customer has a
// device is found out only in RunProcessor.
Result<Msg> SendFCM(const Context& ctx, database::Database& db, const MsgReq& req) {
  const clog::Logger log = clog::Get(&ctx);
  auto c = database::GetCustomer(ctx, db, req.Portal, req.Account);
  if (!c) {
    log.Error("failed to lookup customer account",
              {{"portal", req.Portal}, {"account", req.Account}, {"error", c.error().msg}});
    return Fail(c.error(), "failed to lookup customer information: ");
  }
  auto portalID = database::GetPortalUniq(db, c->Portal);
  if (!portalID) return Fail(portalID.error(), "failed to send FCM: failed to get portal information: ");
  FCM m;
  m.APIID = NewUUID();
  // An empty UUID means that no random source was available; the message is refused before a row
  // exists.
  if (m.APIID.empty()) return Fail("failed to send FCM: failed to generate UUID: no random source");
  m.Portal = *portalID;
  m.Account = c->Uniq;
  m.Action = database::FCMAction::Send;
  m.Created = Now();
  m.LastMod = m.Created;
  m.Title = req.Title;
  m.Body = req.Body;
  m.Transaction = req.Transaction;
  // The match is exact, so "High" and an empty priority both become "normal".
  m.Priority = req.Priority == "normal" || req.Priority == "high" ? req.Priority : "normal";
  log.Info("FCM to send", {{"message", database::LogObject(m)}});
  if (auto st = database::InsertFCM(ctx, db, m); !st) {
    log.Error("failed to queue message for sending", {{"error", st.error().msg}});
    return Fail(st.error(), "failed to send FCM: ");
  }
  // Built after the insert because nothing here sets m.Uniq. The account comes from the customer
  // row, since the request may have named the customer by contract number.
  return Msg{m.Uniq, m.APIID, c->Account, std::string(database::String(m.Action))};
}

// Takes m by value, as updateMessage changes its state along the way. No devices, no usable client
// or an invalid request end as Invalid; a failed device lookup or a failed send ends as Error.
Status RunProcessor(const Context& ctx, database::Database& db, FCM m) {
  const clog::Logger log = clog::Get(&ctx);
  log.Info("attempting delivery of FCM", {{"message", database::LogObject(m)}});
  auto tokens = database::GetFCMDevicesForCust(ctx, db, m.Portal, m.Account);
  if (!tokens) {
    log.Error("failed to get list of FCM devices for customer",
              {{"portalID", m.Portal}, {"accountID", m.Account}, {"error", tokens.error().msg}});
    updateMessage(ctx, db, m, database::FCMAction::Error);
    return Fail(tokens.error(), "failed to run FCM processor: ");
  }
  if (tokens->empty()) {
    log.Warn("customer account does not have any FCM capable devices registered", {{"accountID", m.Account}});
    updateMessage(ctx, db, m, database::FCMAction::Invalid);
    return Fail("no FCM devices registered for account");
  }
  auto client = Client::New(ctx, ctx.cfg != nullptr ? ctx.cfg->FcmToken : std::string());
  if (!client) {
    log.Error("failed to create new FCM client", {{"error", client.error().msg}});
    updateMessage(ctx, db, m, database::FCMAction::Invalid);
    return Fail(client.error());
  }
  for (const std::string& token : *tokens) {
    SendRequest req{token, m.Priority, Notification{m.Title, m.Body, kIcon, database::ClickAction(m)}};
    nlohmann::ordered_json reqLog = {{"to", MaskToken(token)},
                                     {"priority", req.Priority},
                                     {"title", m.Title},
                                     {"body", m.Body},
                                     {"click_action", req.Notif.ClickAction}};
    if (auto st = Client::Validate(req); !st) {
      log.Error("message does not pass validation", {{"message", reqLog}, {"error", st.error().msg}});
      updateMessage(ctx, db, m, database::FCMAction::Invalid);
      return Fail("message does not pass validation, will not attempt delivery");
    }
    log.Debug("sending message to device", {{"msg", reqLog}});
    auto reply = client->SendWithRetry(req, kSendRetries);
    if (!reply) {
      // Must be tested before the row is updated: writing Error here would turn a mere stop into a
      // final outcome.
      if (ctx.Done()) {
        // Cut short by the stop: the row stays claimed and is sent again
        // after the claim time-out.
        return Fail(reply.error(), "failed to send FCM to device: ");
      }
      log.Warn("failed to send FCM to device " + MaskToken(token), {{"error", reply.error().msg}});
      updateMessage(ctx, db, m, database::FCMAction::Error);
      return Fail(reply.error(), "failed to send FCM to device: ");
    }
    // Each request names one token, so the counts are compared with 1. A refusal by FCM does not
    // end the loop, unlike a request that failed: the next device is still tried, and the refusal
    // shows in the row and the log, not in the returned status.
    if (reply->Failure == 1) {
      log.Warn("failed to send FCM to device " + MaskToken(token), {{"resp", LogObject(*reply)}});
      if (!reply->Results.empty()) log.Warn("error response", {{"results", LogObject(*reply)["results"]}});
      for (const SendResult& r : reply->Results) {
        // Other codes say nothing against the token, so the device stays registered.
        if (!IsRegistrationError(r.Error)) continue;
        log.Info("unregistering invalid device", {{"token", MaskToken(token)}});
        (void)database::DeleteFCMDevice(ctx.Detached(), db, token);
      }
      updateMessage(ctx, db, m, database::FCMAction::Error);
    } else if (reply->Success == 1) {
      log.Debug("message successfully sent", {{"msg", reqLog}, {"resp", LogObject(*reply)}});
      updateMessage(ctx, db, m, database::FCMAction::Sent);
    }
  }
  return {};
}

int SendPass(const Context& ctx, database::Database& db) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("running FCM processor");
  auto claimed = database::GetQueuedFCM(ctx, db, RuleOf(ctx));
  if (!claimed) {
    log.Error("failed to fetch FCM message", {{"error", claimed.error().msg}});
    return 0;
  }
  std::vector<std::thread> tasks;
  // Room for all threads up front means that emplace_back never has to grow the vector while
  // threads are running.
  tasks.reserve(claimed->size());
  for (FCM& m : *claimed) {
    log.Debug("prepairng to send message", {{"message", database::LogObject(m)}});
    // The message is copied into the task, while ctx and db are held by reference; that holds
    // because SendPass joins every thread before it returns.
    auto deliver = [&ctx, &db, m]() {
      // An exception that leaves a thread's function ends the whole process, so everything is
      // caught inside the task.
      try {
        if (auto st = RunProcessor(ctx, db, m); !st) {
          clog::Get(&ctx).Error("FCM  processor has returned with an error",
                                {{"message", database::LogObject(m)}, {"error", st.error().msg}});
        }
      } catch (const std::exception& e) {
        // The row stays claimed and is taken again after the claim time-out.
        clog::Get(&ctx).Error("FCM  processor has returned with an error", {{"error", e.what()}});
      } catch (...) {
        clog::Get(&ctx).Error("FCM  processor has returned with an error");
      }
    };
    try {
      tasks.emplace_back(deliver);
    } catch (const std::system_error&) {
      deliver();
    }
  }
  for (auto& t : tasks) t.join();
  return static_cast<int>(claimed->size());
}

void fcmProcesses(const Context& bg, database::Database* db, std::stop_token st) {
  auto [ctx, log] = clog::getBgLogger(bg);
  // The stop callback and the context share this flag, which carries the stop request into
  // deliveries already running. If the stop came earlier, the callback runs at once.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::stop_callback onStop(st, [stopping] { stopping->store(true); });
  ctx.cancelled = stopping;
  while (!st.stop_requested()) {
    // Caught inside the loop, so one failed pass does not end the sender.
    try {
      if (db) SendPass(ctx, *db);
    } catch (const std::exception& e) {
      log.Error("failed to fetch FCM message", {{"error", e.what()}});
    } catch (...) {
      log.Error("failed to fetch FCM message");
    }
    // The interval counts from the end of a pass, since SendPass waits for its deliveries; passes
    // never overlap.
    if (!tasks::Sleep(st, kPassInterval)) return;
  }
}

}  // namespace vorla::fcm
