/*
 * Queues outgoing mail in the database and delivers it over SMTP, with one background loop for
 * each configured portal. A pass claims queued rows, builds each one into a plain text message
 * whose encoding depends on what the server offers, sends it and writes back a status that decides
 * whether a later pass takes it up again. Recipient and subject become header lines, so they are
 * checked for line breaks when queued and again before sending. A stop reaches a send under way
 * through the context's cancelled flag, which has to be set up before the loops start.
 */
#include "comms/email/email.h"

#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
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

// Counted from the end of one pass to the start of the next, so a slow pass delays the following
// one instead of overlapping it.
constexpr std::chrono::seconds kPassInterval{3};

// The queue check: some text, "@", some text, ".", some text, anywhere in
// one line of the address.
const RE2& QueueExpression() {
  static const RE2 re(".{2,}@.{2,}\\..{2,}");
  return re;
}

// The configured time-out is raised to at least 1000 ms and then cut to whole seconds, so 200 ms
// gives 1 s and 1500 ms gives 1 s too. Without a configuration the rule keeps its own default
// time-out.
database::EmailClaimRule RuleOf(const Context& ctx) {
  database::EmailClaimRule rule;
  rule.limit = kClaimsPerPass;
  if (ctx.cfg != nullptr) {
    rule.claimTimeout = std::chrono::duration_cast<std::chrono::seconds>(
        std::chrono::milliseconds(std::max(1000, ctx.cfg->Svc.EmailClaimTimeoutMs)));
  }
  return rule;
}

