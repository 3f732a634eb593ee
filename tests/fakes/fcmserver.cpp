/*
 * Accepts loopback connections on one thread and serves each on a thread of its own: it reads one
 * HTTP request, pulls out the fields tests look at, picks the scripted reply for the token,
 * records the request, answers and closes. The script, reply counters, requests and open sockets
 * are shared under mu_, and waiters sleep on cv_ until enough requests are recorded. The
 * destructor wakes blocked threads by shutting their sockets down, then joins them.
 */
#include "fakes/fcmserver.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>

namespace vorla::testing {

namespace {

bool SendAll(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // send may take only part of the data, so the loop goes on from off. MSG_NOSIGNAL turns a
    // vanished peer into an error instead of a SIGPIPE that would end the test process.
    const ssize_t n = ::send(fd, s.data() + off, s.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<size_t>(n);
  }
  return true;
}

std::string Lower(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

}  // namespace

// Port 0 lets the kernel choose a free one, read back with getsockname before the acceptor starts,
// so URL is valid once the constructor returns.
FCMServer::FCMServer() {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(listenFd_, 64) != 0) {
    throw std::runtime_error("cannot listen for the fake FCM server");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] { Accept(); });
}

FCMServer::~FCMServer() {
  {
    // The lock is released before the joins, because each serving thread takes it to finish.
    // Shutting the sockets down ends their blocked recv calls.
    std::lock_guard lk(mu_);
    stopping_ = true;
    for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
  // Safe to walk without the lock: only the acceptor adds threads, and it has been joined.
  for (auto& t : conns_) t.join();
}

void FCMServer::Script(const std::string& token, std::vector<FCMReply> replies) {
  std::lock_guard lk(mu_);
  script_[token] = std::move(replies);
  // Scripting a token again starts its new replies from the first.
  used_[token] = 0;
}

std::vector<FCMRequest> FCMServer::Requests() const {
  std::lock_guard lk(mu_);
  return requests_;
}

bool FCMServer::WaitForRequests(size_t n, std::chrono::milliseconds deadline) const {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, deadline, [&] { return requests_.size() >= n; });
}

void FCMServer::Accept() {
  for (;;) {
    const int fd = ::accept(listenFd_, nullptr, nullptr);
    if (fd < 0) return;
    std::lock_guard lk(mu_);
    // A connection accepted while the destructor was running missed its round of shutdowns, so it
    // is dropped here and gets no thread.
    if (stopping_) {
      ::close(fd);
      return;
    }
    fds_.push_back(fd);
    conns_.emplace_back([this, fd] { Serve(fd); });
  }
}

void FCMServer::Serve(int fd) {
  // A client that sends nothing for 20 seconds makes recv fail, which ends the read loop below.
  timeval tv{20, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string in;
  char buf[4096];
  size_t headerEnd = std::string::npos;
  size_t contentLength = 0;
  for (;;) {
    if (headerEnd == std::string::npos) {
      headerEnd = in.find("\r\n\r\n");
      if (headerEnd != std::string::npos) {
        const std::string lower = Lower(in.substr(0, headerEnd));
        const size_t cl = lower.find("content-length:");
        // 15 is the length of "content-length:"; stoul skips the blanks after it and stops at the
        // line's end. Without the header the length stays 0.
        if (cl != std::string::npos) contentLength = std::stoul(lower.substr(cl + 15));
      }
    }
    // Complete when the head, its 4 separator bytes and the body are in: a head of 100 bytes and a
    // length of 50 need 154.
    if (headerEnd != std::string::npos && in.size() >= headerEnd + 4 + contentLength) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    in.append(buf, static_cast<size_t>(n));
  }
  std::string reply;
  // Without a full head nothing is recorded and the reply stays empty, so the connection just
  // closes.
  if (headerEnd != std::string::npos) {
    FCMRequest req;
    const std::string head = in.substr(0, headerEnd);
    const std::string lower = Lower(head);
    // Searched in the lower-case copy but cut from the original, whose offsets are the same, so
    // the value keeps its case. The leading line break keeps it from matching inside another
    // header's name. If it is the last header, end is npos and substr takes the rest.
    const size_t auth = lower.find("\r\nauthorization:");
    if (auth != std::string::npos) {
      const size_t start = auth + 16;
      const size_t end = head.find("\r\n", start);
      req.authorization = head.substr(start, end - start);
      while (!req.authorization.empty() && req.authorization.front() == ' ') req.authorization.erase(0, 1);
    }
    auto j = nlohmann::json::parse(in.substr(headerEnd + 4), nullptr, false);
    if (j.is_object()) {
      req.to = j.value("to", "");
      req.priority = j.value("priority", "");
      if (j.contains("notification") && j["notification"].is_object()) {
        const auto& n = j["notification"];
        req.title = n.value("title", "");
        req.body = n.value("body", "");
        req.icon = n.value("icon", "");
        req.clickAction = n.value("click_action", "");
      }
    }
    FCMReply r;
    {
      std::lock_guard lk(mu_);
      auto it = script_.find(req.to);
      if (it != script_.end() && !it->second.empty()) {
        size_t& i = used_[req.to];
        // With two replies the counter gives indexes 0, 1, 1 and so on, so the last one repeats. A
        // token without a script keeps the default reply, which accepts.
        r = it->second[std::min(i, it->second.size() - 1)];
        ++i;
      }
      // Recorded before the answer is sent, so a client that has its answer will find the request
      // in Requests.
      requests_.push_back(req);
    }
    cv_.notify_all();
    int status = 200;
    std::string body;
    switch (r.kind) {
      case FCMReply::Kind::Accept:
        body = R"({"multicast_id":1,"success":1,"failure":0,"canonical_ids":0,"results":[{"message_id":"0:1"}]})";
        break;
      case FCMReply::Kind::Refuse:
        body = R"({"multicast_id":1,"success":0,"failure":1,"canonical_ids":0,"results":[{"error":")" + r.error +
               R"("}]})";
        break;
      case FCMReply::Kind::Status:
        status = r.status;
        body = "error";
        break;
      case FCMReply::Kind::Malformed:
        body = "this is no JSON";
        break;
      case FCMReply::Kind::Echo:
        body = nlohmann::json{{"multicast_id", 1},
                              {"success", 0},
                              {"failure", 1},
                              {"canonical_ids", 0},
                              {"results",
                               {{{"message_id", "0:" + req.to},
                                 {"error", "InvalidParameters: sent " + req.authorization + " to " + req.to}}}}}
                   .dump();
        break;
    }
    reply = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) +
            "\r\nContent-Type: application/json\r\nConnection: close\r\nContent-Length: " +
            std::to_string(body.size()) + "\r\n\r\n" + body;
  }
  SendAll(fd, reply);
  // Closing and erasing under one lock keeps the destructor from shutting down a descriptor number
  // that has since been reused.
  std::lock_guard lk(mu_);
  ::close(fd);
  std::erase(fds_, fd);
}

}  // namespace vorla::testing
