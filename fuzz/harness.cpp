/*
 * Builds the service the fuzz targets call, once per process, and makes request objects without a
 * socket. The pool is opened and the mux filled before Shared returns, so a target can dispatch at
 * once.
 */
#include "fuzz/harness.h"

#include <cstdlib>
#include <memory>

#include "app/routes.h"
#include "clog/clog.h"
#include "database/database.h"

namespace vorla::fuzz {

Service& Shared() {
  static Service* s = [] {
    // Not freed: threads that outlive a call, such as a detached server's, may still use the
    // environment and mux.
    auto* svc = new Service;
    svc->env.cfg.Environment = "local";
    svc->env.cfg.SystemUserToken = "fuzz-system-token";
    svc->env.cfg.NewUserPasswd = "fuzz-initial-password";
    // A UNIX socket that does not exist: connecting fails at once.
    config::Database entry;
    entry.Driver = "mysql";
    entry.Host = "/nonexistent/vorla-fuzz.sock";
    entry.User = "fuzz";
    entry.Name = "fuzz";
    entry.TimeZone = "UTC";
    svc->env.cfg.Databases["master"] = entry;
    Context bg = svc->env.BgContext();
    clog::Options lo;
    lo.path = "/dev/null";
    clog::NewLogger(&bg, lo);
    auto pool = database::Pool::Open(entry);
    if (!pool) std::abort();
    svc->env.db = *pool;
    app::routes(svc->mux, svc->env);
    return svc;
  }();
  return *s;
}

http::Request NewRequest(const Service& s, std::string_view method, std::string_view target, std::string body) {
  http::Request r;
  r.method = std::string(method);
  r.target = std::string(target);
  const auto q = target.find('?');
  // For "/a%20b?x=1" the path becomes "/a b" and the raw query "x=1"; without a '?' the whole
  // target is the path.
  const std::string_view rawPath = target.substr(0, q);
  if (!http::PercentDecode(rawPath, r.path, false)) r.path = std::string(rawPath);
  if (q != std::string_view::npos) r.rawQuery = std::string(target.substr(q + 1));
  r.query = http::Query(r.rawQuery);
  r.body = std::move(body);
  r.remoteAddr = "127.0.0.1:40000";
  r.host = "localhost";
  r.ctx = s.env.BgContext();
  return r;
}

}  // namespace vorla::fuzz
