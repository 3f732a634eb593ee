/*
 * Runs one blocking libcurl transfer per call and hands back the status, status line and body. Do
 * checks the address, sets up a fresh handle and lets three callbacks work on one Transfer: OnBody
 * collects and limits the body, OnHeader keeps the status line, and OnProgress watches the
 * context. Handle, header list and Transfer belong to a single call, so calls on several threads
 * share only the one-time library set-up.
 */
#include "comms/sms/httpclient.h"

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include "config/config.h"

namespace vorla::sms {

namespace {

// Deliveries start on several threads at once; call_once makes the later ones wait until the first
// has finished the set-up.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  const Context* ctx = nullptr;
  HttpReply reply;
  bool tooLarge = false;
};

size_t OnBody(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  const size_t len = size * n;
  // The limit is tested before appending, so the body never grows past kMaxReplyBytes; a reply of
  // exactly 1048576 bytes still passes.
  if (t->reply.body.size() + len > kMaxReplyBytes) {
    t->tooLarge = true;
    return 0;  // ends the transfer
  }
  t->reply.body.append(data, len);
  return len;
}

// Keeps the status line of the last response ("HTTP/1.1 200 OK"), so an
// interim 100 Continue does not count.
size_t OnHeader(char* data, size_t size, size_t n, void* userp) {
  auto* t = static_cast<Transfer*>(userp);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.remove_suffix(1);
    auto sp = line.find(' ');
    t->reply.statusLine = sp == std::string_view::npos ? std::string() : std::string(line.substr(sp + 1));
  }
  return size * n;
}

int OnProgress(void* userp, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userp);
  // libcurl calls this roughly once a second even while nothing arrives, so a stop also ends the
  // wait on a silent peer.
  return t->ctx->Done() ? 1 : 0;  // non-zero aborts
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    curl_slist_free_all(headers);
    if (h) curl_easy_cleanup(h);
  }
};

}  // namespace

Status CheckURL(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return Fail("no address parser could be made");
  std::string err;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    err = curl_url_strerror(rc);
  } else {
    char* scheme = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) != CURLUE_OK || scheme == nullptr ||
        (std::string_view(scheme) != "http" && std::string_view(scheme) != "https")) {
      err = "the address is not an http or https address";
    }
    curl_free(scheme);
  }
  curl_url_cleanup(u);
  if (!err.empty()) return Fail(err);
  return {};
}

HttpLimits LimitsOf(const Context& ctx) {
  HttpLimits l;
  if (ctx.cfg != nullptr) {
    // A 0 would not mean an instant time-out: libcurl reads it as its own long default for the
    // connect and as no limit for the total, so 0 and negative settings become 1 ms.
    l.connect = std::chrono::milliseconds(std::max(1, ctx.cfg->Svc.SmsGatewayConnectTimeoutMs));
    l.total = std::chrono::milliseconds(std::max(1, ctx.cfg->Svc.SmsGatewayTimeoutMs));
  }
  return l;
}

Result<HttpReply> Do(const Context& ctx, const HttpRequest& req, HttpStage* failedAt) {
  GlobalInit();
  HttpStage ignored;
  HttpStage& stage = failedAt ? *failedAt : ignored;
  // Early returns below thus report Build. Success leaves it there too, so failedAt means
  // something only after a failure.
  stage = HttpStage::Build;
  if (ctx.Done()) return Fail("the request was cancelled before it was sent");
  if (auto st = CheckURL(req.url); !st) return Fail(st.error());
  Easy e;
  if (e.h == nullptr) return Fail("no HTTP client could be made");
  Transfer t;
  t.ctx = &ctx;
  const HttpLimits limits = LimitsOf(ctx);
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 0L);
  // Without this libcurl may use signals for its time-outs, which does not suit a process with
  // many threads.
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(limits.connect.count()));
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(limits.total.count()));
  curl_easy_setopt(e.h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &t);
  if (req.method == "GET") {
    curl_easy_setopt(e.h, CURLOPT_HTTPGET, 1L);
  } else {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  if (!req.body.empty() || req.method == "POST") {
    // libcurl keeps the pointer and does not copy, so req.body must stay alive and unchanged until
    // the transfer ends; the explicit size lets the body hold NUL bytes.
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // No header of curl's own choosing beyond the usual ones: a body posted
  // without a Content-Type of the adapter's goes without one.
  bool hasContentType = false;
  for (const auto& [k, v] : req.headers) {
    if (curl_strequal(k.c_str(), "Content-Type")) hasContentType = true;
    e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  }
  if (!hasContentType) e.headers = curl_slist_append(e.headers, "Content-Type:");
  // A name with nothing after the colon removes the header. Without "Expect: 100-continue" a
  // larger body is sent at once instead of waiting for an interim reply.
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  if (!req.user.empty()) {
    curl_easy_setopt(e.h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_BASIC));
    curl_easy_setopt(e.h, CURLOPT_USERNAME, req.user.c_str());
    curl_easy_setopt(e.h, CURLOPT_PASSWORD, req.password.c_str());
  }

  const CURLcode rc = curl_easy_perform(e.h);
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &t.reply.status);
  // Tested before rc: OnBody's refusal also ends in a write error, whose text would hide the real
  // cause.
  if (t.tooLarge) {
    stage = HttpStage::Read;
    return Fail("the reply is larger than " + std::to_string(kMaxReplyBytes) + " bytes");
  }
  if (rc != CURLE_OK) {
    // A status above 0 means the peer had begun to answer: a time-out before the headers gives
    // Send, one in mid-body gives Read.
    stage = t.reply.status > 0 ? HttpStage::Read : HttpStage::Send;
    std::string msg = curl_easy_strerror(rc);
    if (errbuf[0] != '\0') msg += ": " + std::string(errbuf);
    // The error buffer names the host at most; the password is taken out
    // all the same.
    return Fail(Redact(std::move(msg), {req.password}));
  }
  if (t.reply.statusLine.empty()) t.reply.statusLine = std::to_string(t.reply.status);
  return std::move(t.reply);
}

std::string QueryEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  // The unsigned type matters: a byte such as 0xC3 held as a negative char would make c >> 4 a
  // negative index. "é" in UTF-8 (C3 A9) becomes "%C3%A9".
  for (unsigned char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
        c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

}  // namespace vorla::sms
