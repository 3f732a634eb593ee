// GET /units/list: the units of measure the vending system supports.
#pragma once

#include "app/env.h"
#include "http/http.h"

namespace vorla::handlers {

void unitListHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
