// A bare client socket for what HttpClient does not do: sending a request in
// parts or not at all, never reading the reply, and seeing how much of what
// it sent the server took and when the server closed. Every wait is bounded.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cerrno>
#include <chrono>
#include <string>
#include <string_view>

namespace vorla::testing {

// The largest send buffer the kernel gives a TCP socket (tcp_wmem's maximum):
// a reply several times this size can never sit whole in the buffers of a
// client that reads nothing.
inline size_t MaxSendBuffer() {
  size_t lo = 0, def = 0, max = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_wmem", "r")) {
    if (std::fscanf(f, "%zu %zu %zu", &lo, &def, &max) != 3) max = 0;
    std::fclose(f);
  }
  return max > 0 ? max : size_t{4} << 20;
}

class RawConn {
 public:
  // receiveBuffer > 0 fixes the socket's receive buffer at about that size
  // before connecting (the kernel then never grows it), so a client that
  // reads nothing holds a known, small part of a reply.
  explicit RawConn(int port, int receiveBuffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    if (receiveBuffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      connected_ = true;
    } else if (errno == EINPROGRESS && Wait(POLLOUT, std::chrono::seconds(10))) {
      int err = 0;
      socklen_t len = sizeof err;
      connected_ = ::getsockopt(fd_, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool connected() const { return connected_; }

  // Sends data until it is all sent, the server ends the connection or the
  // time-out passes (the server takes nothing); returns the bytes sent.
  size_t Send(std::string_view data, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    size_t sent = 0;
    while (sent < data.size()) {
      ssize_t n = ::send(fd_, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
      if (n > 0) {
        sent += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && Wait(POLLOUT, timeout)) continue;
      break;
    }
    return sent;
  }

  // Reads what arrives until the server ends the connection (end of stream
  // or reset) or the time-out passes. closed tells which; keep (at most)
  // the first bytes of what was read in data.
  struct Received {
    std::string data;
    size_t total = 0;
    bool closed = false;
  };
  Received ReadUntilClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10), size_t keep = 1 << 20) {
    Received out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[65536];
    for (;;) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.total += static_cast<size_t>(n);
        out.data.append(buf, std::min(static_cast<size_t>(n), keep - std::min(keep, out.data.size())));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        out.closed = true;
        return out;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Wait(POLLIN, left)) return out;
    }
  }

  // Reads until data holds text, the connection ends or the time-out passes.
  std::string ReadUntil(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::string out;
    const auto until = std::chrono::steady_clock::now() + timeout;
    char buf[4096];
    while (out.find(text) == std::string::npos) {
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n > 0) {
        out.append(buf, static_cast<size_t>(n));
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) break;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !Wait(POLLIN, left)) break;
    }
    return out;
  }

  // True when the server has ended the connection within the time-out
  // (what it sent before is read and dropped).
  bool ServerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    return ReadUntilClosed(timeout, 0).closed;
  }

  // Waits up to timeout for the socket to be ready for events.
  bool Wait(short events, std::chrono::milliseconds timeout) {
    pollfd p{fd_, events, 0};
    int n;
    do {
      n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
};

}  // namespace vorla::testing
