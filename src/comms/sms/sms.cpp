#include "comms/sms/sms.h"

#include <chrono>
#include <memory>

#include "clog/clog.h"
#include "common/strings.h"
#include "comms/sms/gateway.h"
#include "config/config.h"
#include "database/customers.h"
#include "database/meters.h"
#include "validation/validation.h"
#include "systemusers/tenancy.h"

namespace vorla::sms {

namespace {

database::Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// The most bytes of MomsGID the queue row holds (a TEXT column). A gateway
// may put a whole reply there; a longer text would fail the store and leave
// the row claimed, to be sent once more after the claim time-out even when
// the provider took it.
constexpr size_t kMomsGIDBytes = 65535;

void FitForStore(SMS& m) {
  if (m.MomsGID.size() > kMomsGIDBytes) m.MomsGID.resize(UTF8CutPoint(m.MomsGID, kMomsGIDBytes));
}

// The portal's SMS settings in the context's configuration; empty ones when
// there is none.
config::SMSConfig PortalConfig(const Context& ctx, const std::string& portal) {
  if (ctx.cfg == nullptr) return {};
  auto it = ctx.cfg->Coms.SMS.find(portal);
  return it == ctx.cfg->Coms.SMS.end() ? config::SMSConfig{} : it->second;
}

// Whether user may act for a customer of portal (the tenancy guard, applied
// to the user the message is built for).
bool MayActFor(const Context& ctx, const systemusers::SystemUser& user, const std::string& portal) {
  Context as = ctx;
  as.user = std::make_shared<const systemusers::SystemUser>(user);
  return systemusers::CanActInPortal(as, portal);
}

// Stores the message; a failure is logged with line and left to the caller.
bool Store(const Context& ctx, database::Database& db, const SMS& m, std::string_view failureLine) {
  auto st = database::UpdateSMSRecord(ctx, db, m);
  if (st) return true;
  clog::Get(&ctx).Error(failureLine, {{"message", database::LogObject(m)}, {"error", st.error().msg}});
  return false;
}

}  // namespace

nlohmann::ordered_json ToJSON(const Msg& m) {
  return {{"msg_uniq", m.MsgUniq},         {"msg_id", m.MsgID}, {"account", m.Account},
          {"serial_number", m.SerialNumber}, {"action", m.Action}, {"to_num", m.ToNum},
          {"from_num", m.FromNum}};
}

Msg MsgOf(const SMS& m) {
  return Msg{m.Uniq, m.APIID, m.Account, m.SerialNumber, std::string(database::String(m.Action)), m.ToNum, m.FromNum};
}

SMS NewSMS(const Context& ctx, database::Database& db, const std::string& phoneNumber, const std::string& account,
           const std::string& serialNumber, const std::string& text, const systemusers::SystemUser& user) {
  std::string portal = user.Portal;
  std::string acct = account.empty() ? std::string(database::kUnassigned) : account;
  std::string serial = serialNumber;

  // Both look-ups stay in the user's portal: a number or account of another
  // tenant's customer finds nothing and shows nothing of that customer.
  auto customer = acct == database::kUnassigned
                      ? database::GetCustomerByPhoneInPortal(ctx, db, portal, phoneNumber)
                      : database::GetCustomer(ctx, db, portal, acct);
  if (customer && MayActFor(ctx, user, customer->Portal)) {
    acct = customer->Account;
    portal = customer->Portal;
    if (serial.empty()) {
      auto meter = database::GetMeterOfCustomer(ctx, db, database::CustomerRef{portal, acct});
      if (meter) serial = meter->SerialNumber;
    }
  }

  std::string id = NewUUID();
  if (id.empty()) return SMS{};
  SMS m;
  m.Portal = portal;
  m.Account = acct;
  m.SerialNumber = serial;
  m.Action = database::SMSAction::Send;
  m.APIID = std::move(id);
  m.ToNum = phoneNumber;
  m.Created = Now();
  m.Reply = text;
  m.Login = user.Login;
  m.Type = "notify";
  return m;
}

Result<Msg> SendSMS(const Context& ctx, database::Database& db, const std::string& portal, SMS m) {
  clog::Get(&ctx).Debug("SMS to send", {{"message", database::LogObject(m)}});
  if (m.FromNum.empty()) {
    if (auto cfg = PortalConfig(ctx, portal); !cfg.From.empty()) m.FromNum = cfg.From;
  }
  if (auto st = database::InsertSMS(ctx, db, m); !st) return Fail(st.error(), "failed to queue SMS message: ");
  return MsgOf(m);
}

Status handleSMSError(const Context& ctx, database::Database& db, SMS& m) {
  const clog::Logger log = clog::Get(&ctx);
  if (m.MomsGID == "invalid to number") m.ErrorCount = 3;
  if (m.ErrorCount < INT8_MAX) ++m.ErrorCount;
  if (m.ErrorCount >= 3) {
    m.Action = database::SMSAction::Invalid;
    log.Warn("message has failed to many times, giving up trying to send", {{"message", database::LogObject(m)}});
  } else {
    m.Action = database::SMSAction::ErrorWithRetry;
    log.Info("scheduling message to be retried", {{"message", database::LogObject(m)}});
  }
  m.LastMod = Now();
  auto st = database::UpdateSMSRecord(ctx, db, m);
  if (!st) {
    log.Error("failed updating SMS entry in the database",
              {{"message", database::LogObject(m)}, {"error", st.error().msg}});
    return Fail(st.error(), "failed to update SMS record: ");
  }
  return {};
}

Msg RunOutboundProcessor(const Context& ctx, database::Database& db, const std::string& portal, SMS m) {
  const clog::Logger log = clog::Get(&ctx);
  const config::SMSConfig cfg = PortalConfig(ctx, portal);
  std::unique_ptr<Gateway> gw = NewGateway(cfg);

  if (gw == nullptr) {
    m.Action = database::SMSAction::Invalid;
    m.LastMod = Now();
    m.MomsGID = "Unknown Gateway";
    Store(ctx, db, m, "failed updating record in the database");
    return MsgOf(m);
  }

  if (!gw->Validate(ctx, m)) {
    log.Error("failed to validate phone number to send message to", {{"message", database::LogObject(m)}});
    m.MomsGID = "invalid to number";
    if (auto st = handleSMSError(ctx, db, m); !st) {
      log.Error("failed updating record in the database", {{"error", st.error().msg}});
      // One more try to give the message up.
      m.Action = database::SMSAction::Invalid;
      m.LastMod = Now();
      Store(ctx, db, m, "failed marking message as being INVALID");
    }
    return MsgOf(m);
  }

  log.Debug("sending message via gateway", {{"message", database::LogObject(m)}, {"gateway", gw->LogObject()}});
  auto sent = gw->Send(ctx, m);
  FitForStore(m);
  if (!sent) {
    log.Error("error sending SMS", {{"message", database::LogObject(m)}, {"error", sent.error().msg}});
    if (auto booked = handleSMSError(ctx, db, m); !booked) {
      log.Error("failed updating record in the database", {{"error", booked.error().msg}});
    }
    return MsgOf(m);
  }
  log.Debug("updating message action to SENT");
  m.Action = database::SMSAction::Sent;
  m.LastMod = Now();
  Store(ctx, db, m, "failed marking message as being SENT");
  return MsgOf(m);
}

Result<std::string> ValidatePhoneNumber(const Context& ctx, const std::string& portal, const std::string& number) {
  auto digits = validation::ValidatePhoneNum(ctx, portal, number);
  if (!digits) {
    clog::Get(&ctx).Error("failed to validate the given phone number", {{"error", digits.error().msg}});
    return Fail(digits.error(), "failed to validate given phone number: ");
  }
  return digits;
}

}  // namespace vorla::sms
