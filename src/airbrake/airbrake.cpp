/*
 * Reports errors and per-route timings to an Airbrake server without making request threads wait
 * for the network. Notify turns an error into a JSON job on a bounded queue, while RecordRoute
 * adds each timing to a map keyed by method, route, status and minute. One worker thread, in Run,
 * posts the queued jobs and at each flush interval turns the map into a job of its own. mu_ guards
 * the queue, its counters and the shutdown flags; routesMu_ guards the map. The handler wrappers
 * at the end feed RecordRoute, and Close drains what it can before joining the worker.
 */
#include "airbrake/airbrake.h"

#include <curl/curl.h>
#include <cxxabi.h>
#include <execinfo.h>
#include <time.h>
#include <unistd.h>

#include <charconv>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "common/strings.h"

namespace vorla::airbrake {

namespace {

using Json = nlohmann::ordered_json;

constexpr std::string_view kNotifierName = "vorlaapi";

// Request headers that carry credentials never leave the process.
bool IsCredentialHeader(std::string_view name) {
  return EqualFold(name, "Authorization") || EqualFold(name, "Proxy-Authorization") || EqualFold(name, "Cookie");
}

// Matches the name without regard to case and returns the first value, or an empty string if the
// header is absent.
std::string HeaderValue(const http::Request& r, std::string_view name) {
  for (const auto& [k, v] : r.header.All())
    if (EqualFold(k, name)) return v;
  return {};
}

std::string RequestURL(const http::Request& r) {
  if (r.host.empty()) return r.target;
  return std::string(r.tls ? "https://" : "http://") + r.host + r.target;
}

// "1.2.3.4:5678" -> "1.2.3.4", "[::1]:80" -> "::1".
std::string ClientIP(std::string_view addr) {
  auto colon = addr.rfind(':');
  // A single colon separates host and port. An IPv6 address without brackets has several colons
  // and no port to cut, so "::1" comes back unchanged.
  if (colon != std::string_view::npos && addr.find(':') == colon) addr = addr.substr(0, colon);
  else if (!addr.empty() && addr.front() == '[') {
    auto close = addr.find(']');
    if (close != std::string_view::npos) addr = addr.substr(1, close - 1);
  }
  return std::string(addr);
}

const std::string& HostName() {
  static const std::string name = [] {
    // The last byte is kept out of the call and stays zero, so a truncated name is still
    // terminated.
    char buf[256] = {};
    if (gethostname(buf, sizeof buf - 1) != 0) return std::string();
    return std::string(buf);
  }();
  return name;
}

// The calling stack as Airbrake backtrace frames, without this function's
// frame, the caller's frame and skip more.
__attribute__((noinline)) Json Backtrace(int skip) {
  Json frames = Json::array();
  void* addrs[64];
  int n = backtrace(addrs, 64);
  // The strings live in one allocated block with the array, so the single free below releases them
  // all.
  char** syms = backtrace_symbols(addrs, n);
  if (!syms) return frames;
  // Index 0 is this function and 1 its caller, so with skip 0 the first frame reported is index 2.
  // Inlining this function would shift the count.
  for (int i = 2 + std::max(skip, 0); i < n; ++i) {
    std::string_view sym = syms[i];
    std::string file(sym), fn;
    auto open = sym.find('(');
    auto close = open == std::string_view::npos ? open : sym.find(')', open);
    if (close != std::string_view::npos) {
      std::string_view inner = sym.substr(open + 1, close - open - 1);
      auto plus = inner.rfind('+');
      std::string mangled(plus == std::string_view::npos ? inner : inner.substr(0, plus));
      file = std::string(sym.substr(0, open)) + std::string(plus == std::string_view::npos ? "" : inner.substr(plus));
      if (!mangled.empty()) {
        int status = 0;
        char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        fn = (status == 0 && dem) ? dem : mangled;
        // The demangler allocates its result with malloc; on failure it is null, which free
        // accepts.
        std::free(dem);
      }
    }
    frames.push_back({{"file", file}, {"line", 0}, {"function", fn.empty() ? "??" : fn}});
  }
  std::free(syms);
  return frames;
}

// Takes the start of a minute in Unix seconds, hence the fixed ":00": 1699999980 gives
// "2023-11-14T22:13:00Z".
std::string MinuteRFC3339(int64_t minuteSec) {
  time_t t = static_cast<time_t>(minuteSec);
  struct tm tm{};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:00Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min);
  return buf;
}

// Claims every byte as consumed, since a smaller count would make libcurl fail the transfer.
// Without a callback, libcurl would print the reply to stdout.
size_t Discard(char*, size_t size, size_t nmemb, void*) { return size * nmemb; }

// libcurl calls this during a transfer, and a nonzero result ends it. This is how Close cuts short
// a post in progress.
int AbortCheck(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<std::atomic<bool>*>(p)->load() ? 1 : 0;
}

void GlobalCurlInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

std::string_view String(Severity s) {
  switch (s) {
    case Severity::Debug: return "debug";
    case Severity::Info: return "info";
    case Severity::Notice: return "notice";
    case Severity::Warning: return "warning";
    case Severity::Error: return "error";
    case Severity::Critical: return "critical";
    case Severity::Alert: return "alert";
    case Severity::Emergency: return "emergency";
  }
  return "";
}

// Gives 0 for missing, malformed or overflowing text. from_chars refuses a leading '+', so one is
// removed first, and the whole text must be consumed: "+42" gives 42, "42x" gives 0.
int64_t ParseProjectID(const char* text) {
  if (!text) return 0;
  std::string_view s(text);
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return 0;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 10);
  if (ec != std::errc() || end != s.data() + s.size()) return 0;
  return v;
}

