// The balance-adjustment file route under /file-importer/balance-adj/.
#pragma once

#include "env/env.h"
#include "http/http.h"

namespace vorla::handlers {

// POST /file-importer/balance-adj/<arrears|units|unitwallet|currency>[/<fund|debit>]
//   ?portal=[&debit=][&credit=][&foreignkeys=], the body a CSV file.
void balanceAdjFileImportHandler(const Env& env, http::ResponseWriter& w, http::Request& r);

}  // namespace vorla::handlers
