// What the server's parts share: the state every connection, the listener
// and the server's own calls see, and the Asio names they use.
#pragma once

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

// Boost 1.74's parser trips GCC's maybe-uninitialized check (a false
// positive on boost::optional) in sanitizer builds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#pragma GCC diagnostic pop

#include "http/pool.h"
#include "http/server.h"

namespace vorla::http {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

class SessionBase;

// Everything the connections share. Members are ordered for destruction:
// the I/O context goes before the registry its sessions leave on the way out.
struct State {
  State(ServerOptions o, Handler h)
      : opts(std::move(o)), handler(std::move(h)), pool(opts.handlerThreads), iocs(MakeContexts(opts.ioThreads)),
        ioc(*iocs[0]) {}

  // The cores this process may run on (a container's or taskset's CPU set),
  // at least one.
  static int UsableCores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
  }

  // One event loop per I/O thread, as many as asked or one per usable core. Each
  // connection stays on one loop, so its reads, writes and handler calls
  // never meet on two threads and no thread is woken to run another's
  // completions. Locking stays on (hint 1, not the unsafe hint): pool threads
  // write replies and Shutdown posts from outside the loop.
  static std::vector<std::unique_ptr<net::io_context>> MakeContexts(int n) {
    if (n <= 0) n = UsableCores();
    std::vector<std::unique_ptr<net::io_context>> out;
    for (int i = 0; i < n; ++i) out.push_back(std::make_unique<net::io_context>(1));
    return out;
  }
  // New connections go to the loops in turn.
  net::io_context& NextContext() { return *iocs[next.fetch_add(1, std::memory_order_relaxed) % iocs.size()]; }

  ServerOptions opts;
  Handler handler;

  std::mutex mu;
  std::condition_variable cv;               // active reached 0 while shutting down
  std::unordered_set<SessionBase*> sessions;
  std::atomic<int> active{0};               // requests between header and written reply
  std::atomic<int> open{0};                 // connections (sessions alive)
  // Connections turned away at the limit since the last warning, and when
  // that was (acceptor only).
  int64_t turnedAway = 0;
  std::optional<std::chrono::steady_clock::time_point> lastLimitWarning;
  std::atomic<bool> shutting{false};
  bool serving = false;                     // under mu
  std::condition_variable serveDone;
  // I/O threads: how many still run, which have ended, and whether Serve
  // gave up waiting for them (a handler outlived the shutdown deadline).
  int ioRunning = 0;                        // under mu
  std::vector<char> ioEnded;                // under mu
  bool abandon = false;                     // under mu
  bool ioDetached = false;                  // under mu
  std::condition_variable ioCv;


  Pool pool;
  std::optional<net::ssl::context> tls;
  int port = 0;
  bool listening = false;

  std::vector<std::unique_ptr<net::io_context>> iocs;
  net::io_context& ioc;  // the acceptor's
  std::atomic<unsigned> next{0};
  std::vector<net::executor_work_guard<net::io_context::executor_type>> guards;
  tcp::acceptor acceptor{net::make_strand(ioc)};
  net::steady_timer acceptRetry{acceptor.get_executor()};
  std::chrono::milliseconds acceptDelay{0};

  void RequestDone() {
    if (active.fetch_sub(1) == 1 && shutting.load()) {
      std::lock_guard lk(mu);
      cv.notify_all();
    }
  }
};

struct Server::Impl {
  std::unique_ptr<State> st;
};

}  // namespace vorla::http