// The project's ID and key come from the process environment, not from the configuration; an empty
// configured host leaves the default of Options in place.
Options OptionsFromConfig(const config::Config& cfg) {
  Options o;
  o.projectID = ParseProjectID(std::getenv("AIRBRAKE_PROJECTID"));
  if (const char* k = std::getenv("AIRBRAKE_PROJECTKEY")) o.projectKey = k;
  o.environment = cfg.Environment;
  if (!cfg.Svc.AirbrakeHost.empty()) o.host = cfg.Svc.AirbrakeHost;
  return o;
}

Notifier::Notifier(Options opts) : opts_(std::move(opts)) {
  std::string host = opts_.host;
  while (!host.empty() && host.back() == '/') host.pop_back();
  noticesURL_ = fmt::format("{}/api/v3/projects/{}/notices", host, opts_.projectID);
  routesURL_ = fmt::format("{}/api/v5/projects/{}/routes-stats", host, opts_.projectID);
  // With a size of 0, Enqueue would refuse every job that is not forced.
  if (opts_.queueSize == 0) opts_.queueSize = 1;
  GlobalCurlInit();
  // Started last, because Run reads the options and needs libcurl's global setup to be done.
  worker_ = std::thread([this] { Run(); });
}

Notifier::~Notifier() { Close(std::chrono::seconds(2)); }

void Notifier::Notify(std::string_view text, const http::Request* r, Severity sev, int depth) {
  // The "local" environment suppresses notices only; RecordRoute has no such check.
  if (!Enabled() || closed_.load() || opts_.environment == "local") return;
  try {
    Json ctx = {{"notifier", {{"name", kNotifierName}, {"version", VORLA_API_VERSION}, {"url", ""}}},
                {"environment", opts_.environment},
                {"severity", String(sev)},
                {"hostname", HostName()},
                {"os", "linux"},
                {"language", "C++"}};
    Json env = Json::object();
    if (r) {
      ctx["url"] = RequestURL(*r);
      ctx["httpMethod"] = r->method;
      if (auto ua = HeaderValue(*r, "User-Agent"); !ua.empty()) ctx["userAgent"] = ua;
      if (!r->remoteAddr.empty()) ctx["userAddr"] = ClientIP(r->remoteAddr);
      for (const auto& [k, v] : r->header.All()) {
        if (IsCredentialHeader(k)) continue;
        auto it = env.find(k);
        // A repeated header turns its string into an array on the second value: "a" then "b"
        // becomes ["a","b"].
        if (it == env.end()) {
          env[k] = v;
        } else {
          if (!it->is_array()) *it = Json::array({*it});
          it->push_back(v);
        }
      }
    }
    Json notice = {{"errors", Json::array({{{"type", "error"}, {"message", text}, {"backtrace", Backtrace(depth)}}})},
                   {"context", std::move(ctx)},
                   {"environment", std::move(env)},
                   {"session", Json::object()},
                   {"params", Json::object()}};
    // Invalid UTF-8 in the text or headers is replaced, where the default handler would throw and
    // lose the notice. A full queue drops the notice silently.
    Enqueue({noticesURL_, notice.dump(-1, ' ', false, Json::error_handler_t::replace)}, false);
  } catch (...) {
    // A notice that cannot be built is dropped; the caller goes on.
  }
}

