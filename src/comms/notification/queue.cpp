/*
 * Queues the SMS rows first and the push message second, both inside the caller's transaction, and
 * asks Aborted after each failure whether that transaction can still take further rows.
 */
#include "comms/notification/queue.h"

#include "clog/clog.h"
#include "comms/fcm/fcm.h"
#include "comms/sms/sms.h"
#include "database/reference.h"
#include "systemusers/systemuser.h"

namespace vorla::notification {

Status QueueCustomerNotice(const Context& ctx, database::Tx& tx, const std::string& smsPortal,
                           const database::Customer& cust, const std::string& text, const std::string& englishTitle) {
  auto log = clog::Get(&ctx);
  const systemusers::SystemUser& user = systemusers::Get(ctx);
  if (cust.SMSNotify) {
    for (const std::string* num : {&cust.Sms1, &cust.Sms2}) {
      if (num->empty()) continue;
      sms::SMS msg = sms::NewSMS(ctx, tx, *num, cust.Account, "", text, user);
      if (auto sent = sms::SendSMS(ctx, tx, smsPortal, msg); !sent) {
        log.Error("failed sending SMS message", {{"message", database::LogObject(msg)}, {"error", sent.error().msg}});
        // Once the transaction has ended, no later row could be written, so this return also skips
        // the second number and the push message.
        if (auto st = Aborted(tx); !st) return st;
      }
    }
  }
  if (cust.PhoneNotify) {
    std::string title;
    if (auto t = database::BabelTrans(tx, englishTitle, cust.DefaultLang); t) {
      title = *t;
    } else {
      // A failed translation does not hold back the push message: while the transaction lives, it
      // is queued with an empty title.
      log.Error("failed to translate FCM title", {{"error", t.error().msg}});
      if (auto st = Aborted(tx); !st) return st;
    }
    fcm::MsgReq push{cust.Portal, cust.Account, title, text, 0, ""};
    if (auto sent = fcm::SendFCM(ctx, tx, push); !sent) {
      log.Error("failed sending FCM message", {{"message", fcm::LogObject(push)}, {"error", sent.error().msg}});
      if (auto st = Aborted(tx); !st) return st;
    }
  }
  return {};
}

}  // namespace vorla::notification
