#include <cstdio>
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

  // localtime_r takes the C library's global zone lock: each thread converts
  // a given second once and keeps the text up to the seconds and the offset.
  struct Cached {
    std::time_t secs = -1;
    char head[32] = {};  // "YYYY-MM-DDThh:mm:ss"
    size_t headLen = 0;
    char zone[40] = {};  // "Z" or "+hh:mm"
  };
  thread_local Cached c;
  if (c.secs != secs || c.headLen == 0) {
    std::tm tm{};
    localtime_r(&secs, &tm);
    c.headLen = std::strftime(c.head, sizeof c.head, "%Y-%m-%dT%H:%M:%S", &tm);
    long off = tm.tm_gmtoff;
    if (off == 0) {
      std::snprintf(c.zone, sizeof c.zone, "Z");
    } else {
      char sign = off < 0 ? '-' : '+';
      if (off < 0) off = -off;
      std::snprintf(c.zone, sizeof c.zone, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    }
    c.secs = secs;
  }

  std::string out;
  out.reserve(c.headLen + 10 + sizeof c.zone);
  out.append(c.head, c.headLen);
  if (frac != 0) {
    char f[10];
    f[0] = '.';
    for (int i = 9; i >= 1; --i) {
      f[i] = static_cast<char>('0' + frac % 10);
      frac /= 10;
    }
    size_t n = 10;
    while (f[n - 1] == '0') --n;
    out.append(f, n);
  }
  out += c.zone;
  return out;
}
}  // namespace

void healthCheckHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  log.Info("handling request for /health-check");
  Json data = {{"alive", true}, {"server_time", NowRFC3339Nano()}};
  answer.OK(std::move(data));
}

void rootHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.Warn("handling request for unsupported URI/Method",
           {{"method", r.method}, {"URI", r.LogURL()}, {"IP", r.remoteAddr}, {"UserAgent", r.LogUserAgent()}});
  http::Error(w, "URI or Method not implemented", 501);
}

}  // namespace vorla::handlers
