// The client of the FCM legacy HTTP send interface: one notification to one
// registration token per request, authenticated with the server key. Every
// call has a connect and a total time-out ([Service] FcmConnectTimeoutMs and
// FcmTimeoutMs), goes to [Service] FcmURL, and ends early when the context
// is done. A temporary failure (HTTP 5xx, a result "Unavailable" or
// "InternalServerError") is tried again, up to the retry count, with a
// growing pause. Errors and the reply's texts never carry the server key or
// the device's registration token, even when FCM echoes them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"

namespace vorla::fcm {

struct Notification {
  std::string Title;
  std::string Body;
  std::string Icon;
  std::string ClickAction;
};

struct SendRequest {
  std::string To;  // registration token
  std::string Priority;
  Notification Notif;
};

struct SendResult {
  std::string MessageID;
  std::string Error;  // the FCM error code ("NotRegistered", ...), empty on success
};

struct SendReply {
  int64_t MulticastID = 0;
  int Success = 0;
  int Failure = 0;
  int CanonicalIDs = 0;
  std::vector<SendResult> Results;
};

nlohmann::ordered_json LogObject(const SendReply& r);

// The four errors that mark a registration token as no longer usable.
bool IsRegistrationError(const std::string& code);

// MaskToken is a registration token as a log line may show it.
std::string MaskToken(const std::string& token);

class Client {
 public:
  // New fails with "no FCM client token, can't send notifications" for an
  // empty server key.
  static Result<Client> New(const Context& ctx, const std::string& serverKey);

  // Validate: a request must name a token. Failure: "missing registration
  // token".
  static Status Validate(const SendRequest& req);

  // SendWithRetry sends the request and reads FCM's reply, trying a
  // temporary failure again up to retries times. Failure: no connection,
  // an HTTP status other than 200 (after the retries), or a reply that
  // cannot be read.
  Result<SendReply> SendWithRetry(const SendRequest& req, int retries) const;

 private:
  Client(const Context& ctx, std::string key, std::string url) : ctx_(ctx), key_(std::move(key)), url_(std::move(url)) {}
  const Context& ctx_;
  std::string key_;
  std::string url_;
};

}  // namespace vorla::fcm
