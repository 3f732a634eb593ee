// The error notifier: sends notices and per-route timing statistics to the
// Airbrake service in the background, and the route-timing wrapper that every
// route has outermost.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "http/http.h"

namespace vorla::airbrake {

// The level of a notice.
enum class Severity : int { Debug = 0, Info, Notice, Warning, Error, Critical, Alert, Emergency };

// String gives the severity's name ("debug" ... "emergency"); "" outside 0..7.
std::string_view String(Severity s);

struct Options {
  int64_t projectID = 0;
  std::string projectKey;
  std::string environment;
  std::string host = "https://api.airbrake.io";
  std::chrono::milliseconds flushInterval{15000};   // route statistics
  std::chrono::milliseconds connectTimeout{5000};
  std::chrono::milliseconds totalTimeout{10000};
  size_t queueSize = 1000;   // pending sends; notices beyond it are dropped
  size_t maxRoutes = 20000;  // distinct route keys held between two flushes
};

// ParseProjectID reads a decimal project ID; 0 when absent or not a number.
int64_t ParseProjectID(const char* text);

// OptionsFromConfig: project ID and key from AIRBRAKE_PROJECTID and
// AIRBRAKE_PROJECTKEY, environment and host from the configuration.
Options OptionsFromConfig(const config::Config& cfg);

// Notifier queues notices and aggregates route statistics; a background
// thread sends them. Nothing is sent without a project ID and key, and no
// notice is sent when the environment is "local". Safe for concurrent use.
class Notifier {
 public:
  explicit Notifier(Options opts);
  ~Notifier();  // Close with a short bound
  Notifier(const Notifier&) = delete;
  Notifier& operator=(const Notifier&) = delete;

  const Options& options() const { return opts_; }

  // Notify queues a notice of text with the request's details (method, URL,
  // client, headers without credentials) and the caller's stack, skipping
  // depth more frames. Never blocks; dropped when the queue is full.
  void Notify(std::string_view text, const http::Request* r = nullptr, Severity sev = Severity::Error,
              int depth = 0);

  // RecordRoute adds one request to the route statistics, aggregated per
  // method, route, status and minute. Fails when the notifier is closed or
  // holds too many distinct routes.
  Status RecordRoute(std::string_view method, std::string_view route, int status,
                     std::chrono::system_clock::time_point start, std::chrono::nanoseconds took);

  // Flush queues the pending route statistics and waits, at most bound, until
  // everything queued before it has been sent. True when it all went out.
  bool Flush(std::chrono::milliseconds bound);

  // Close flushes, stops the sender and waits for it at most about bound;
  // sends still running then are abandoned. Later notices are dropped.
  void Close(std::chrono::milliseconds bound);

 private:
  struct Job {
    std::string url;
    std::string body;
  };
  struct RouteStat {
    uint64_t count = 0;
    double sum = 0;    // ms
    double sumsq = 0;  // ms²
  };
  using RouteKey = std::tuple<std::string, std::string, int, int64_t>;  // method, route, status, minute

  bool Enabled() const { return opts_.projectID != 0 && !opts_.projectKey.empty(); }
  bool Enqueue(Job j, bool force);
  bool TakeRoutes(Job& out);
  void Run();

  Options opts_;
  std::string noticesURL_;
  std::string routesURL_;

  std::mutex routesMu_;
  std::map<RouteKey, RouteStat> routes_;

  std::mutex mu_;
  std::condition_variable cv_;      // work for the sender
  std::condition_variable doneCv_;  // progress of the sender
  std::deque<Job> queue_;
  uint64_t enqueued_ = 0;
  uint64_t done_ = 0;
  bool closing_ = false;
  bool stopped_ = false;
  std::atomic<bool> closed_{false};
  std::mutex closeMu_;
  std::atomic<bool> abort_{false};
  std::thread worker_;
};

// Init makes the process notifier from the configuration (once; later calls
// return the first one).
Notifier* Init(const config::Config& cfg);

// Get returns the process notifier, or null before Init.
Notifier* Get();

// Get returns the context's notifier, else the process notifier.
Notifier* Get(const Context& ctx);

// NoticeWithSeverity sends text with the request's details through the
// context's notifier; the notice's context carries "severity" with the
// severity's name.
void NoticeWithSeverity(const Context& ctx, Severity sev, std::string_view text, const http::Request* r,
                        int depth);

// Performance wraps a handler: it records the status the handler sends (200
// when it sends none), adds the request's method, URL path, status and time to
// the route statistics, and logs the outcome at debug level.
http::Handler Performance(http::Handler next);

// PerformanceOfRefusals wraps a check that runs before a request's body is
// read: a request the check answers itself (refuses) is recorded as
// Performance records a handler's; one it lets through is left to the
// route's handler, whose own Performance records it.
http::Precheck PerformanceOfRefusals(http::Precheck next);

}  // namespace vorla::airbrake
