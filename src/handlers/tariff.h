// The /tariff/ router.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// tariffHandlers serves the subtree "/tariff/".
void tariffHandlers(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
