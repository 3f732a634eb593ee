#pragma once

#include "app/workers.h"
#include "env.h"

namespace vorla::app {

// runBackgroundTasks starts the background workers the configuration asks
// for on `workers` and returns once the connector pipes exist.
void runBackgroundTasks(const Env& env, Workers& workers);

}  // namespace vorla::app
