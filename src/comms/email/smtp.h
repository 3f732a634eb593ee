// A small SMTP client: one connection per message. It greets with EHLO
// (falling back to HELO), switches to TLS when the server offers STARTTLS
// (verifying the server's certificate for the server's name), authenticates
// with PLAIN after an EHLO greeting (the server must offer AUTH, and the
// credentials go only over TLS or to the loopback host), then sends MAIL
// FROM (with BODY=8BITMIME when the server offers it), one RCPT TO and DATA
// (lines starting with "." doubled, line ends as CR LF) and QUIT. Every step
// runs under the connect and the total time-out, and the exchange ends early
// when the context is done. Error texts never carry the credentials: the
// reply to AUTH is reported by its code alone ("authentication refused by
// the mail server (535)"), and any later reply that echoes them has them
// redacted, as typed and as base64.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace vorla::email {

struct SMTPServer {
  std::string host;  // also the name the certificate and PLAIN authentication are checked for
  uint16_t port = 25;
  std::string username;
  std::string password;
  // Certificates trusted for the server besides the system's (a PEM file);
  // empty: the system's only.
  std::string caFile;
  std::chrono::milliseconds connectTimeout{10000};
  std::chrono::milliseconds timeout{60000};  // the whole exchange
};

// HasLineBreak tells whether text holds a CR or an LF.
inline bool HasLineBreak(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

// Base64 is the base64 text of in (RFC 4648, padded, no line breaks).
std::string Base64(std::string_view in);

// What the server's EHLO reply offers that the message text depends on.
struct Offers {
  bool eightBitMime = false;  // 8BITMIME: a body may carry 8-bit lines
};
// MessageText makes the message (headers, an empty line, the body) for what
// the server offers.
using MessageText = std::function<std::string(const Offers&)>;

// SendMail delivers the message from the envelope sender to the recipient.
// Addresses holding CR or LF fail before any connection is made.
Status SendMail(const Context& ctx, const SMTPServer& server, const std::string& from, const std::string& to,
                const MessageText& message);
// The same with a message text fixed beforehand.
Status SendMail(const Context& ctx, const SMTPServer& server, const std::string& from, const std::string& to,
                std::string_view message);

}  // namespace vorla::email