Status Notifier::RecordRoute(std::string_view method, std::string_view route, int status,
                             std::chrono::system_clock::time_point start, std::chrono::nanoseconds took) {
  if (closed_.load()) return Fail("airbrake notifier is closed");
  if (!Enabled()) return {};
  int64_t sec = std::chrono::duration_cast<std::chrono::seconds>(start.time_since_epoch()).count();
  // Rounds down to the minute, also before 1970, where % gives a negative remainder: 125 becomes
  // 120, and -5 becomes -60.
  int64_t minute = sec - ((sec % 60) + 60) % 60;
  double ms = std::chrono::duration<double, std::milli>(took).count();
  std::lock_guard lk(routesMu_);
  RouteKey key{std::string(method), std::string(route), status, minute};
  auto it = routes_.find(key);
  if (it == routes_.end()) {
    // The limit applies to new keys only; a key already in the map keeps counting when the map is
    // full.
    if (routes_.size() >= opts_.maxRoutes)
      return Fail(fmt::format("too many routes ({}) waiting to be sent", routes_.size()));
    it = routes_.emplace(std::move(key), RouteStat{}).first;
  }
  it->second.count++;
  it->second.sum += ms;
  // Count, sum and sum of squares are enough to derive mean and variance: 10 ms and 20 ms give 2,
  // 30 and 500.
  it->second.sumsq += ms * ms;
  return {};
}

bool Notifier::TakeRoutes(Job& out) {
  std::map<RouteKey, RouteStat> taken;
  {
    std::lock_guard lk(routesMu_);
    // Swapping keeps the lock short: the JSON is built from the private copy while requests record
    // into the emptied map.
    taken.swap(routes_);
  }
  if (taken.empty()) return false;
  Json list = Json::array();
  for (const auto& [key, st] : taken) {
    const auto& [method, route, status, minute] = key;
    list.push_back({{"method", method},
                    {"route", route},
                    {"statusCode", status},
                    {"time", MinuteRFC3339(minute)},
                    {"count", st.count},
                    {"sum", st.sum},
                    {"sumsq", st.sumsq}});
  }
  Json body = {{"routes", std::move(list)}, {"environment", opts_.environment}};
  out = Job{routesURL_, body.dump(-1, ' ', false, Json::error_handler_t::replace)};
  return true;
}

// A forced job passes the closed check and the size limit, but not stopped_, after which nothing
// would take it off the queue. True means queued, not delivered.
bool Notifier::Enqueue(Job j, bool force) {
  std::lock_guard lk(mu_);
  if (stopped_ || (!force && closed_.load())) return false;
  if (!force && queue_.size() >= opts_.queueSize) return false;
  queue_.push_back(std::move(j));
  ++enqueued_;
  cv_.notify_one();
  return true;
}

bool Notifier::Flush(std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  Job j;
  if (TakeRoutes(j)) Enqueue(std::move(j), true);
  std::unique_lock lk(mu_);
  // Jobs leave in order, so waiting for this count covers everything queued so far and ignores
  // later arrivals. With 7 queued and 4 done, it waits for three more.
  uint64_t target = enqueued_;
  doneCv_.wait_until(lk, deadline, [&] { return done_ >= target || stopped_; });
  // Counts jobs the worker has finished with, including those whose post failed, so true does not
  // prove delivery.
  return done_ >= target;
}

