// The /customers/ router.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

// customersHandler serves the subtree "/customers/".
void customersHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
