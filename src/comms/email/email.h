// Outbound e-mail: queuing a message, one send pass of a portal over SMTP
// with the retry rule, and the per-portal sender loops. A failed attempt adds
// one to the message's retry count; while the count does not exceed the
// portal's RetryCount the message is tried again at the next pass
// ("ERRORWITHRETRY"), after that it is given up ("ERROR").
#pragma once

#include <stop_token>
#include <string>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "database/database.h"
#include "comms/email/smtp.h"
#include "database/email.h"

namespace vorla::email {

using database::Email;

// The most messages of one portal a pass takes.
inline constexpr int kClaimsPerPass = 50;

// InsertEmail queues a message after the queue check of the address (some
// text, "@", some text, ".", some text) and the strict check
// (validation::ValidateEmail: a bare address, no display name). An address
// or subject holding CR or LF is refused: they become header lines. Errors: "invalid
// email address", "the subject must not contain a line break", or the
// store's error.
Result<Email> InsertEmail(const Context& ctx, database::Database& db, const std::string& portal,
                          const std::string& login, const std::string& account, const std::string& address,
                          const std::string& subject, const std::string& body);

// ValidateEmailAddress is the strict address check; a refused address is
// logged ("email address did not validate").
bool ValidateEmailAddress(const Context& ctx, const std::string& address);

// BuildMessage is the text sent: the To, From and Subject lines (a subject
// or sender name outside ASCII as RFC 2047 encoded words), Date (UTC),
// Message-ID (random, at the sender's domain), MIME-Version 1.0, a UTF-8
// text/plain Content-Type and the transfer encoding, an empty line and the
// body: as it is ("8bit") when the server offers 8BITMIME and the body's
// lines fit, else quoted-printable. A header value holding CR or LF is
// refused.
Result<std::string> BuildMessage(const std::string& to, const std::string& subject, const std::string& body,
                                 const config::EmailConfig& cfg, const Offers& offers = {});

// sendEmail builds the message and runs one SMTP exchange with the portal's
// settings (time-outs and trusted certificates from the context's
// configuration).
Status sendEmail(const Context& ctx, const std::string& to, const std::string& subject, const std::string& body,
                 const config::EmailConfig& cfg);

// SendPendingEmails is one pass of the portal: claims up to kClaimsPerPass
// waiting messages and sends them one at a time, oldest first. Errors:
// "failed to get list of queued emails needing sent: ...", or "<n> errors
// sending emails" when n sends failed.
Status SendPendingEmails(const Context& ctx, database::Database& db, const std::string& portal,
                         const config::EmailConfig& cfg);

// emailProcesses runs one loop per portal of Coms.Email, a pass every 3
// seconds, until st asks them to stop; a send under way is then cut short
// and its message is claimed again after the claim time-out.
void emailProcesses(const Context& bg, database::Database* db, std::stop_token st);

}  // namespace vorla::email