// Body of one portal's thread. The context and the database are only referred to and must outlive
// the loop, while cfg is a copy of its own.
void PortalLoop(const Context& bg, database::Database* db, std::stop_token st, const std::string& portal,
                const config::EmailConfig cfg) {
  const clog::Logger log = clog::Get(&bg);
  while (!st.stop_requested()) {
    // An exception leaving a thread's function would end the whole process, so whatever a pass
    // throws is logged here and the loop goes on after the usual pause.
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

namespace {

bool IsASCII(std::string_view s) {
  // The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
  // less than 0x80.
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// RFC 2047 encoded words ("=?UTF-8?B?...?="), each at most 75 characters and
// cut between characters, folded onto lines of their own.
std::string EncodedWords(std::string_view text) {
  // 60 base64 characters, 10 for "=?UTF-8?B?" and 2 for "?=" make 72, within the limit of 75.
  constexpr size_t kBytesPerWord = 45;  // 60 base64 characters
  std::string out;
  while (!text.empty()) {
    // If the cut would fall before a UTF-8 continuation byte, n moves back to the start of that
    // character: with a two-byte character at bytes 44 and 45, n goes from 45 to 44. Stopping at 1
    // makes every round take at least one byte, so malformed text cannot loop forever.
    size_t n = std::min(kBytesPerWord, text.size());
    while (n < text.size() && n > 1 && (static_cast<unsigned char>(text[n]) & 0xc0) == 0x80) --n;
    // The blank after the line end marks the next line as part of the same header. Readers drop
    // white space between adjacent encoded words, so it does not show up in the text.
    if (!out.empty()) out += "\r\n ";
    out += "=?UTF-8?B?" + Base64(text.substr(0, n)) + "?=";
    text.remove_prefix(n);
  }
  return out;
}

// A header value as it goes out: as it is when ASCII, else encoded words.
std::string HeaderText(std::string_view text) { return IsASCII(text) ? std::string(text) : EncodedWords(text); }

// Whether the body can go as 8bit: no NUL, no CR outside a line end, no line
// longer than 998 octets.
bool Fits8Bit(std::string_view body) {
  // Octets since the last LF. The CR of a line end is not counted, so 998 octets followed by CR LF
  // fit and 999 do not.
  size_t line = 0;
  for (size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '\0') return false;
    if (c == '\r' && (i + 1 >= body.size() || body[i + 1] != '\n')) return false;
    if (c == '\r') continue;
    if (c == '\n') {
      line = 0;
      continue;
    }
    if (++line > 998) return false;
  }
  return true;
}

// QuotedPrintable encodes the body (RFC 2045): line ends (LF or CR LF) stay
// line ends, encoded lines are at most 76 characters, a blank or tab before
// a line end is encoded.
std::string QuotedPrintable(std::string_view body) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(body.size() + body.size() / 8 + 16);
  size_t width = 0;
  // Appends one token, which is a single literal character or a whole "=XX", so a soft line break
  // cannot split an escape. The limit of 75 leaves room for the "=" of the soft break: at width 73
  // an escape would reach 76, so the break goes in first.
  auto put = [&](std::string_view token) {
    if (width + token.size() > 75) {
      out += "=\r\n";
      width = 0;
    }
    out += token;
    width += token.size();
  };
  for (size_t i = 0; i < body.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(body[i]);
    // CR LF is taken as one line end. A CR without LF falls through and is encoded as "=0D".
    if (c == '\n' || (c == '\r' && i + 1 < body.size() && body[i + 1] == '\n')) {
      if (c == '\r') ++i;
      out += "\r\n";
      width = 0;
      continue;
    }
    // The end of the body counts as a line end too, so a final blank is written as "=20" and
    // cannot be stripped on the way.
    const bool lineEnd = i + 1 == body.size() || body[i + 1] == '\n' ||
                         (body[i + 1] == '\r' && i + 2 < body.size() && body[i + 2] == '\n');
    // "=" is left out of the literals because it starts an escape, and itself becomes "=3D".
    const bool literal = (c >= 33 && c <= 126 && c != '=') || ((c == ' ' || c == '\t') && !lineEnd);
    if (literal) {
      const char ch = static_cast<char>(c);
      put(std::string_view(&ch, 1));
    } else {
      const char enc[3] = {'=', kHex[c >> 4], kHex[c & 0x0f]};
      put(std::string_view(enc, 3));
    }
  }
  return out;
}

// "Sat, 19 Dec 2026 11:28:28 +0000"
std::string DateHeader(std::chrono::system_clock::time_point now) {
  // Fixed tables keep the names English, where strftime would follow the process's locale. They
  // are indexed by tm_wday (0 is Sunday) and tm_mon (0 is January).
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  // gmtime_r fills the caller's own struct, so several portal threads can format dates at once.
  gmtime_r(&t, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d +0000", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

// A random message id at the sender's domain.
std::string MessageID(std::string_view fromAddr) {
  const size_t at = fromAddr.rfind('@');
  std::string_view domain = at == std::string_view::npos ? std::string_view() : fromAddr.substr(at + 1);
  // Anything but letters, digits, "-" and "." could break the "<...@...>" form, so such a domain,
  // an empty one or an address without "@" gives "localhost".
  const bool usable = !domain.empty() && std::all_of(domain.begin(), domain.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.';
  });
  return "<" + NewUUID() + "@" + std::string(usable ? domain : "localhost") + ">";
}

// These values are pasted into header lines as they are, where a line break would start a new
// header or end the header block.
Status CheckHeaderValues(const std::string& to, const std::string& subject, const config::EmailConfig& cfg) {
  if (HasLineBreak(to)) return Fail("the recipient address must not contain a line break");
  if (HasLineBreak(subject)) return Fail("the subject must not contain a line break");
  if (HasLineBreak(cfg.MailFrom) || HasLineBreak(cfg.FromAddr)) {
    return Fail("the sender name and address must not contain a line break");
  }
  return {};
}

}  // namespace

Result<Email> InsertEmail(const Context& ctx, database::Database& db, const std::string& portal,
                          const std::string& login, const std::string& account, const std::string& address,
                          const std::string& subject, const std::string& body) {
  // A display name or anything else beside the bare address would be
  // refused at RCPT on every try: the strict check refuses it here.
  if (HasLineBreak(address) || !RE2::PartialMatch(address, QueueExpression()) ||
      !validation::ValidateEmail(address)) {
    // The kind InvalidInput lets a caller tell a refused argument from an error of the store.
    return Fail("invalid email address", ErrorKind::InvalidInput);
  }
  if (HasLineBreak(subject)) return Fail("the subject must not contain a line break", ErrorKind::InvalidInput);
  // Fields not set here, Status and RetryCount among them, go to the store with the defaults of
  // Email.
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
                                 const config::EmailConfig& cfg, const Offers& offers) {
  if (auto st = CheckHeaderValues(to, subject, cfg); !st) return Fail(st.error());
  // Both conditions are needed: quoted-printable is pure ASCII with short lines, so it suits a
  // server without 8BITMIME as well as a body with overlong lines.
  const bool eightBit = offers.eightBitMime && Fits8Bit(body);
  std::string text = eightBit ? body : QuotedPrintable(body);
  std::string msg;
  msg.reserve(text.size() + to.size() + subject.size() + 320);
  msg += "To: " + to + "\r\n";
  msg += "From: " + HeaderText(cfg.MailFrom) + " <" + cfg.FromAddr + ">\r\n";
  msg += "Subject: " + HeaderText(subject) + "\r\n";
  msg += "Date: " + DateHeader(std::chrono::system_clock::now()) + "\r\n";
  msg += "Message-ID: " + MessageID(cfg.FromAddr) + "\r\n";
  msg += "MIME-Version: 1.0\r\n";
  msg += "Content-Type: text/plain; charset=UTF-8\r\n";
  msg += std::string("Content-Transfer-Encoding: ") + (eightBit ? "8bit" : "quoted-printable") + "\r\n";
  // The empty line ends the headers; what follows is body.
  msg += "\r\n";
  msg += text;
  return msg;
}

Status sendEmail(const Context& ctx, const std::string& to, const std::string& subject, const std::string& body,
                 const config::EmailConfig& cfg) {
  // The headers are checked before any connection; the text is made once
  // the server has said whether it takes 8-bit bodies.
  if (auto st = CheckHeaderValues(to, subject, cfg); !st) return Fail(st.error());
  SMTPServer server;
  server.host = cfg.Server;
  server.port = cfg.Port;
  server.username = cfg.Username;
  server.password = cfg.Password;
  // Without a configuration the defaults of SMTPServer apply. Configured time-outs of zero or less
  // are raised to 1 ms.
  if (ctx.cfg != nullptr) {
    server.caFile = ctx.cfg->Svc.SmtpCAFile;
    server.connectTimeout = std::chrono::milliseconds(std::max(1, ctx.cfg->Svc.SmtpConnectTimeoutMs));
    server.timeout = std::chrono::milliseconds(std::max(1, ctx.cfg->Svc.SmtpTimeoutMs));
  }
  // The callback runs inside SendMail, so capturing the arguments by reference is enough.
  // BuildMessage fails only on the header check, which the same values have already passed, so the
  // empty string is not expected to be sent.
  return SendMail(ctx, server, cfg.FromAddr, to, [&](const Offers& offers) {
    auto msg = BuildMessage(to, subject, body, cfg, offers);
    return msg ? std::move(*msg) : std::string();
  });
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
    // Looked at before each message, so a stop does not start another exchange.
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
      // The count already includes this attempt. With a RetryCount of 3, failures one to three
      // leave the message for another pass and the fourth gives it up, which makes four attempts
      // in all.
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
    // Stored after each message and not at the end of the pass, so an interruption later in the
    // pass does not lose the outcome of earlier sends.
    if (auto st = database::UpdateEmail(ctx, db, e); !st) {
      // The row stays "SENDING" and is claimed again after the time-out.
      log.Error("failed to update email status", {{"email", database::LogObject(e)}, {"error", st.error().msg}});
    }
  }
  // Counts failed sends, whether they will be retried or were given up; a failed status update is
  // only logged.
  if (failures > 0) return Fail(std::to_string(failures) + " errors sending emails");
  return {};
}

// Blocks until every portal loop has returned. With no configuration or no portals it returns at
// once.
void emailProcesses(const Context& bg, database::Database* db, std::stop_token st) {
  auto [ctx, log] = clog::getBgLogger(bg);
  // Set at the stop: a send under way is cut short.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  std::stop_callback onStop(st, [stopping] { stopping->store(true); });
  // Set before the threads start, because they share this context and SendMail polls it during an
  // exchange.
  ctx.cancelled = stopping;
  if (ctx.cfg == nullptr) return;
  // Declared last and so destroyed first: the jthread destructors join the loops while the context
  // and the stop callback they rely on still exist. The loops watch st, not the jthreads' own stop
  // tokens.
  std::vector<std::jthread> loops;
  for (const auto& [portal, cfg] : ctx.cfg->Coms.Email) {
    loops.emplace_back([&ctx, db, st, portal, cfg] { PortalLoop(ctx, db, st, portal, cfg); });
  }
}

}  // namespace vorla::email
