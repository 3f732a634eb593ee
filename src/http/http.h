// The request and response types every handler works with, independent of the
// server underneath: a handler gets the parsed request and a response writer,
// and the server sends what the writer collected.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"

namespace vorla::http {

// Case-insensitive header map that keeps insertion order for output.
class Header {
 public:
  // Set replaces every earlier value of the key.
  void Set(std::string_view key, std::string_view value);
  void Add(std::string_view key, std::string_view value);
  // Get returns the first value, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  void Del(std::string_view key);
  const std::vector<std::pair<std::string, std::string>>& All() const { return items_; }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// Parsed query string; keys and values URL-decoded, values kept in order.
class Query {
 public:
  Query() = default;
  explicit Query(std::string_view raw);
  // Get returns the first value of key, or "" when absent.
  std::string Get(std::string_view key) const;
  bool Has(std::string_view key) const;
  const std::vector<std::string>* Values(std::string_view key) const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> values_;
};

struct Request {
  std::string method;      // "GET", "POST", ...
  std::string target;      // request URI as sent: path and query
  std::string path;        // decoded path
  std::string rawQuery;    // text after '?', undecoded
  Query query;
  Header header;
  std::string body;
  std::string remoteAddr;  // "ip:port"
  std::string host;        // Host header
  bool tls = false;
  Context ctx;             // correlation ID, config, user, deadline
  // What the request holds until its handler is done (a file import's slot);
  // dropped when the next request on the connection starts or it closes.
  std::shared_ptr<void> hold;

  // URL as text: "http://host/path?query" when the host is known, else the target.
  std::string URL() const;
  std::string UserAgent() const { return header.Get("User-Agent"); }
};

// Collects one reply. Handlers call WriteHeader at most once (later calls are
// ignored), then Write any number of times; Write without WriteHeader sends 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns false when the client is gone and nothing could be written.
  virtual bool Write(std::string_view data) = 0;
};

// The writer the server uses: buffers the whole reply.
class BufferedResponseWriter : public ResponseWriter {
 public:
  Header& header() override { return header_; }
  void WriteHeader(int status) override {
    if (!wroteHeader_) { status_ = status; wroteHeader_ = true; }
  }
  bool Write(std::string_view data) override {
    if (!wroteHeader_) WriteHeader(200);
    body_.append(data);
    return true;
  }
  int status() const { return wroteHeader_ ? status_ : 200; }
  bool wroteHeader() const { return wroteHeader_; }
  const std::string& body() const { return body_; }
  const Header& headers() const { return header_; }
  // TakeBody moves the collected body out (the server sends it).
  std::string TakeBody() { return std::move(body_); }

 private:
  Header header_;
  int status_ = 200;
  bool wroteHeader_ = false;
  std::string body_;
};

using Handler = std::function<void(ResponseWriter&, Request&)>;

// A check that runs once a request's headers are read and before its body
// is (the request's body is still empty): true lets the request go on;
// false means the check has answered it in w, and its body is never read.
using Precheck = std::function<bool(ResponseWriter&, Request&)>;

// Where a request's handler runs.
enum class RunOn : unsigned char {
  Pool,      // the handler pool: handlers that block (on the database, mostly)
  IOThread,  // the I/O thread that read it: only handlers that never block
  Fiber,     // a fiber on that I/O thread: handlers whose only waits are the
             // database's or fiber-aware ones (common/fiber.h)
};

// What the route of a request asks for before the request's body is read.
struct Admission {
  bool largeBody = false;              // the large body limit (file imports); else the small one
  const Precheck* precheck = nullptr;  // authentication; null: none
  RunOn runOn = RunOn::Pool;           // where its handler runs
};

// PercentDecode decodes the %XX escapes of in into out; with plusIsSpace (a
// query component) "+" is a space, otherwise (a path) it stays. False on a
// malformed escape.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace);

// Reason phrase of a status code ("OK", "Bad Request", ...).
std::string_view StatusText(int status);

// Plain-text reply: Content-Type text/plain; charset=utf-8, nosniff, the status,
// and msg followed by one line feed.
void Error(ResponseWriter& w, std::string_view msg, int status);

}  // namespace vorla::http
