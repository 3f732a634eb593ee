/*
 * Plays the server side of SMTP over blocking sockets, with one accepting thread and one thread
 * per connection. Accept registers each socket and starts Serve, which copies the script once and
 * then answers command lines through Conn, in plain text or over TLS. mu_ guards the script, the
 * records, the open descriptors and the flags; cv_ wakes tests waiting for messages and
 * connections held by a stall. The destructor shuts the sockets down to unblock these threads,
 * joins them and removes the certificate file.
 */
#include "fakes/smtpserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace vorla::testing {

struct SMTPServer::Impl {
  SSL_CTX* ctx = nullptr;
  ~Impl() {
    if (ctx) SSL_CTX_free(ctx);
  }
};

namespace {

// A self-signed certificate for 127.0.0.1 and localhost, written to a PEM
// file; the context serves it.
std::string MakeCertificate(SSL_CTX* ctx) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (key == nullptr || cert == nullptr) throw std::runtime_error("cannot make a test certificate");
  // Version numbers count from zero, so 2 means X.509 v3, which the extensions below need.
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  // Valid from an hour ago, so a client whose clock runs slightly behind still accepts it.
  X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("localhost"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, cert, cert, nullptr, nullptr, 0);
  // Clients match the address or host name they dialled against the alternative names; CA:TRUE
  // lets the certificate act as its own trust anchor.
  for (auto [nid, value] : {std::pair{NID_subject_alt_name, "IP:127.0.0.1,DNS:localhost"},
                            std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // Signing comes last because the signature covers all fields set above.
  X509_sign(cert, key, EVP_sha256());
  // The context takes its own references to the certificate and key, so both can be freed below.
  SSL_CTX_use_certificate(ctx, cert);
  SSL_CTX_use_PrivateKey(ctx, key);

  // mkstemp fills in the X characters in place, so this must be a writable array and not a string
  // literal.
  char path[] = "/tmp/vorla-smtp-ca-XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) throw std::runtime_error("cannot write the test certificate");
  FILE* f = fdopen(fd, "w");
  PEM_write_X509(f, cert);
  fclose(f);
  X509_free(cert);
  EVP_PKEY_free(key);
  return path;
}

std::string DecodeBase64(const std::string& in) {
  std::string out(in.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  if (n < 0) return {};
  out.resize(static_cast<size_t>(n));
  size_t pad = 0;
  // EVP_DecodeBlock counts padding as zero bytes: "YQ==" yields 3 bytes, and taking off the 2 pads
  // leaves "a". Without this a password would end in stray NULs.
  for (auto it = in.rbegin(); it != in.rend() && *it == '='; ++it) ++pad;
  out.resize(out.size() - std::min(pad, out.size()));
  return out;
}

// One connection: reads lines over the socket or, after STARTTLS, TLS.
class Conn {
 public:
  explicit Conn(int fd) : fd_(fd) {}
  // Ends TLS but leaves the descriptor open; Serve closes it afterwards, so the closing alert can
  // still be sent.
  ~Conn() {
    if (ssl_) {
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
  }
  bool tls() const { return ssl_ != nullptr; }
  bool Write(const std::string& s) {
    size_t off = 0;
    while (off < s.size()) {
      const int n = ssl_ ? SSL_write(ssl_, s.data() + off, static_cast<int>(s.size() - off))
                         : static_cast<int>(::send(fd_, s.data() + off, s.size() - off, MSG_NOSIGNAL));
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // Returns one line without its CRLF and keeps any bytes after it for the next call, so commands
  // sent together are not lost. False means the peer closed, an error occurred or the receive
  // timeout passed.
  bool ReadLine(std::string& line) {
    for (;;) {
      const size_t nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return true;
      }
      char tmp[4096];
      const int n = ssl_ ? SSL_read(ssl_, tmp, sizeof tmp) : static_cast<int>(::recv(fd_, tmp, sizeof tmp, 0));
      if (n <= 0) return false;
      buf_.append(tmp, static_cast<size_t>(n));
    }
  }
  bool StartTLS(SSL_CTX* ctx) {
    ssl_ = SSL_new(ctx);
    SSL_set_fd(ssl_, fd_);
    // Plain text received before the handshake must not be read later as if it had come over TLS.
    buf_.clear();
    return SSL_accept(ssl_) == 1;
  }

 private:
  int fd_;
  SSL* ssl_ = nullptr;
  std::string buf_;
};

}  // namespace

SMTPServer::SMTPServer() : impl_(std::make_unique<Impl>()) {
  impl_->ctx = SSL_CTX_new(TLS_server_method());
  caFile_ = MakeCertificate(impl_->ctx);
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen for the fake SMTP server");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  // Started last, because the thread uses the listening socket and its connections use the TLS
  // context.
  acceptor_ = std::thread([this] { Accept(); });
}

SMTPServer::~SMTPServer() {
  {
    // Accept checks stopping_ under this same lock, so a new connection is either in fds_ and shut
    // down here, or closed by Accept. The lock is released before the joins, since ending
    // connections need it.
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  cv_.notify_all();
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  // The acceptor goes first: it is the thread that adds to conns_, so the list is stable once it
  // has ended.
  acceptor_.join();
  for (auto& t : conns_) t.join();
  std::remove(caFile_.c_str());
}

void SMTPServer::SetScript(SMTPScript s) {
  std::lock_guard lk(mu_);
  script_ = std::move(s);
}

std::vector<SMTPMessage> SMTPServer::Messages() const {
  std::lock_guard lk(mu_);
  return messages_;
}

std::vector<std::string> SMTPServer::Commands() const {
  std::lock_guard lk(mu_);
  return commands_;
}

int SMTPServer::Connections() const {
  std::lock_guard lk(mu_);
  return connections_;
}

bool SMTPServer::WaitForMessages(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return messages_.size() >= n; });
}

void SMTPServer::Release() {
  {
    std::lock_guard lk(mu_);
    // Stays set, so connections that stall after this call are closed without waiting.
    released_ = true;
  }
  cv_.notify_all();
}

void SMTPServer::Accept() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    // Held until the thread is stored, so Serve, which locks mu_ first, cannot run ahead of its
    // own registration.
    std::lock_guard lk(mu_);
    if (stopping_) {
      ::close(fd);
      return;
    }
    ++connections_;
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void SMTPServer::Serve(int fd) {
  SMTPScript script;
  {
    std::lock_guard lk(mu_);
    script = script_;
  }
  // A client silent for 20 seconds makes the read fail, which ends the connection.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  // Closes and unregisters under one lock, so the destructor cannot shut down a descriptor number
  // that has since been reused.
  auto finish = [&] {
    std::lock_guard lk(mu_);
    ::close(fd);
    std::erase(fds_, fd);
  };
  if (script.stall) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_ || stopping_; });
    // finish locks mu_ itself, and the mutex is not recursive.
    lk.unlock();
    finish();
    return;
  }
  {
    Conn c(fd);
    auto refused = [&](const char* step) { return script.refuseAt == step; };
    // Lives as long as the connection, so a second message on it still carries the earlier AUTH
    // result.
    SMTPMessage msg;
    if (refused("greeting")) {
      c.Write("554 no service here\r\n");
    } else if (c.Write("220 fake ESMTP ready\r\n")) {
      std::string line;
      while (c.ReadLine(line)) {
        {
          std::lock_guard lk(mu_);
          // A line starting with upper-case AUTH is logged as fixed text, without its argument.
          commands_.push_back(line.rfind("AUTH", 0) == 0 ? "AUTH PLAIN" : line);
        }
        std::string verb = line.substr(0, line.find(' '));
        for (auto& ch : verb) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
        if (verb == "EHLO") {
          if (!script.ehlo) {
            c.Write("502 command not implemented\r\n");
            continue;
          }
          std::string reply = "250-fake greets you\r\n";
          // These flags shape only the offer; the command branches below do not check them. The
          // closing "250 HELP" is unconditional, so the reply ends correctly whichever lines are
          // left out.
          if (script.startTLS && !c.tls()) reply += "250-STARTTLS\r\n";
          if (script.auth) reply += "250-AUTH PLAIN LOGIN\r\n";
          if (script.eightBitMime) reply += "250-8BITMIME\r\n";
          reply += "250 HELP\r\n";
          c.Write(reply);
        } else if (verb == "HELO") {
          c.Write(refused("HELO") ? "550 go away\r\n" : "250 fake\r\n");
        } else if (verb == "STARTTLS") {
          if (refused("STARTTLS")) {
            c.Write("454 TLS not available\r\n");
            continue;
          }
          c.Write("220 ready to start TLS\r\n");
          if (!c.StartTLS(impl_->ctx)) break;
        } else if (verb == "AUTH") {
          // "AUTH PLAIN " is 11 characters long, so the rest is the base64 argument.
          const std::string arg = line.size() > 11 ? line.substr(11) : "";
          const std::string cred = DecodeBase64(arg);
          // The decoded form is identity, NUL, user, NUL, password. For NUL "bob" NUL "pw", a is 0
          // and b is 4, giving user "bob" and password "pw".
          const size_t a = cred.find('\0');
          const size_t b = a == std::string::npos ? std::string::npos : cred.find('\0', a + 1);
          if (b != std::string::npos) {
            msg.authUser = cred.substr(a + 1, b - a - 1);
            msg.authPassword = cred.substr(b + 1);
          }
          const bool ok = !refused("AUTH") && (script.user.empty() || (msg.authUser == script.user &&
                                                                      msg.authPassword == script.password));
          // An echo mode answers 535 even when the credentials match, so the message must not
          // count as authenticated.
          msg.authenticated = ok && script.echoAuth == AuthEcho::None;
          if (script.echoAuth == AuthEcho::Whole) {
            c.Write("535-5.7.8 authentication failed for\r\n535 5.7.8 " + line + "\r\n");
          } else if (script.echoAuth == AuthEcho::Cut) {
            c.Write("535 5.7.8 authentication failed for " + arg.substr(0, arg.size() > 6 ? arg.size() - 6 : 0) +
                    "\r\n");
          } else if (script.echoAuth == AuthEcho::Split) {
            // An odd length puts the extra character in the second half: 9 splits into 4 and 5.
            const size_t half = arg.size() / 2;
            c.Write("535-5.7.8 authentication failed for " + arg.substr(0, half) + "\r\n535 5.7.8 " +
                    arg.substr(half) + "\r\n");
          } else {
            c.Write(ok ? "235 authenticated\r\n" : "535 authentication failed\r\n");
          }
        } else if (verb == "MAIL") {
          // Keeps all that follows the colon, parameters included. Without a colon, npos + 1 wraps
          // to 0 and the whole line is kept.
          msg.from = line.substr(line.find(':') + 1);
          c.Write(refused("MAIL") ? "550 sender refused\r\n" : "250 ok\r\n");
        } else if (verb == "RCPT") {
          msg.to = line.substr(line.find(':') + 1);
          c.Write(refused("RCPT") ? "550 no such user\r\n" : "250 ok\r\n");
        } else if (verb == "DATA") {
          if (refused("DATA")) {
            c.Write("554 no data accepted\r\n");
            continue;
          }
          c.Write("354 go ahead\r\n");
          std::string data;
          // Tells the final dot from a lost connection, so a message cut off midway is not
          // recorded.
          bool ended = false;
          while (c.ReadLine(line)) {
            if (line == ".") {
              ended = true;
              break;
            }
            // Undoes dot-stuffing: "..x" becomes ".x". The lone dot has to be tested first.
            if (!line.empty() && line[0] == '.') line.erase(0, 1);
            data += line + "\r\n";
          }
          if (!ended) break;
          if (refused("END")) {
            c.Write("554 message rejected\r\n");
            continue;
          }
          msg.data = data;
          msg.tls = c.tls();
          {
            std::lock_guard lk(mu_);
            // Recorded before the 250 is sent, so a client that has read the reply will find its
            // message in Messages.
            messages_.push_back(msg);
          }
          cv_.notify_all();
          c.Write("250 queued\r\n");
        } else if (verb == "QUIT") {
          c.Write("221 bye\r\n");
          break;
        } else if (verb == "RSET" || verb == "NOOP") {
          c.Write("250 ok\r\n");
        } else {
          c.Write("502 command not implemented\r\n");
        }
      }
    }
  }
  finish();
}

}  // namespace vorla::testing
