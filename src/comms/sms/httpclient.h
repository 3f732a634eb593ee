// The HTTP client the SMS gateway adapters reach their providers with
// (libcurl). Every request has a connect time-out and a total time-out (the
// settings SmsGatewayConnectTimeoutMs and SmsGatewayTimeoutMs of the context's
// configuration), follows no redirect, verifies HTTPS certificates, takes a
// reply body of at most kMaxReplyBytes, and stops early when the context is
// done (the service stops). Errors never carry the request's address, so a
// credential in a query string cannot reach a log line through them.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/context.h"
#include "common/error.h"
#include "common/redact.h"  // the adapters redact what their providers echo

namespace vorla::sms {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  // Basic authentication when user is not empty.
  std::string user;
  std::string password;
};

struct HttpReply {
  long status = 0;
  std::string statusLine;  // "200 OK": the status code and the reason phrase
  std::string body;
};

inline constexpr size_t kMaxReplyBytes = 1 << 20;

// The time-outs of the context's configuration (defaults without one).
struct HttpLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds total{10000};
};
HttpLimits LimitsOf(const Context& ctx);

// Where a failed call stopped.
enum class HttpStage {
  Build,  // the request could not be made (a malformed address, say)
  Send,   // no reply: the peer was not reached, or did not answer in time
  Read,   // the reply's body could not be read whole (cut off, too large, too slow)
};

// Do sends the request and reads the whole reply. Any status is a reply; a
// failure is an error whose text is libcurl's description of it, and
// failedAt (when given) tells where it stopped.
Result<HttpReply> Do(const Context& ctx, const HttpRequest& req, HttpStage* failedAt = nullptr);

// CheckURL tells whether url parses as an http or https address. The error
// names what is wrong, never the address itself.
Status CheckURL(const std::string& url);

// QueryEscape escapes text as a URL query component: a space becomes "+",
// every byte but ASCII letters, digits, "-", "_", "." and "~" becomes "%XX"
// with upper-case hexadecimal digits.
std::string QueryEscape(std::string_view text);

}  // namespace vorla::sms
