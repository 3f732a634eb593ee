#include "comms/email/email.h"

#include <re2/re2.h>

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "comms/email/smtp.h"
#include "common/tasks.h"
#include "validation/validation.h"

namespace vorla::email {

namespace {

constexpr std::chrono::seconds kPassInterval{3};

// The queue check: some text, "@", some text, ".", some text, anywhere in
// one line of the address.
const RE2& QueueExpression() {
  static const RE2 re(".{2,}@.{2,}\\..{2,}");
  return re;
}

database::EmailClaimRule RuleOf(const Context& ctx) {
  database::EmailClaimRule rule;
  rule.limit = kClaimsPerPass;
  if (ctx.cfg != nullptr) {
    rule.claimTimeout = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds(std::max(1000, ctx.cfg->Svc.EmailClaimTimeoutMs)));
  }
  return rule;
}

void PortalLoop(const Context& bg, database::Database* db, std::stop_token st, const std::string& portal,
                const config::EmailConfig cfg) {
  const clog::Logger log = clog::Get(&bg);
  while (!st.stop_requested()) {
    try {
      log.Debug("running email processor for portal", {{"portal", portal}});
      Status r = db ? SendPendingEmails(bg, *db, portal, cfg) : Status(Fail("no database"));
      if (!r) {
        log.Error("error sending emails for portal", {{"portal", portal}, {"error", r.error().msg}});
      } else {
        log.Debug("successfully ran email processor for portal", {{"portal", portal}});
      }
    } catch (const std::exception& e) {
      log.Error("error sending emails for portal", {{"portal", portal}, {"error", e.what()}});
    } catch (...) {
      log.Error("error sending emails for portal", {{"portal", portal}});
    }
    if (!tasks::Sleep(st, kPassInterval)) return;
  }
}

}  // namespace

Result<Email> InsertEmail(const Context& ctx, database::Database& db, const std::string& portal,
                          const std::string& login, const std::string& account, const std::string& address,
                          const std::string& subject, const std::string& body) {
  if (HasLineBreak(address) || !RE2::PartialMatch(address, QueueExpression())) {
    return Fail("invalid email address", ErrorKind::InvalidInput);
  }
  if (HasLineBreak(subject)) return Fail("the subject must not contain a line break", ErrorKind::InvalidInput);
  Email e;
  e.Portal = portal;
  e.Login = login;
  e.Account = account;
  e.Email = address;
  e.Subject = subject;
  e.Body = body;
  return database::InsertEmail(ctx, db, std::move(e));
}

bool ValidateEmailAddress(const Context& ctx, const std::string& address) {
  if (validation::ValidateEmail(address)) return true;
  clog::Get(&ctx).Error("email address did not validate", {{"email", address}});
  return false;
}

Result<std::string> BuildMessage(const std::string& to, const std::string& subject, const std::string& body,
                                 const config::EmailConfig& cfg) {
  if (HasLineBreak(to)) return Fail("the recipient address must not contain a line break");
  if (HasLineBreak(subject)) return Fail("the subject must not contain a line break");
  if (HasLineBreak(cfg.MailFrom) || HasLineBreak(cfg.FromAddr)) {
    return Fail("the sender name and address must not contain a line break");
  }
  std::string msg;
  msg.reserve(body.size() + to.size() + subject.size() + 64);
  msg += "To: " + to + "\r\n";
  msg += "From: " + cfg.MailFrom + " <" + cfg.FromAddr + ">\r\n";
  msg += "Subject: " + subject + "\r\n";
  msg += "\r\n";
  msg += body;
  return msg;
}

Status sendEmail(const Context& ctx, const std::string& to, const std::string& subject, const std::string& body,
                 const config::EmailConfig& cfg) {
  auto msg = BuildMessage(to, subject, body, cfg);
  if (!msg) return Fail(msg.error());
  SMTPServer server;
  server.host = cfg.Server;
  server.port = cfg.Port;
  server.username = cfg.Username;
  server.password = cfg.Password;
  if (ctx.cfg != nullptr) {
    server.caFile = ctx.cfg->Svc.SmtpCAFile;
    server.connectTimeout = std::chrono::milliseconds(std::max(1, ctx.cfg->Svc.SmtpConnectTimeoutMs));
    server.timeout = std::chrono::milliseconds(std::max(1, ctx.cfg->Svc.SmtpTimeoutMs));
  }
  return SendMail(ctx, server, cfg.FromAddr, to, *msg);
}

Status SendPendingEmails(const Context& ctx, database::Database& db, const std::string& portal,
                         const config::EmailConfig& cfg) {
  const clog::Logger log = clog::Get(&ctx);
  log.Debug("getting pending emails for portal", {{"portal", portal}});
  auto pending = database::GetQueuedEmails(ctx, db, portal, RuleOf(ctx));
  if (!pending) return Fail(pending.error(), "failed to get list of queued emails needing sent: ");
  log.Debug("pending emails retrieved for portal", {{"portal", portal}, {"pending email count", pending->size()}});

  int failures = 0;
  for (Email& e : *pending) {
    if (ctx.Done()) break;  // the rest is claimed again after the time-out
    log.Info("sending email", {{"email", database::LogObject(e)}, {"emailCfg", config::LogObject(cfg)}});
    auto sent = sendEmail(ctx, e.Email, e.Subject, e.Body, cfg);
    if (!sent && ctx.Done()) {
      // Cut short by the stop: the row stays claimed and is sent again after
      // the claim time-out, without counting this attempt.
      log.Info("sending email cut short by the stop", {{"email", database::LogObject(e)}});
      break;
    }
    if (sent) {
      e.Status = database::EmailAction::Sent;
    } else {
      ++e.RetryCount;
      ++failures;
      if (e.RetryCount > cfg.RetryCount) {
        e.Status = database::EmailAction::Error;
        log.Error("giving up on sending email", {{"email", database::LogObject(e)},
                                                 {"emailCfg", config::LogObject(cfg)},
                                                 {"error", sent.error().msg}});
      } else {
        e.Status = database::EmailAction::ErrorWithRetry;
        log.Error("error sending email", {{"email", database::LogObject(e)},
                                          {"emailCfg", config::LogObject(cfg)},
                                          {"error", sent.error().msg}});
      }
    }
    if (auto st = database::UpdateEmail(ctx, db, e); !st) {
      // The row stays "SENDING" and is claimed again after the time-out.
      log.Error("failed to update email status", {{"email", database::LogObject(e)}, {"error", st.error().msg}});
    }
  }
  if (failures > 0) return Fail(std::to_string(failures) + " errors sending emails");
  return {};
}

void emailProcesses(const Context& bg, database::Database* db, std::stop_token st) {
  auto [ctx, log] = clog::getBgLogger(bg);
  // Set at the stop: a send under way is cut short.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::stop_callback onStop(st, [stopping] { stopping->store(true); });
  ctx.cancelled = stopping;
  if (ctx.cfg == nullptr) return;
  std::vector<std::jthread> loops;
  for (const auto& [portal, cfg] : ctx.cfg->Coms.Email) {
    loops.emplace_back([&ctx, db, st, portal, cfg] { PortalLoop(ctx, db, st, portal, cfg); });
  }
}

}  // namespace vorla::email
