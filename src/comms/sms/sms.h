// Outbound SMS: building and queuing a message, and delivering one claimed
// message through its portal's gateway with the retry rule. A message is
// tried at most three times: the first and second failed send leave it
// "ERRORWITHRETRY", the third makes it "INVALID"; a destination the gateway's
// number check refuses, or a portal naming no known gateway, makes it
// "INVALID" at once.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/sms.h"
#include "systemusers/systemuser.h"

namespace vorla::sms {

using database::SMS;

// Msg is the summary of a queued or processed message.
struct Msg {
  int64_t MsgUniq = 0;
  std::string MsgID;
  std::string Account;
  std::string SerialNumber;
  std::string Action;
  std::string ToNum;
  std::string FromNum;
};

// JSON form: every key always written: msg_uniq, msg_id, account,
// serial_number, action, to_num, from_num.
nlohmann::ordered_json ToJSON(const Msg& m);
Msg MsgOf(const SMS& m);

// NewSMS builds the message for a customer; it writes nothing and reports
// nothing. The portal is the user's. An empty account counts as "unassigned"
// and the customer is looked up by the phone number, otherwise by account or
// contract number; both look-ups stay inside the user's portal, and a
// customer the user may not act for counts as not found. A customer found
// gives the message its account and, when no serial number is given, the
// serial number of one of its meters. ToNum is the number as given, Reply the
// text, APIID a new UUID, Action "SEND", Type "notify", Login the user's,
// Created now. Without a UUID the message is an empty record.
SMS NewSMS(const Context& ctx, database::Database& db, const std::string& phoneNumber, const std::string& account,
           const std::string& serialNumber, const std::string& text, const systemusers::SystemUser& user);

// SendSMS queues the message for the portal: an empty FromNum becomes the
// portal's configured From (the portal passed here decides, not the
// message's). Failure: "failed to queue SMS message: ...".
Result<Msg> SendSMS(const Context& ctx, database::Database& db, const std::string& portal, SMS m);

// RunOutboundProcessor delivers one claimed message of the portal through
// the gateway the portal's SendMethod names and stores the outcome; it never
// fails: every outcome is on the row and in the returned Msg. A store that
// fails is logged and leaves the row "SENDING", so that it is claimed again
// after the claim time-out.
Msg RunOutboundProcessor(const Context& ctx, database::Database& db, const std::string& portal, SMS m);

// handleSMSError books one failed attempt: a MomsGID of "invalid to number"
// first sets the count to 3; the count grows by one; at 3 or more the message
// is "INVALID", else "ERRORWITHRETRY"; LastMod becomes now and the row is
// stored. Failure: "failed to update SMS record: ...".
Status handleSMSError(const Context& ctx, database::Database& db, SMS& m);

// ValidatePhoneNumber checks a number against the portal's region codes and
// gives its digits. Failure: "failed to validate given phone number: ...".
Result<std::string> ValidatePhoneNumber(const Context& ctx, const std::string& portal, const std::string& number);

}  // namespace vorla::sms
