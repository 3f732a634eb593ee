// A plain TCP connection for the gateways that speak over a socket: the
// connect is bounded by its own time-out, and every later write and read by
// one deadline for the whole exchange; the context's cancellation (the
// service stopping) ends a wait early. Closed when the value goes.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"

namespace vorla::sms {

class TcpConn {
 public:
  using Clock = std::chrono::steady_clock;

  // Dial connects to host and port (a number or a service name), trying
  // each address the name resolves to, within connectTimeout and before
  // deadline; deadline then bounds every write and read. Errors name the
  // address and the cause ("dial tcp 127.0.0.1:9: connection refused").
  static Result<TcpConn> Dial(const Context& ctx, const std::string& host, const std::string& port,
                              std::chrono::milliseconds connectTimeout, Clock::time_point deadline);

  TcpConn(TcpConn&& o) noexcept : fd_(o.fd_), deadline_(o.deadline_) { o.fd_ = -1; }
  TcpConn& operator=(TcpConn&&) = delete;
  TcpConn(const TcpConn&) = delete;
  ~TcpConn();

  // Write writes all of data.
  Status Write(const Context& ctx, std::string_view data);
  // Read waits for one read of at most max bytes and gives what it returned;
  // a connection closed by the peer is the error "EOF".
  Result<std::string> Read(const Context& ctx, size_t max);

 private:
  TcpConn(int fd, Clock::time_point deadline) : fd_(fd), deadline_(deadline) {}

  int fd_ = -1;
  Clock::time_point deadline_;
};

// JoinHostPort writes host and port as one address, "host:port", with an
// IPv6 host (one holding ":") in square brackets.
std::string JoinHostPort(const std::string& host, const std::string& port);

}  // namespace vorla::sms