void Notifier::Close(std::chrono::milliseconds bound) {
  // Concurrent callers wait here; once the first has joined the worker, the others find it not
  // joinable and return.
  std::lock_guard closing(closeMu_);
  if (!worker_.joinable()) return;
  // One deadline covers both waits: if Flush uses 1.5 s of 2 s, the worker has 0.5 s left to stop.
  auto deadline = std::chrono::steady_clock::now() + bound;
  Flush(bound);
  {
    std::unique_lock lk(mu_);
    closed_ = true;
    closing_ = true;
    cv_.notify_all();
    doneCv_.wait_until(lk, deadline, [&] { return stopped_; });
    if (!stopped_) abort_ = true;  // the sender drops what is left and ends its transfer
  }
  // Joined after mu_ is released, since Run needs that lock to finish.
  worker_.join();
}

void Notifier::Run() {
  // One handle serves all posts, so connections can be reused. If it is null, jobs are still taken
  // and counted as done, and Flush does not wait in vain.
  CURL* curl = curl_easy_init();
  auto send = [&](const Job& j) {
    if (!curl || abort_.load()) return;
    curl_easy_reset(curl);
    struct curl_slist* headers = nullptr;
    headers = curl_slist_append(headers, "Content-Type: application/json");
    std::string auth = "Authorization: Bearer " + opts_.projectKey;
    headers = curl_slist_append(headers, auth.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, j.url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    // libcurl does not copy this body, so the job must outlive curl_easy_perform.
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, j.body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(j.body.size()));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connectTimeout.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(opts_.totalTimeout.count()));
    // Keeps libcurl from using signals for timeouts, which is unsuitable in a process with several
    // threads.
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
    // The progress callback, and with it the abort check, runs only when progress is switched on.
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, AbortCheck);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &abort_);
    curl_easy_perform(curl);  // delivery failures are the notifier's own concern: no retry, no log
    curl_slist_free_all(headers);
  };

  auto next = std::chrono::steady_clock::now() + opts_.flushInterval;
  std::unique_lock lk(mu_);
  for (;;) {
    if (queue_.empty() && !closing_)
      cv_.wait_until(lk, next, [&] { return !queue_.empty() || closing_; });
    // Checked on every pass, not just after a wait, so a steady stream of notices cannot hold back
    // the route statistics.
    if (std::chrono::steady_clock::now() >= next) {
      next = std::chrono::steady_clock::now() + opts_.flushInterval;
      // Building the route job takes routesMu_ and some time; callers of Enqueue should not wait
      // for it.
      lk.unlock();
      Job j;
      bool have = TakeRoutes(j);
      lk.lock();
      if (have) {
        // Pushed directly, so the queue limit does not apply to route statistics.
        queue_.push_back(std::move(j));
        ++enqueued_;
      }
    }
    if (!queue_.empty()) {
      Job j = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      if (Enabled()) send(j);
      lk.lock();
      ++done_;
      doneCv_.notify_all();
      continue;
    }
    // Reached only with an empty queue, so closing drains the remaining jobs first. The lock is
    // held from that check until stopped_ is set, so no job can slip in between.
    if (closing_) break;
  }
  stopped_ = true;
  doneCv_.notify_all();
  lk.unlock();
  if (curl) curl_easy_cleanup(curl);
}

namespace {
std::atomic<Notifier*> gProcess{nullptr};
std::mutex gInitMu;
}  // namespace

Notifier* Init(const config::Config& cfg) {
  std::lock_guard lk(gInitMu);
  // The first call's configuration wins; later calls get the same notifier and their argument is
  // ignored.
  if (auto* n = gProcess.load()) return n;
  auto* n = new Notifier(OptionsFromConfig(cfg));  // lives as long as the process
  gProcess.store(n);
  return n;
}

