// The bulk import routes under /file-importer/trinity/.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// POST /file-importer/trinity/<import|update>?portal=&table=, the body a CSV
// file of customers, locations or meters.
void trinityFileImportHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

// GET /file-importer/trinity/get-keys?portal=&table=customers|locations
void getImportKeyMappings(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
