// The HTTP server as a client meets it: the input is written to a fresh
// connection of the real server (Beast's parser, the limits, the mux, the
// authentication, the handlers), the connection is half-closed, and the reply
// is read until the server closes. The database cannot be reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "app/routes.h"
#include "fuzz/harness.h"
#include "http/server.h"

namespace {

int ServerPort() {
  static int port = [] {
    auto& s = vorla::fuzz::Shared();
    vorla::http::ServerOptions so;
    so.address = "127.0.0.1:0";
    so.ioThreads = 2;
    so.handlerThreads = 4;
    vorla::app::dispatch(so, s.mux, s.env.cfg.Svc);
    so.headerTimeout = std::chrono::seconds(2);
    so.bodyTimeout = std::chrono::milliseconds(2000);
    so.writeTimeout = std::chrono::milliseconds(2000);
    auto* srv = new vorla::http::Server(so, [&s](vorla::http::ResponseWriter& w, vorla::http::Request& r) {
      s.mux.ServeHTTP(w, r);
    });
    if (!srv->Listen()) std::abort();
    std::thread([srv] { srv->Serve(); }).detach();
    return srv->Port();
  }();
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const int port = ServerPort();
  const auto start = std::chrono::steady_clock::now();
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return 0;
  }
  size_t off = 0;
  while (off < size) {
    ssize_t n = ::send(fd, data + off, size - off, MSG_NOSIGNAL);
    if (n <= 0) break;  // the server closed early (a refused request)
    off += static_cast<size_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (;;) {
    // The server's own limits (2 s for headers and bodies here) end every
    // connection. One left open much longer is a fault of the server: the
    // input is reported and the run stops as on a crash. The wait is
    // counted in slices of a second; a slice that took far longer means the
    // whole machine stood still (a paused VM stalls every process at once,
    // and the clock jumps past the stall), which is not the server's time.
    pollfd p{fd, POLLIN, 0};
    std::chrono::milliseconds waited{0};
    int ready = 0;
    while (waited < std::chrono::seconds(30)) {
      const auto t0 = std::chrono::steady_clock::now();
      ready = ::poll(&p, 1, 1000);
      if (ready > 0) break;
      const auto slice = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
      if (slice < std::chrono::seconds(3)) waited += slice;
    }
    if (ready <= 0) {
      std::fprintf(stderr, "HANG: connection neither answered nor closed within 30 s; input (%zu bytes):\n%.*s\n",
                   size, static_cast<int>(std::min<size_t>(size, 400)), reinterpret_cast<const char*>(data));
      if (const char* dump = std::getenv("VORLA_FUZZ_HANG_DUMP")) {
        // The sockets of the server's port and every thread's stack, into
        // the file named.
        const std::string ps = std::to_string(port);
        const std::string cmd = "{ ss -tanpei '( sport = :" + ps + " or dport = :" + ps + " )'; gdb -p " +
                                std::to_string(::getpid()) + " -batch -ex 'thread apply all bt'; } >" + dump + " 2>&1";
        (void)std::system(cmd.c_str());
      }
      std::abort();
    }
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
  }
  ::close(fd);
  if (const char* slow = std::getenv("VORLA_FUZZ_SLOW_MS")) {
    // Diagnosis: report inputs the server took long to finish.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    if (ms.count() > std::atol(slow))
      std::fprintf(stderr, "slow input (%lld ms): %.*s\n", static_cast<long long>(ms.count()),
                   static_cast<int>(std::min<size_t>(size, 200)), reinterpret_cast<const char*>(data));
  }
  return 0;
}