// Null until Init has run, so callers test the result.
Notifier* Get() { return gProcess.load(); }

// A notifier set in the context takes precedence over the process-wide one.
Notifier* Get(const Context& ctx) { return ctx.notifier ? ctx.notifier : Get(); }

void NoticeWithSeverity(const Context& ctx, Severity sev, std::string_view text, const http::Request* r,
                        int depth) {
  // The extra 1 leaves this function's own frame out of the backtrace.
  if (auto* n = Get(ctx)) n->Notify(text, r, sev, depth + 1);
}

namespace {

// Passes everything through to the server's writer and remembers the status
// that was sent: the first WriteHeader, or 200 when the body came first.
class airbrakeResponseWriter : public http::ResponseWriter {
 public:
  explicit airbrakeResponseWriter(http::ResponseWriter& w) : w_(w) {}
  http::Header& header() override { return w_.header(); }
  void WriteHeader(int status) override {
    // Later calls are still passed on but do not change the recorded status.
    if (!sent_) {
      statusCode = status;
      sent_ = true;
    }
    w_.WriteHeader(status);
  }
  bool Write(std::string_view data) override {
    // A body written first fixes the recorded status at 200, whatever WriteHeader is given
    // afterwards.
    sent_ = true;
    return w_.Write(data);
  }
  bool Stream() override { return w_.Stream(); }
  bool Sent() const override { return w_.Sent(); }
  bool Reset() override {
    // The record is cleared only if the wrapped writer could take its response back; otherwise the
    // status already noted still stands.
    if (!w_.Reset()) return false;
    statusCode = 200;
    sent_ = false;
    return true;
  }
  void Abort() override { w_.Abort(); }
  bool sent() const { return sent_; }

  int statusCode = 200;

 private:
  http::ResponseWriter& w_;
  bool sent_ = false;
};

void RecordRequest(const http::Request& r, int status, std::chrono::system_clock::time_point startWall,
                   std::chrono::steady_clock::time_point start) {
  if (Notifier* n = Get(r.ctx)) {
    auto st = n->RecordRoute(r.method, r.path, status, startWall, std::chrono::steady_clock::now() - start);
    // Fails when the notifier is closed or the map is full; the failure is logged and also offered
    // as a notice.
    if (!st) {
      clog::Get(&r.ctx).Error("failed to setup route for performance monitoring", {{"error", st.error().msg}});
      n->Notify(st.error().msg, &r, Severity::Error);
    }
  }
  if (auto log = clog::Get(&r.ctx); log.Enabled(clog::Level::Debug))
    log.Debug(fmt::format("code: {}, method: {}, route: {}\n", status, r.method, r.path));
}

}  // namespace

http::Handler Performance(http::Handler next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    // The wall clock decides which minute the request belongs to; the steady clock measures its
    // duration, unaffected by clock changes.
    auto startWall = std::chrono::system_clock::now();
    auto start = std::chrono::steady_clock::now();
    airbrakeResponseWriter aw(w);
    try {
      next(aw, r);
    } catch (...) {
      // Counted as the 500 that the pipeline's edge answers.
      RecordRequest(r, aw.sent() ? aw.statusCode : 500, startWall, start);
      throw;
    }
    RecordRequest(r, aw.statusCode, startWall, start);
  };
}

// Records only requests that the check refuses or that end in an exception. One that passes is
// left out, so a handler wrapped in Performance does not count it twice.
http::Precheck PerformanceOfRefusals(http::Precheck next) {
  return [next = std::move(next)](http::ResponseWriter& w, http::Request& r) {
    auto startWall = std::chrono::system_clock::now();
    auto start = std::chrono::steady_clock::now();
    airbrakeResponseWriter aw(w);
    bool pass = false;
    try {
      pass = next(aw, r);
    } catch (...) {
      RecordRequest(r, aw.sent() ? aw.statusCode : 500, startWall, start);
      throw;
    }
    if (!pass) RecordRequest(r, aw.statusCode, startWall, start);
    return pass;
  };
}

}  // namespace vorla::airbrake
