#pragma once

#include "app/workers.h"
#include "common/error.h"
#include "env/env.h"

namespace vorla::app {

// runBackgroundTasks starts the background workers the configuration asks
// for on `workers` and returns once the connector pipes exist. When the pipes
// cannot be made the process ends with status 1.
void runBackgroundTasks(const Env& env, Workers& workers);

// createSocketFiles makes the pipe directory and one pipe for each managed
// com type of the catalogue; existing pipes are left alone. Every failure is
// logged before it is returned.
Status createSocketFiles(const Env& env);

}  // namespace vorla::app
