#pragma once

#include "env.h"
#include "http/mux.h"
#include "http/server.h"

namespace vorla::app {

// routes fills the route table: every route has the timing wrapper outermost,
// and all but the open ones the authentication check inside it.
void routes(http::ServeMux& mux, const Env& env);

// dispatch sets where the routes' requests run: on the I/O thread, in a
// fiber on it, or (the rest) on the handler pool.
void dispatch(http::ServerOptions& so);

}  // namespace vorla::app
