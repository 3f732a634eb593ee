/*
 * Sends one push request to FCM over libcurl and turns the JSON answer into a SendReply.
 * Client::New settles the key and the address; SendWithRetry then builds the body once and runs
 * each attempt on a fresh curl handle. During a transfer libcurl calls OnBody and OnProgress,
 * which share a Transfer with the loop: one collects the reply up to a limit, the other stops the
 * transfer when the context is done. ParseReply reads the body of a 200 answer, and Temporary
 * decides whether the loop goes round again.
 */
#include "comms/fcm/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <mutex>
#include <thread>

#include "common/redact.h"
#include "config/config.h"

namespace vorla::fcm {

namespace {

// 1,048,576 bytes: a reply of exactly this size still passes, one byte more ends the transfer.
constexpr size_t kMaxReplyBytes = 1 << 20;

// Deliveries run on several threads, and curl_global_init is not thread-safe in every libcurl
// build, so one caller runs it while the others wait.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  std::string body;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  // Tested before the append, so body never passes the limit. Taking fewer bytes than offered
  // makes libcurl stop with a write error; tooLarge tells that stop from a network failure.
  if (t->body.size() + len > kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;
  }
  t->body.append(data, len);
  return len;
}

// A non-zero return aborts the transfer. libcurl also calls this while no data arrives, so a
// silent server does not hold a cancelled request until the total time-out.
int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(userp)->ctx->Done() ? 1 : 0;
}

// Owns the handle and the header list for one attempt. libcurl does not copy the list, so it has
// to live until the transfer is over; the destructor covers the early returns and each continue.
struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

struct Attempt {
  long status = 0;
  std::string body;
};

bool Temporary(const std::string& code) { return code == "Unavailable" || code == "InternalServerError"; }

// Waits d, or less when the context is done; false when it is.
bool Pause(const Context& ctx, std::chrono::milliseconds d) {
  const auto end = std::chrono::steady_clock::now() + d;
  // Sleeps in steps of 20 ms, so a cancelled context is noticed soon and not after the whole
  // pause.
  while (std::chrono::steady_clock::now() < end) {
    if (ctx.Done()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !ctx.Done();
}

// The reply's texts are the peer's: one that echoes what it was sent would
// carry the server key or the device's token, so both are taken out.
Result<SendReply> ParseReply(const std::string& body, const std::vector<std::string_view>& secrets) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Fail("failed to read the FCM reply");
  SendReply r;
  try {
    // A count that is missing or of another type stays 0 and does not fail the reply.
    if (j.contains("multicast_id") && j["multicast_id"].is_number_integer()) r.MulticastID = j["multicast_id"].get<int64_t>();
    if (j.contains("success") && j["success"].is_number_integer()) r.Success = j["success"].get<int>();
    if (j.contains("failure") && j["failure"].is_number_integer()) r.Failure = j["failure"].get<int>();
    if (j.contains("canonical_ids") && j["canonical_ids"].is_number_integer()) r.CanonicalIDs = j["canonical_ids"].get<int>();
    if (j.contains("results") && j["results"].is_array()) {
      for (const auto& res : j["results"]) {
        if (!res.is_object()) continue;
        SendResult sr;
        if (res.contains("message_id") && res["message_id"].is_string())
          sr.MessageID = Redact(res["message_id"].get<std::string>(), secrets);
        if (res.contains("error") && res["error"].is_string()) sr.Error = Redact(res["error"].get<std::string>(), secrets);
        r.Results.push_back(std::move(sr));
      }
    }
  } catch (const nlohmann::json::exception&) {
    return Fail("failed to read the FCM reply");
  }
  return r;
}

}  // namespace

nlohmann::ordered_json LogObject(const SendReply& r) {
  // Made an array from the start, so a reply without results logs [] and not null.
  nlohmann::ordered_json results = nlohmann::ordered_json::array();
  for (const auto& res : r.Results) results.push_back({{"message_id", res.MessageID}, {"error", res.Error}});
  return {{"multicast_id", r.MulticastID},
          {"success", r.Success},
          {"failure", r.Failure},
          {"canonical_ids", r.CanonicalIDs},
          {"results", results}};
}

// RunProcessor deletes the device for these codes, so a code added here costs the customer that
// registration; temporary codes must stay out.
bool IsRegistrationError(const std::string& code) {
  return code == "NotRegistered" || code == "MismatchSenderId" || code == "MissingRegistration" ||
         code == "InvalidRegistration";
}

