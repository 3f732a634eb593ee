// The /location/ router.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// locationHandlers serves the subtree "/location/".
void locationHandlers(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
