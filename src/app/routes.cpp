#include "app/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>

#include "airbrake/airbrake.h"
#include "handlers/amicontrol.h"
#include "handlers/customers.h"
#include "handlers/handlers.h"
#include "handlers/systemuser.h"
#include "handlers/units.h"
#include "handlers/location.h"
#include "handlers/messaging.h"
#include "handlers/meters.h"
#include "handlers/sts.h"
#include "handlers/tariff.h"

namespace vorla::app {

namespace {
using HandlerFn = void (*)(const Env&, http::ResponseWriter&, http::Request&);

http::Handler Bind(const Env& env, HandlerFn fn) {
  return [&env, fn](http::ResponseWriter& w, http::Request& r) { fn(env, w, r); };
}

// The request bodies a route takes: up to the small limit (MaxBodyBytes), or
// whole files (MaxImportBodyBytes): only the routes that import files say
// Body::kFile, the /file-importer/ routes too when they come.
enum class Body { kSmall, kFile };
}  // namespace

void routes(http::ServeMux& mux, const Env& env) {
  // Authenticated routes check the credentials before the body is read: a
  // refused request's body is never taken in, and the user found goes on to
  // the handler's authentication wrapper, which then does not check again.
  const http::Precheck authFirst = airbrake::PerformanceOfRefusals(
      [&env](http::ResponseWriter& w, http::Request& r) { return handlers::authenticate(env, w, r); });
  auto open = [&](const std::string& pattern, HandlerFn fn) {
    mux.Handle(pattern, airbrake::Performance(Bind(env, fn)));
  };
  auto authed = [&](const std::string& pattern, HandlerFn fn, Body body = Body::kSmall) {
    mux.Handle(pattern, airbrake::Performance(handlers::authCheck(env, Bind(env, fn))),
               {.precheck = authFirst, .largeBody = body == Body::kFile});
  };

  authed("/auth-test", handlers::authTestHandler);
  open("/health-check", handlers::healthCheckHandler);
  authed("/systemuser/", handlers::systemUserHandlers);
  authed("/units/list", handlers::unitListHandler);
  authed("/meters/", handlers::meterHandlers);
  authed("/meters/reads/insert", handlers::meterHandlers, Body::kFile);  // the read import's CSV or JSON file
  open("/meters/com-types/get-supported", handlers::meterHandlers);
  open("/meters/ami-control/callback", handlers::meterHandlers);
  authed("/meters/ami-control/", handlers::amiControlHandler);
  open("/meters/ami-control/is-holiday", handlers::meterHandlers);
  open("/meters/get-meters", handlers::meterHandlers);
  authed("/meters/coms/sts/", handlers::stsCommandHandler);
  authed("/sts/", handlers::stsCommandHandler);
  authed("/customers/", handlers::customersHandler);
  authed("/location/", handlers::locationHandlers);
  authed("/tariff/", handlers::tariffHandlers);
  authed("/messaging/", handlers::messagingHandler);
  open("/", handlers::rootHandler);
}

void dispatch(http::ServerOptions& so, const http::ServeMux& mux, const config::Service& svc) {
  // The health check waits on nothing: it is answered on the I/O thread.
  so.runOnIOThread = [](const http::Request& r) { return r.path == "/health-check"; };
  // Authentication waits only on the database: /auth-test, which is nothing
  // else, runs in a fiber on the I/O thread.
  so.runOnFiber = [](const http::Request& r) { return r.path == "/auth-test"; };
  so.admission = [&mux](const http::Request& r) { return mux.Admit(r); };
  so.bodyTimeout = std::chrono::milliseconds(std::max(0, svc.BodyReadTimeoutMs));
  so.writeTimeout = std::chrono::milliseconds(std::max(0, svc.WriteTimeoutMs));
  so.maxConnections = std::max(0, svc.MaxConnections);
  so.bodyLimit = static_cast<std::uint64_t>(std::max<int64_t>(0, svc.MaxBodyBytes));
  so.largeBodyLimit = static_cast<std::uint64_t>(std::max<int64_t>(0, svc.MaxImportBodyBytes));
}

}  // namespace vorla::app
