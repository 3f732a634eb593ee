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
  // The route's permission was found held before the body was read: the
  // handler need not ask the database again.
  bool permissionChecked = false;
  // What the request holds until its handler is done (a file import's slot);
  // dropped when the next request on the connection starts or it closes.
  std::shared_ptr<void> hold;

  // URL as text: "http://host/path?query" when the host is known, else the target.
  std::string URL() const;
  std::string UserAgent() const { return header.Get("User-Agent"); }
  // The same for a log line, cut as ForLog cuts.
  std::string LogTarget() const;
  std::string LogURL() const;
  std::string LogUserAgent() const;
};

// A request's own texts (its target, URL, User-Agent) go into a log line up
// to this many bytes: a request line as long as the header limit allows does
// not make a log line of its size.
inline constexpr size_t kRequestLogLimit = 2048;

// ForLog returns s, or its first kRequestLogLimit bytes (cut on a character
// boundary) followed by "…(N bytes)" with the full size.
std::string ForLog(std::string_view s);

// Collects one reply. Handlers call WriteHeader at most once (later calls are
// ignored), then Write any number of times; Write without WriteHeader sends 200.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;
  virtual Header& header() = 0;
  virtual void WriteHeader(int status) = 0;
  // Returns false when the client is gone and nothing could be written.
  virtual bool Write(std::string_view data) = 0;

  // Replies that grow with a table are written in parts. Stream asks for
  // that: from now on what is written goes out whenever a part's worth
  // (tens of KiB) has gathered, chunked, and the writer holds at most one
  // part; Write then waits while the client is slow to take the reply
  // (under the server's write time-out) and returns false once the client
  // is gone. Until the first part goes out the reply is held as usual, so a
  // short one is sent whole with its length. False when this writer cannot
  // (it holds the whole reply; a HEAD request, a handler that must not
  // block): the reply is then sent when the handler returns, as always.
  virtual bool Stream() { return false; }
  // True once part of the reply has gone out: its status and headers are
  // fixed from then on.
  virtual bool Sent() const { return false; }
  // Reset drops what was written (status, headers, body) so that another
  // reply can be written instead; false, changing nothing, once Sent.
  virtual bool Reset() = 0;
  // Abort ends a reply that was Sent in part and cannot be finished: the
  // connection is closed after what went out, without the reply's proper
  // end (no last chunk), so the client sees a cut reply, never a whole one.
  virtual void Abort() {}
};

// A writer that holds the whole reply (the server's, until a handler asks
// to Stream).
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
  std::string TakeBody() { return std::exchange(body_, std::string()); }
  bool Reset() override {
    header_ = Header();
    status_ = 200;
    wroteHeader_ = false;
    body_.clear();
    return true;
  }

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
// A 401 (envelope or plain) also carries the Basic challenge, so a client
// that sends credentials only when asked sends them.
void Error(ResponseWriter& w, std::string_view msg, int status);

// The challenge every 401 carries in WWW-Authenticate.
inline constexpr std::string_view kBasicChallenge = R"(Basic realm="VorlaAPI", charset="UTF-8")";

// The 405 for a method the route does not take: Error's plain text, with
// Allow naming the methods it takes (given separated by spaces, "GET POST").
void RefuseMethodWith(ResponseWriter& w, std::string_view msg, std::string_view allowed);

}  // namespace vorla::http
