// A small blocking HTTP/1.1 client for tests: one connection, requests sent
// one after another (keep-alive), every step bounded by a time-out.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vorla::testing {

using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

struct HttpResponse {
  int status = 0;            // 0 when the exchange failed (see error)
  std::string reason;
  int version = 11;          // 10 or 11
  HttpHeaders headers;       // in the order received
  std::string body;
  std::string error;         // why the exchange failed; empty on success

  // First value of a header (case-insensitive name), "" when absent.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

struct HttpClientOptions {
  bool tls = false;  // TLS without certificate verification
  std::chrono::milliseconds timeout{30000};
  std::string host = "127.0.0.1";
};

class HttpClient {
 public:
  explicit HttpClient(int port, HttpClientOptions opts = {});
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Do sends one request on the connection (connecting first when needed)
  // and reads the reply. Content-Length is set from the body unless the
  // headers carry Content-Length or Transfer-Encoding. version 10 sends HTTP/1.0.
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const HttpHeaders& headers = {}, int version = 11);

  // DoRaw writes bytes as they are and reads one reply (head: a reply to HEAD).
  HttpResponse DoRaw(const std::string& raw, bool head = false);

  // ReadResponse reads one more reply without sending anything (pipelining).
  HttpResponse ReadResponse(bool head = false);

  // ServerClosed waits up to the time-out for the server to close the
  // connection; false when it stays open (or sends data).
  bool ServerClosed(std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Close drops the connection; the next Do reconnects.
  void Close();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One request on a fresh connection.
HttpResponse Do(int port, const std::string& method, const std::string& target, const std::string& body = "",
                const HttpHeaders& headers = {});

}  // namespace vorla::testing
