// A loopback stand-in for the FCM legacy send interface: an HTTP server on
// 127.0.0.1 that records each send request and answers per registration
// token as the test scripts it: accepted (success 1), refused with an FCM
// error code (failure 1), an HTTP status, or bytes that are no JSON. A
// token's replies are used in order, the last one repeating; an unscripted
// token is accepted. Echo refuses with an error text that quotes the
// Authorization header and the token it was sent, as a peer that echoes
// its input would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vorla::testing {

struct FCMReply {
  enum class Kind { Accept, Refuse, Status, Malformed, Echo };
  Kind kind = Kind::Accept;
  std::string error;  // Refuse: the FCM error code
  int status = 200;   // Status: the HTTP status

  static FCMReply Accept() { return {}; }
  static FCMReply Refuse(std::string code) { return {Kind::Refuse, std::move(code), 200}; }
  static FCMReply HTTPStatus(int s) { return {Kind::Status, "", s}; }
  static FCMReply Malformed() { return {Kind::Malformed, "", 200}; }
  static FCMReply Echo() { return {Kind::Echo, "", 200}; }
};

struct FCMRequest {
  std::string authorization;  // the Authorization header
  std::string to;
  std::string priority;
  std::string title;
  std::string body;
  std::string icon;
  std::string clickAction;
};

class FCMServer {
 public:
  FCMServer();
  ~FCMServer();
  FCMServer(const FCMServer&) = delete;
  FCMServer& operator=(const FCMServer&) = delete;

  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/fcm/send"; }
  void Script(const std::string& token, std::vector<FCMReply> replies);
  std::vector<FCMRequest> Requests() const;
  bool WaitForRequests(size_t n, std::chrono::milliseconds deadline = std::chrono::seconds(20)) const;

 private:
  void Accept();
  void Serve(int fd);

  uint16_t port_ = 0;
  int listenFd_ = -1;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::map<std::string, std::vector<FCMReply>> script_;
  std::map<std::string, size_t> used_;
  std::vector<FCMRequest> requests_;
  std::vector<int> fds_;
  bool stopping_ = false;
  std::thread acceptor_;
  std::vector<std::thread> conns_;
};

}  // namespace vorla::testing
