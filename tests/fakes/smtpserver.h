// A loopback SMTP server for tests: it speaks enough SMTP for one message per
// connection (EHLO or HELO, STARTTLS on a certificate for 127.0.0.1 and
// localhost made when the server starts, AUTH PLAIN, MAIL, RCPT, DATA, QUIT),
// records what arrives and refuses where the test's script says. CAFile names
// the certificate for the client to trust.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorla::testing {

// How a refusal of AUTH quotes the credentials it received, as some servers
// do: the whole AUTH line, its argument cut short (without its last six
// characters), or the argument split in two halves over the two lines of a
// multi-line reply.
enum class AuthEcho { None, Whole, Cut, Split };

struct SMTPScript {
  bool ehlo = true;      // false: EHLO is answered 502, so the client greets with HELO
  bool startTLS = true;  // STARTTLS is offered in the EHLO reply
  bool auth = true;      // AUTH PLAIN is offered in the EHLO reply
  bool eightBitMime = true;  // 8BITMIME is offered in the EHLO reply
  // AUTH is refused with a 535 that quotes what it received (AuthEcho).
  AuthEcho echoAuth = AuthEcho::None;
  // The step refused with a 5xx (or 4xx) reply: "greeting", "HELO",
  // "STARTTLS", "AUTH", "MAIL", "RCPT", "DATA" or "END" (the message text);
  // empty: none.
  std::string refuseAt;
  bool stall = false;  // sends no greeting until Release
  // When set, AUTH must carry these credentials.
  std::string user;
  std::string password;

  SMTPScript& NoEhlo() { ehlo = false; return *this; }
  SMTPScript& NoStartTLS() { startTLS = false; return *this; }
  SMTPScript& NoAuth() { auth = false; return *this; }
  SMTPScript& No8BitMime() { eightBitMime = false; return *this; }
  SMTPScript& EchoAuth(AuthEcho how = AuthEcho::Whole) { echoAuth = how; return *this; }
  SMTPScript& Refuse(std::string step) { refuseAt = std::move(step); return *this; }
  SMTPScript& Stall() { stall = true; return *this; }
  SMTPScript& Credentials(std::string u, std::string p) { user = std::move(u); password = std::move(p); return *this; }
};

struct SMTPMessage {
  std::string from;
  std::string to;
  std::string data;  // the message text, dot-stuffing undone, line ends as sent
  bool tls = false;
  bool authenticated = false;
  std::string authUser;
  std::string authPassword;
};

class SMTPServer {
 public:
  SMTPServer();
  ~SMTPServer();
  SMTPServer(const SMTPServer&) = delete;
  SMTPServer& operator=(const SMTPServer&) = delete;

  uint16_t Port() const { return port_; }
  const std::string& CAFile() const { return caFile_; }

  // The script for the connections that follow.
  void SetScript(SMTPScript s);
  std::vector<SMTPMessage> Messages() const;
  // Every command line received, over all connections, in order.
  std::vector<std::string> Commands() const;
  int Connections() const;
  // Waits until at least n messages arrived or the deadline passes.
  bool WaitForMessages(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;
  // Lets stalled connections go on (they are then closed).
  void Release();

 private:
  struct Impl;
  void Accept();
  void Serve(int fd);

  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  std::string caFile_;
  int listenFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  SMTPScript script_;
  std::vector<SMTPMessage> messages_;
  std::vector<std::string> commands_;
  std::vector<int> fds_;
  int connections_ = 0;
  bool stopping_ = false;
  bool released_ = false;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

}  // namespace vorla::testing
