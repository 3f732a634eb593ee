#pragma once

#include "app/env.h"
#include "http/mux.h"
#include "http/server.h"

namespace vorla::app {

// routes fills the route table: every route has the timing wrapper outermost,
// and all but the open ones the authentication check inside it.
void routes(http::ServeMux& mux, const Env& env);

// dispatch sets where the routes' requests run (on the I/O thread, in a
// fiber on it, or, the rest, on the handler pool), what each route asks
// before a body is read (authentication, the body limit; mux must outlive
// the server), and the client limits from the Service settings.
void dispatch(http::ServerOptions& so, const http::ServeMux& mux, const config::Service& svc);

}  // namespace vorla::app
