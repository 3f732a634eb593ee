/*
 * Runs one SMTP exchange for one message: connect, greet, switch to TLS if offered, log in, hand
 * over the envelope and the text, quit. Each network step starts an asynchronous operation and
 * then drives the event loop in short slices until it finishes, so the code reads as blocking but
 * still notices a cancelled context or a passed deadline. The order of steps is fixed, since the
 * server's extension list decides about TLS, login and the form of the message, and the text is
 * therefore requested from the caller only after login. A session serves a single exchange.
 */
#include "comms/email/smtp.h"

#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/streambuf.hpp>
#include <boost/asio/write.hpp>
#include <functional>
#include <map>
#include <optional>
#include <vector>

#include "common/redact.h"

namespace vorla::email {

namespace {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// A reply line longer than this ends the exchange.
constexpr size_t kMaxReplyBytes = 64 * 1024;
// How often a wait looks at the context while an operation runs.
constexpr std::chrono::milliseconds kSlice{100};

// One complete server reply, which may span several lines that share a code.
struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the text after the code of each line
  // Joins everything into one line for error messages: code 550 with the lines "no" and "such
  // user" gives "550 no such user".
  std::string Text() const {
    std::string t = std::to_string(code);
    for (const auto& l : lines) t += " " + l;
    return t;
  }
};

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  boost::system::error_code ec;
  auto addr = net::ip::make_address(host, ec);
  return !ec && addr.is_loopback();
}

// The message as DATA sends it: every line ended by CR LF, a line starting
// with "." doubled, and the closing ".".
std::string DotStuffed(std::string_view message) {
  std::string out;
  out.reserve(message.size() + 16);
  // True at the start of the text and after each LF, which is where a "." would otherwise be read
  // as the end of the message. For example "a\n.b" becomes "a", "..b" and the closing ".", each
  // followed by CR LF.
  bool lineStart = true;
  for (size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (lineStart && c == '.') out.push_back('.');
    if (c == '\n') {
      if (out.empty() || out.back() != '\r') out.push_back('\r');
      out.push_back('\n');
      lineStart = true;
      continue;
    }
    out.push_back(c);
    lineStart = false;
  }
  // Text that already ends with a line end gets no extra empty line.
  if (!lineStart) out += "\r\n";
  out += ".\r\n";
  return out;
}

// Holds the connection and state of one exchange. It keeps references to the context and the
// server settings, so both must outlive it.
class Session {
 public:
  Session(const Context& ctx, const SMTPServer& s)
      : ctx_(ctx), s_(s), tls_(net::ssl::context::tls_client), stream_(ioc_, tls_),
        deadline_(Clock::now() + std::max(s.timeout, std::chrono::milliseconds(1))) {}

  ~Session() {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
  }

  Status Send(const std::string& from, const std::string& to, const MessageText& message) {
    if (auto st = Connect(); !st) return st;
    auto greet = Read();
    if (!greet) return Fail(greet.error());
    if (greet->code != 220) return Refused("greeting", *greet);

    // Stays true only while the server accepts EHLO. After a fallback to HELO there is no
    // extension list, so STARTTLS and AUTH are not tried.
    bool ehlo = true;
    if (auto st = Hello(ehlo); !st) return st;
    if (ehlo && ext_.contains("STARTTLS")) {
      if (auto st = StartTLS(); !st) return st;
      // The extensions announced before TLS no longer count; the server is asked again over the
      // encrypted connection, and may offer AUTH only now.
      if (auto st = Hello(ehlo); !st) return st;
    }
    if (ehlo) {
      if (auto st = Auth(); !st) return st;
    }
    Offers offers;
    offers.eightBitMime = ehlo && ext_.contains("8BITMIME");
    // The same offers decide the body's encoding and the BODY parameter, so both are settled
    // before MAIL FROM. The parameter follows the offer alone and is also sent when the body went
    // out as quoted-printable.
    const std::string text = message(offers);
    const std::string mailFrom = "MAIL FROM:<" + from + ">" + (offers.eightBitMime ? " BODY=8BITMIME" : "");
    if (auto st = Command(mailFrom, {250}, "MAIL FROM"); !st) return st;
    // 251 means the server accepts the recipient and will forward the message.
    if (auto st = Command("RCPT TO:<" + to + ">", {250, 251}, "RCPT TO"); !st) return st;
    if (auto st = Command("DATA", {354}, "DATA"); !st) return st;
    if (auto st = Write(DotStuffed(text)); !st) return st;
    auto end = Read();
    if (!end) return Fail(end.error());
    if (end->code != 250) return Refused("the message", *end);
    // The message is taken; a failed QUIT changes nothing of that.
    (void)Command("QUIT", {221}, "QUIT");
    return {};
  }

