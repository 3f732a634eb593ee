#pragma once

#include "env.h"
#include "http/mux.h"

namespace vorla::app {

// routes fills the route table: every route has the timing wrapper outermost,
// and all but the open ones the authentication check inside it.
void routes(http::ServeMux& mux, const Env& env);

}  // namespace vorla::app
