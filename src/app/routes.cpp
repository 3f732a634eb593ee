#include "app/routes.h"

#include "airbrake/airbrake.h"
#include "handlers/amicontrol.h"
#include "handlers/customers.h"
#include "handlers/handlers.h"
#include "handlers/systemuser.h"
#include "handlers/units.h"
#include "handlers/location.h"
#include "handlers/meters.h"
#include "handlers/sts.h"

namespace vorla::app {

namespace {
using HandlerFn = void (*)(const Env&, http::ResponseWriter&, http::Request&);

http::Handler Bind(const Env& env, HandlerFn fn) {
  return [&env, fn](http::ResponseWriter& w, http::Request& r) { fn(env, w, r); };
}
}  // namespace

void routes(http::ServeMux& mux, const Env& env) {
  auto open = [&](const std::string& pattern, HandlerFn fn) {
    mux.Handle(pattern, airbrake::Performance(Bind(env, fn)));
  };
  auto authed = [&](const std::string& pattern, HandlerFn fn) {
    mux.Handle(pattern, airbrake::Performance(handlers::authCheck(env, Bind(env, fn))));
  };

  authed("/auth-test", handlers::authTestHandler);
  open("/health-check", handlers::healthCheckHandler);
  authed("/systemuser/", handlers::systemUserHandlers);
  authed("/units/list", handlers::unitListHandler);
  authed("/meters/", handlers::meterHandlers);
  open("/meters/com-types/get-supported", handlers::meterHandlers);
  open("/meters/ami-control/callback", handlers::meterHandlers);
  authed("/meters/ami-control/", handlers::amiControlHandler);
  open("/meters/ami-control/is-holiday", handlers::meterHandlers);
  open("/meters/get-meters", handlers::meterHandlers);
  authed("/meters/coms/sts/", handlers::stsCommandHandler);
  authed("/sts/", handlers::stsCommandHandler);
  authed("/customers/", handlers::customersHandler);
  authed("/location/", handlers::locationHandlers);
  open("/", handlers::rootHandler);
}

void dispatch(http::ServerOptions& so) {
  // The health check waits on nothing: it is answered on the I/O thread.
  so.runOnIOThread = [](const http::Request& r) { return r.path == "/health-check"; };
  // Authentication waits only on the database: /auth-test, which is nothing
  // else, runs in a fiber on the I/O thread.
  so.runOnFiber = [](const http::Request& r) { return r.path == "/auth-test"; };
}

}  // namespace vorla::app