 private:
  // Runs the I/O started until done is set, the time-out passes or the
  // context is done; the last two close the connection.
  Status Wait(const bool& done, std::string_view what, Clock::time_point until,
              const std::function<void()>& cancel = {}) {
    // done is the caller's local variable, set by the handler that runs inside run_for. An
    // operation that has finished counts as finished even if the deadline has just passed.
    while (!done) {
      const auto now = Clock::now();
      if (ctx_.Done() || now >= until) {
        if (cancel) cancel();
        return Abort((ctx_.Done() ? "the exchange was cancelled while " : "timed out while ") + std::string(what));
      }
      // An io_context that ran out of work stays stopped, and run_for would return at once without
      // the restart.
      ioc_.restart();
      ioc_.run_for(std::min<Clock::duration>(kSlice, until - now));
    }
    return {};
  }

  // Closing the socket makes pending operations complete with an error. Their handlers write to
  // local variables of the calling method, so they must run before that method returns.
  std::unexpected<Error> Abort(std::string msg) {
    boost::system::error_code ec;
    stream_.next_layer().close(ec);
    ioc_.restart();
    ioc_.run();  // lets the cancelled handlers finish
    return Fail("smtp: " + msg);
  }

  // A reply is the server's text: whatever of the credentials it echoes is
  // taken out before the text becomes an error (logged, stored, returned).
  // The reply to AUTH itself is never used as text (see Auth).
  std::unexpected<Error> Refused(std::string_view step, const Reply& r) const {
    return Fail("smtp: server refused " + std::string(step) + ": " +
                Redact(r.Text(), {authLine_, Base64(s_.password), s_.password}));
  }

  Status Connect() {
    tcp::resolver resolver(ioc_);
    // Resolving and connecting share this limit, which never exceeds the whole exchange's
    // deadline: with connectTimeout 10 s, a lookup of 4 s leaves 6 s to connect.
    const auto until = std::min(deadline_, Clock::now() + std::max(s_.connectTimeout, std::chrono::milliseconds(1)));
    bool done = false;
    boost::system::error_code ec;
    tcp::resolver::results_type endpoints;
    resolver.async_resolve(s_.host, std::to_string(s_.port),
                           [&](const boost::system::error_code& e, tcp::resolver::results_type r) {
                             ec = e;
                             endpoints = std::move(r);
                             done = true;
                           });
    // Closing the socket does not end a lookup, so the resolver gets a cancel step of its own.
    if (auto st = Wait(done, "resolving the server's address", until, [&] { resolver.cancel(); }); !st) return st;
    if (ec) return Fail("smtp: failed to resolve the server's address: " + ec.message());
    done = false;
    // Tries the resolved addresses in turn until one accepts.
    net::async_connect(stream_.next_layer(), endpoints, [&](const boost::system::error_code& e, const tcp::endpoint&) {
      ec = e;
      done = true;
    });
    if (auto st = Wait(done, "connecting", until); !st) return st;
    if (ec) return Fail("smtp: failed to connect: " + ec.message());
    return {};
  }

  // The operation only refers to data and does not copy it. Waiting here until it ends keeps that
  // valid, even for the temporary string Command passes.
  Status Write(const std::string& data) {
    bool done = false;
    boost::system::error_code ec;
    auto handler = [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    };
    if (tls_on_) {
      net::async_write(stream_, net::buffer(data), handler);
    } else {
      net::async_write(stream_.next_layer(), net::buffer(data), handler);
    }
    if (auto st = Wait(done, "writing to the server", deadline_); !st) return st;
    if (ec) return Fail("smtp: failed to write to the server: " + ec.message());
    return {};
  }

