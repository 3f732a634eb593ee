// A local stand-in for an SMS provider's HTTP interface: a server on
// 127.0.0.1 that records every request and answers as the test scripts it,
// request by request: a reply with a status and body (accept or refuse),
// bytes that are no HTTP reply at all (malformed), a closed connection, or no
// answer until the test releases it (hang).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::testing {

struct GatewayRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::string path;
  std::string rawQuery;  // after "?", as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // Header gives the first value of name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
  // Query gives the first value of key in the query, decoded ("+" as space).
  std::string Query(std::string_view key) const;
  // HeaderLines gives every header but Host as "Name: value", names in lower
  // case, sorted: the headers a request carries, whatever order the client
  // wrote them in.
  std::vector<std::string> HeaderLines() const;
};

struct GatewayReply {
  enum class Kind { Respond, Raw, Close, Hang };
  Kind kind = Kind::Respond;
  int status = 200;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // beside Content-Length
  std::string raw;                                           // Kind::Raw: written as is, then closed

  static GatewayReply Status(int status, std::string body = "") {
    GatewayReply r;
    r.status = status;
    r.body = std::move(body);
    return r;
  }
  static GatewayReply Malformed(std::string bytes = "this is not an HTTP reply\r\n\r\n") {
    GatewayReply r;
    r.kind = Kind::Raw;
    r.raw = std::move(bytes);
    return r;
  }
  static GatewayReply Closed() {
    GatewayReply r;
    r.kind = Kind::Close;
    return r;
  }
  static GatewayReply Hang() {
    GatewayReply r;
    r.kind = Kind::Hang;
    return r;
  }
};

class SMSGatewayFake {
 public:
  using Script = std::function<GatewayReply(const GatewayRequest&)>;

  SMSGatewayFake();
  ~SMSGatewayFake();
  SMSGatewayFake(const SMSGatewayFake&) = delete;
  SMSGatewayFake& operator=(const SMSGatewayFake&) = delete;

  // "http://127.0.0.1:<port>".
  std::string URL() const;
  int port() const;

  // Answer every request with reply, or let script decide per request
  // (called on the server's thread). The default answers 200 with no body.
  void Answer(GatewayReply reply);
  void OnRequest(Script script);

  // Requests received so far, in arrival order.
  std::vector<GatewayRequest> Requests() const;
  size_t Count() const;
  // WaitRequests waits until at least n requests have arrived.
  bool WaitRequests(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  // Requests answered Hang that are still held open.
  size_t Hanging() const;
  // ReleaseHung closes every held connection without an answer.
  void ReleaseHung();
  void Clear();

 private:
  struct Impl;
  friend struct Impl;
  GatewayReply Decide(const GatewayRequest& r);
  void Record(GatewayRequest r);

  std::unique_ptr<Impl> impl_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<GatewayRequest> received_;
  Script script_;
};

// A local port with nothing listening on it (connections are refused).
int ClosedPort();

}  // namespace vorla::testing
