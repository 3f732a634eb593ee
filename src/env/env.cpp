/*
 * Creates the shared login throttle and hands out contexts that borrow the Env's configuration.
 */
#include "env/env.h"

#include "systemusers/throttle.h"

namespace vorla {

Env::Env() : loginThrottle(std::make_shared<systemusers::LoginThrottle>()) {}

Context Env::BgContext() const {
  Context c;
  c.cfg = &cfg;
  c.notifier = notifier;
  return c;
}

}  // namespace vorla