  Result<std::string> ReadLine() {
    bool done = false;
    boost::system::error_code ec;
    auto handler = [&](const boost::system::error_code& e, size_t) {
      ec = e;
      done = true;
    };
    if (tls_on_) {
      // May read beyond the first CR LF; the surplus stays in buf_ for the next call. A line that
      // fills buf_ without an end comes back as an error.
      net::async_read_until(stream_, buf_, "\r\n", handler);
    } else {
      net::async_read_until(stream_.next_layer(), buf_, "\r\n", handler);
    }
    if (auto st = Wait(done, "reading the server's reply", deadline_); !st) return Fail(st.error());
    if (ec) return Fail("smtp: failed to read the server's reply: " + ec.message());
    std::istream in(&buf_);
    std::string line;
    // getline stops at LF and drops it, which leaves the CR to remove.
    std::getline(in, line);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
  }

  Result<Reply> Read() {
    Reply r;
    for (;;) {
      auto line = ReadLine();
      if (!line) return Fail(line.error());
      // A line is three digits, alone or followed by a blank (last line) or "-" (more follow). So
      // "250-SIZE" is kept as "SIZE" and reading goes on, while "250 HELP" ends the reply. The
      // digit check also means stoi cannot throw.
      if (line->size() < 3 || !std::all_of(line->begin(), line->begin() + 3, [](char c) { return c >= '0' && c <= '9'; }) ||
          (line->size() > 3 && (*line)[3] != ' ' && (*line)[3] != '-')) {
        return Fail("smtp: malformed reply from the server");
      }
      const int code = std::stoi(line->substr(0, 3));
      if (r.code != 0 && code != r.code) return Fail("smtp: malformed reply from the server");
      r.code = code;
      r.lines.push_back(line->size() > 4 ? line->substr(4) : std::string());
      if (line->size() == 3 || (*line)[3] == ' ') return r;
      // Bounds a reply whose lines keep announcing more; buf_ bounds only the single line.
      if (r.lines.size() > 1000) return Fail("smtp: reply from the server too long");
    }
  }

  // Errors name the step and not the line sent. The line must hold no CR or LF, which SendMail
  // checks for the addresses.
  Status Command(const std::string& line, std::initializer_list<int> want, std::string_view step) {
    if (auto st = Write(line + "\r\n"); !st) return st;
    auto r = Read();
    if (!r) return Fail(r.error());
    if (std::find(want.begin(), want.end(), r->code) == want.end()) return Refused(step, *r);
    return {};
  }

  Status Hello(bool& ehlo) {
    // Cleared first, so a second call, or the fallback to HELO, leaves nothing of an earlier list.
    ext_.clear();
    if (auto st = Write("EHLO localhost\r\n"); !st) return st;
    auto r = Read();
    if (!r) return Fail(r.error());
    if (r->code == 250) {
      ehlo = true;
      for (size_t i = 1; i < r->lines.size(); ++i) {
        std::string kw = r->lines[i].substr(0, r->lines[i].find(' '));
        std::transform(kw.begin(), kw.end(), kw.begin(), [](unsigned char c) { return std::toupper(c); });
        const size_t sp = r->lines[i].find(' ');
        ext_[kw] = sp == std::string::npos ? std::string() : r->lines[i].substr(sp + 1);
      }
      return {};
    }
    ehlo = false;
    return Command("HELO localhost", {250}, "HELO");
  }

