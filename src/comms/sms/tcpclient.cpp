/*
 * Runs a TCP exchange on a non-blocking socket, so that no connect, send or receive can outlast
 * its time limit or ignore a cancellation. Dial tries the resolved addresses in turn and hands
 * over the first that connects; Write and Read then attempt the system call first and turn to
 * WaitFor when the socket is not ready. WaitFor polls in short slices and checks the context and
 * the clock before each one.
 */
#include "comms/sms/tcpclient.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorla::sms {

namespace {

// The longest single wait, so that a cancellation is seen soon.
constexpr std::chrono::milliseconds kSlice{100};

std::string ErrnoText(int err) {
  char buf[128];
  // This is the GNU strerror_r, which returns the text and may leave buf unused, so the returned
  // pointer has to be read and not buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

// WaitFor waits until fd is ready for events, until the time passes or the
// context is done.
Status WaitFor(const Context& ctx, int fd, short events, TcpConn::Clock::time_point until) {
  for (;;) {
    if (ctx.Done()) return Fail("the exchange was cancelled");
    const auto now = TcpConn::Clock::now();
    if (now >= until) return Fail("i/o timeout");
    // The cast cuts off fractions, so 0.4 ms would become 0 and poll would spin without waiting;
    // the added millisecond makes it 1. With 250 ms left the wait is still one slice of 100.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - now) + std::chrono::milliseconds(1);
    pollfd p{fd, events, 0};
    const int n = ::poll(&p, 1, static_cast<int>(std::min(left, kSlice).count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(ErrnoText(errno));
    }
    // A result above 0 can also mean an error or a hang-up on fd, which the caller's next call on
    // the socket brings out. A result of 0 is the end of a slice, and the loop goes round.
    if (n > 0) return {};
  }
}

}  // namespace

std::string JoinHostPort(const std::string& host, const std::string& port) {
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + port;
  return host + ":" + port;
}

Result<TcpConn> TcpConn::Dial(const Context& ctx, const std::string& host, const std::string& port,
                              std::chrono::milliseconds connectTimeout, Clock::time_point deadline) {
  const std::string where = "dial tcp " + JoinHostPort(host, port) + ": ";
  if (host.empty()) return Fail(where + "no host given");
  if (port.empty()) return Fail(where + "no port given");
  // One limit for all addresses together, not one for each. With a time-out of 5 s and a deadline
  // 3 s away, connecting has 3 s.
  const auto connectBy = std::min(Clock::now() + connectTimeout, deadline);

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list); rc != 0) {
    return Fail(where + ::gai_strerror(rc));
  }
  std::string lastErr = "no address";
  for (addrinfo* a = list; a != nullptr; a = a->ai_next) {
    const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) {
      lastErr = ErrnoText(errno);
      continue;
    }
    TcpConn conn(fd, deadline);  // closes fd on every early exit
    if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
      // EINPROGRESS is the normal answer of a non-blocking connect that is still under way; any
      // other error rules out this address.
      if (errno != EINPROGRESS) {
        lastErr = ErrnoText(errno);
        continue;
      }
      if (auto st = WaitFor(ctx, fd, POLLOUT, connectBy); !st) {
        lastErr = st.error().msg;
        // Once cancelled or out of time, further addresses would fail the same way, so the loop
        // ends; break still reaches the freeaddrinfo below.
        if (ctx.Done() || Clock::now() >= connectBy) break;
        continue;
      }
      int err = 0;
      socklen_t len = sizeof err;
      // Being writable tells only that the connect has finished; SO_ERROR tells whether it
      // succeeded.
      if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      if (err != 0) {
        lastErr = ErrnoText(err);
        continue;
      }
    }
    ::freeaddrinfo(list);
    // The move into the result takes the descriptor and leaves -1 behind, so the destructor of the
    // local conn does not close it.
    return conn;
  }
  ::freeaddrinfo(list);
  return Fail(where + lastErr);
}

TcpConn::~TcpConn() {
  if (fd_ >= 0) ::close(fd_);
}

Status TcpConn::Write(const Context& ctx, std::string_view data) {
  while (!data.empty()) {
    // send may take just a part, say 300 of 500 bytes, and the loop goes on with the other 200.
    // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by default
    // ends the process.
    const ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (auto st = WaitFor(ctx, fd_, POLLOUT, deadline_); !st) return st;
      continue;
    }
    return Fail("write: " + ErrnoText(errno));
  }
  return {};
}

Result<std::string> TcpConn::Read(const Context& ctx, size_t max) {
  // max must be above 0, since recv into an empty buffer may return 0, which reads as "EOF" below.
  std::string buf(max, '\0');
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n > 0) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    if (n == 0) return Fail("EOF");
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      if (auto st = WaitFor(ctx, fd_, POLLIN, deadline_); !st) return Fail(st.error());
      continue;
    }
    return Fail("read: " + ErrnoText(errno));
  }
}

}  // namespace vorla::sms
