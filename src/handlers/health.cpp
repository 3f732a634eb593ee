#include <ctime>

#include "handlers/common.h"
#include "handlers/handlers.h"

namespace vorla::handlers {

namespace {
// RFC 3339 in the process's local zone, fractional seconds trimmed of
// trailing zeros and left out when zero.
std::string NowRFC3339Nano() {
  auto now = std::chrono::system_clock::now();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  long frac = static_cast<long>(ns % 1000000000);
  if (frac < 0) { frac += 1000000000; --secs; }
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[64];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char f[32];
    std::snprintf(f, sizeof f, ".%09ld", frac);
    std::string fs(f);
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += 'Z';
  } else {
    char o[32];
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    std::snprintf(o, sizeof o, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += o;
  }
  return out;
}
}  // namespace

void healthCheckHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.Info("handling request for /health-check");
  Json data = {{"alive", true}, {"server_time", NowRFC3339Nano()}};
  http::writeResponse(ctx, w, r, 200, 0, "", std::move(data));
}

void rootHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.Warn("handling request for unsupported URI/Method",
           {{"method", r.method}, {"URI", r.URL()}, {"IP", r.remoteAddr}, {"UserAgent", r.UserAgent()}});
  http::Error(w, "URI or Method not implemented", 501);
}

}  // namespace vorla::handlers