  Status StartTLS() {
    if (auto st = Command("STARTTLS", {220}, "STARTTLS"); !st) return st;
    // Bytes already buffered arrived unencrypted, and ReadLine would later hand them out as if
    // they had come through TLS.
    if (buf_.size() > 0) return Fail("smtp: server sent data before the TLS handshake");
    boost::system::error_code ec;
    tls_.set_default_verify_paths(ec);
    if (!s_.caFile.empty()) {
      // Adds to the system's default certificates, it does not replace them. A configured file
      // that cannot be loaded ends the exchange.
      tls_.load_verify_file(s_.caFile, ec);
      if (ec) return Fail("smtp: failed to load the trusted certificates: " + ec.message());
    }
    // Set on the stream and not on tls_, because the stream took its copy of the context's
    // settings when it was constructed.
    stream_.set_verify_mode(net::ssl::verify_peer);
    SSL* ssl = stream_.native_handle();
    X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
    X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    boost::system::error_code ipErr;
    net::ip::make_address(s_.host, ipErr);
    // An address is matched against the certificate's IP entries and a name against its host
    // names. The name is also sent in the handshake (SNI), which does not carry IP addresses.
    if (!ipErr) {
      if (X509_VERIFY_PARAM_set1_ip_asc(param, s_.host.c_str()) != 1) return Fail("smtp: bad server address");
    } else {
      if (X509_VERIFY_PARAM_set1_host(param, s_.host.c_str(), s_.host.size()) != 1) return Fail("smtp: bad server name");
      SSL_set_tlsext_host_name(ssl, s_.host.c_str());
    }
    bool done = false;
    stream_.async_handshake(net::ssl::stream_base::client, [&](const boost::system::error_code& e) {
      ec = e;
      done = true;
    });
    if (auto st = Wait(done, "starting TLS", deadline_); !st) return st;
    if (ec) return Fail("smtp: TLS handshake failed: " + ec.message());
    // From here on Write and ReadLine go through the TLS stream; until the handshake has succeeded
    // they use the bare socket.
    tls_on_ = true;
    return {};
  }

  Status Auth() {
    auto it = ext_.find("AUTH");
    if (it == ext_.end()) return Fail("smtp: server doesn't support AUTH");
    if (!tls_on_ && !IsLoopback(s_.host)) return Fail("smtp: unencrypted connection: credentials are sent only over TLS");
    // The PLAIN form is an empty authorization identity, the user name and the password, separated
    // by NUL bytes: user "u" and password "p" give 4 bytes, sent as "AHUAcA==".
    std::string cred;
    cred.push_back('\0');
    cred += s_.username;
    cred.push_back('\0');
    cred += s_.password;
    // Kept in the session so that Refused can strike it from later replies.
    authLine_ = Base64(cred);
    if (auto st = Write("AUTH PLAIN " + authLine_ + "\r\n"); !st) return st;
    auto r = Read();
    if (!r) return Fail(r.error());
    // The reply to the credentials is never kept as text: a server can echo
    // them cut short or split over its lines, which no redaction finds.
    if (r->code != 235)
      return Fail("smtp: authentication refused by the mail server (" + std::to_string(r->code) + ")");
    return {};
  }

  const Context& ctx_;
  const SMTPServer& s_;
  // Declared before stream_, which uses it and tls_ and so has to be destroyed first.
  net::io_context ioc_;
  net::ssl::context tls_;
  net::ssl::stream<tcp::socket> stream_;
  net::streambuf buf_{kMaxReplyBytes};
  bool tls_on_ = false;
  std::map<std::string, std::string> ext_;
  // Fixed at construction for the whole exchange, so a server that answers slowly at every step
  // cannot extend it.
  Clock::time_point deadline_;
  std::string authLine_;  // the base64 credentials AUTH PLAIN sent
};

}  // namespace

std::string Base64(std::string_view in) {
  // Every 3 bytes, or part of 3, give 4 characters: 4 bytes give 8 and 45 give 60. EVP_EncodeBlock
  // also writes a closing NUL, which lands on the string's own terminator.
  std::string out(4 * ((in.size() + 2) / 3), '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(n < 0 ? 0 : static_cast<size_t>(n));
  return out;
}

Status SendMail(const Context& ctx, const SMTPServer& server, const std::string& from, const std::string& to,
                const MessageText& message) {
  // Both addresses become part of command lines, where a line break would start another command.
  // Checked before any connection is made.
  if (HasLineBreak(from) || HasLineBreak(to)) return Fail("smtp: A line must not contain CR or LF");
  if (server.host.empty()) return Fail("smtp: no server configured");
  Session s(ctx, server);
  return s.Send(from, to, message);
}

Status SendMail(const Context& ctx, const SMTPServer& server, const std::string& from, const std::string& to,
                std::string_view message) {
  // The text is the same whatever the server offers, so the caller must supply one that needs no
  // 8-bit support.
  return SendMail(ctx, server, from, to, [message](const Offers&) { return std::string(message); });
}

}  // namespace vorla::email
