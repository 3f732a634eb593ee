#include "app/background.h"

namespace vorla::app {

void runBackgroundTasks(const Env& env, Workers& workers) {
  (void)env;
  (void)workers;
}

}  // namespace vorla::app
