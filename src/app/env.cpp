/*
 * Lends background work the configuration and notifier.
 */
#include "env.h"

namespace vorla {

// Holds cfg's address: this Env must outlive the context.
Context Env::BgContext() const {
  Context c;
  c.cfg = &cfg;
  c.notifier = notifier;
  return c;
}

}  // namespace vorla
