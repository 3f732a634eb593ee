// The HTTP server: Boost.Beast on Asio. A few I/O threads, each with its own
// event loop, accept, read and write asynchronously; each parsed request runs
// on a bounded handler pool (handlers block on the database) and its reply is
// written back to the connection. Requests whose handlers never block may be
// answered on the I/O thread instead, and those that wait only on the
// database in a fiber on the I/O thread. Keep-alive, HEAD, a 60 s limit for reading request headers,
// TLS when a certificate or key is configured.
//
// Every client is bounded in time and memory: deadlines for the headers,
// the body and each reply, a body limit per route, header lines of at most
// 32 KiB and headers of at most 1 MiB (431 above either), a cap on open
// connections (503 above it), and a route's check (authentication) before
// the body is read, so a refused request's body is never taken in. A
// failure on one connection closes that connection only.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <openssl/types.h>

#include "common/error.h"
#include "http/http.h"

namespace vorla::http {

// The TLS 1.2 suites offered by default: forward-secret key exchange (ECDHE,
// DHE) with AEAD ciphers (AES-GCM, ChaCha20-Poly1305) only, in this order.
inline constexpr const char* kDefaultTLSCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-ECDSA-AES256-GCM-SHA384:"
    "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "DHE-RSA-AES128-GCM-SHA256:DHE-RSA-AES256-GCM-SHA384:DHE-RSA-CHACHA20-POLY1305";

// WeakTLSCiphers names the suites a TLS context offers that lack forward
// secrecy (static RSA, PSK alone, ...) or are not AEAD (CBC), in its order.
// The server logs them as a warning when it starts.
std::vector<std::string> WeakTLSCiphers(const SSL_CTX* ctx);

struct ServerOptions {
  std::string address = ":8080";  // host:port; empty host listens on every address; port 0 picks one
  std::string certFile;           // TLS when either file is set
  std::string keyFile;
  // The TLS 1.2 cipher suites, in the server's order of preference
  // (OpenSSL's list form); TLS 1.3 takes OpenSSL's defaults. Empty:
  // kDefaultTLSCiphers.
  std::string tlsCiphers;
  int ioThreads = 0;              // 0: one per core
  int handlerThreads = 256;
  std::chrono::seconds headerTimeout{60};
  // From the end of a request's headers (or its 100 Continue) to the end of
  // its body; zero: no limit.
  std::chrono::milliseconds bodyTimeout{60000};
  // For sending one reply (and a 100 Continue); zero: no limit.
  std::chrono::milliseconds writeTimeout{60000};
  // Open connections at most; a connection above it is answered 503 and
  // closed (a TLS one just closed). 0: no limit.
  int maxConnections = 10000;
  // Request bodies: bodyLimit for every route but those whose admission
  // asks for largeBodyLimit. A larger body is answered 413 unread.
  std::uint64_t bodyLimit = 1u << 20;
  std::uint64_t largeBodyLimit = 64u << 20;
  // Called on the I/O thread with a request's headers, before its body is
  // read: what its route asks for (the body limit, a check to pass first,
  // where its handler runs). A check runs in a fiber on the I/O thread, so
  // it may wait only on the database or fiber-aware waits. A handler on the
  // I/O thread must never block: it would hold up every connection on that
  // thread. Unset: the small limit, no check, the handler pool.
  std::function<Admission(const Request&)> admission;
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
