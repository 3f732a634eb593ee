// The HTTP server: Boost.Beast on Asio. A few I/O threads, each with its own
// event loop, accept, read and write asynchronously; each parsed request runs
// on a bounded handler pool (handlers block on the database) and its reply is
// written back to the connection. Requests whose handlers never block may be
// answered on the I/O thread instead, and those that wait only on the
// database in a fiber on the I/O thread. Keep-alive, HEAD, a 60 s limit for reading request headers,
// TLS when a certificate or key is configured.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "http/http.h"

namespace vorla::http {

struct ServerOptions {
  std::string address = ":8080";  // host:port; empty host listens on every address; port 0 picks one
  std::string certFile;           // TLS when either file is set
  std::string keyFile;
  int ioThreads = 0;              // 0: one per core
  int handlerThreads = 256;
  // Requests for which this returns true are handled on the I/O thread that
  // read them, saving the hand-over to the pool and back. Only for handlers
  // that never block: a blocked I/O thread holds up every connection on it.
  // Unset: every request goes to the pool.
  std::function<bool(const Request&)> runOnIOThread;
  // Requests for which this returns true are handled in a fiber on the I/O
  // thread (common/fiber.h): for handlers whose only waits are the
  // database's or fiber-aware ones. Each wait lets the loop serve the other
  // connections. Unset: every request goes to the pool.
  std::function<bool(const Request&)> runOnFiber;
  std::chrono::seconds headerTimeout{60};
  // Called after a reply could not be written (client gone).
  std::function<void(const Request&, const std::string& err)> onWriteError;
};

class Server {
 public:
  Server(ServerOptions opts, Handler handler);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listen binds the address (and loads the certificate); failures are
  // returned, e.g. a port in use.
  Status Listen();
  // The bound port (after Listen).
  int Port() const;
  // Serve runs until Shutdown; returns once every I/O thread has ended.
  void Serve();
  // Shutdown stops accepting, lets requests in progress finish until the
  // deadline and closes idle connections. Fails when requests are still
  // running at the deadline ("context deadline exceeded").
  Status Shutdown(std::chrono::steady_clock::time_point deadline);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vorla::http
