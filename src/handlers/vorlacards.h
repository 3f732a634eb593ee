// The /vorlacards/ route: verifying, selling (activating) and making prepaid
// cards, permission "vcactivate".
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// GET /vorlacards/verify, /vorlacards/activate and /vorlacards/generate; the
// mode is the path segment after the prefix.
void vorlaCardsHandler(const Env& env, http::ResponseWriter& w, http::Request& r);
// The handler's "vcactivate" check of a GET, before its body is read (the
// route table's PermittedBy): false when refused, with the handler's reply.
bool vorlaCardsPermitted(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