// Twelve characters or fewer are hidden whole; a longer token such as "abcdefghijklmnop" gives
// "abcd*****mnop", with five stars whatever its length.
std::string MaskToken(const std::string& token) {
  if (token.size() <= 12) return "*****";
  return token.substr(0, 4) + "*****" + token.substr(token.size() - 4);
}

// The client keeps a reference to ctx, so the context must outlive it.
Result<Client> Client::New(const Context& ctx, const std::string& serverKey) {
  if (serverKey.empty()) return Fail("no FCM client token, can't send notifications");
  std::string url = ctx.cfg != nullptr ? ctx.cfg->Svc.FcmURL : config::Service{}.FcmURL;
  if (url.empty()) return Fail("failed to send FCM message: no FCM address configured");
  return Client(ctx, serverKey, std::move(url));
}

Status Client::Validate(const SendRequest& req) {
  if (req.To.empty()) return Fail("missing registration token");
  return {};
}

Result<SendReply> Client::SendWithRetry(const SendRequest& req, int retries) const {
  GlobalInit();
  nlohmann::ordered_json payload = {{"to", req.To},
                                    {"priority", req.Priority},
                                    {"notification",
                                     {{"title", req.Notif.Title},
                                      {"body", req.Notif.Body},
                                      {"icon", req.Notif.Icon},
                                      {"click_action", req.Notif.ClickAction}}}};
  // The replace handler puts U+FFFD for invalid UTF-8 in a title or body; the default handler
  // would throw.
  const std::string body = payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  long connectMs = 5000, totalMs = 10000;
  if (ctx_.cfg != nullptr) {
    // libcurl takes 0 as its own default connect time-out, and as no limit at all for the total,
    // hence the floor of 1 ms.
    connectMs = std::max(1, ctx_.cfg->Svc.FcmConnectTimeoutMs);
    totalMs = std::max(1, ctx_.cfg->Svc.FcmTimeoutMs);
  }
  const std::string auth = "Authorization: key=" + key_;

  std::string lastErr;
  // With retries 3 there are up to four requests, with pauses of 100, 200 and 300 ms between them.
  // A negative count still sends once.
  for (int attempt = 0; attempt <= std::max(0, retries); ++attempt) {
    if (attempt > 0 && !Pause(ctx_, std::chrono::milliseconds(100 * attempt))) break;
    if (ctx_.Done()) return Fail("the request was cancelled");
    Easy e;
    if (e.h == nullptr) return Fail("no HTTP client could be made");
    Transfer t;
    t.ctx = &ctx_;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(e.h, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
    // A redirect is not followed, so it ends below as a status other than 200.
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, connectMs);
    curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, totalMs);
    curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnBody);
    curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &t);
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    // libcurl keeps this pointer without copying, so body must stay unchanged until the transfer
    // ends.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    e.headers = curl_slist_append(e.headers, "Content-Type: application/json");
    e.headers = curl_slist_append(e.headers, auth.c_str());
    // An empty value removes the header, so libcurl does not wait for "100 Continue" before a
    // larger body.
    e.headers = curl_slist_append(e.headers, "Expect:");
    curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);

    const CURLcode rc = curl_easy_perform(e.h);
    long status = 0;
    curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
    // Must come before the rc test, which would take the write error from OnBody for a lost
    // connection and try again.
    if (t.tooLarge) return Fail("the FCM reply is too large");
    if (rc != CURLE_OK) {
      lastErr = curl_easy_strerror(rc);
      if (errbuf[0] != '\0') lastErr += ": " + Redact(errbuf, {key_, req.To});
      continue;  // no reply: tried again
    }
    if (status >= 500) {
      lastErr = "FCM answered with HTTP status " + std::to_string(status);
      continue;
    }
    if (status != 200) return Fail("FCM answered with HTTP status " + std::to_string(status));
    auto reply = ParseReply(t.body, {key_, req.To});
    if (!reply) return Fail(reply.error());
    const bool temporary = std::any_of(reply->Results.begin(), reply->Results.end(),
                                       [](const SendResult& r) { return Temporary(r.Error); });
    // On the last attempt the temporary failure is returned as a normal reply, so the caller sees
    // it in Failure and Results.
    if (temporary && attempt < retries) {
      lastErr = "FCM reported a temporary failure";
      continue;
    }
    return reply;
  }
  return Fail(lastErr.empty() ? std::string("the request was cancelled") : lastErr);
}

}  // namespace vorla::fcm
