// Authentication check. Until the user store is wired in, every request that
// needs a user is refused.
#include "handlers/common.h"
#include "handlers/handlers.h"

namespace vorla::handlers {

http::Handler authCheck(const Env& env, http::Handler next) {
  (void)next;
  return [&env](http::ResponseWriter& w, http::Request& r) {
    auto [ctx, log] = getLogger(env, r);
    log.Warn("authentication failed");
    http::writeResponse(ctx, w, r, 401, 100, "Invalid credentials", std::nullopt);
  };
}

void authTestHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.Info("handling request for /auth-test", {{"user", UserLogForm(ctx)}});
  http::writeResponse(ctx, w, r, 200, 0, "", Json{{"status", "OK"}});
}

}  // namespace vorla::handlers
