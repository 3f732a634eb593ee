// The Authorization header: Basic credentials (Base64, the first colon) and
// the "token login:token" form, through the real check in front of every
// authenticated route. The database cannot be reached, so a parsed login
// ends in the lookup's failure; the system token needs none.
#include <cstdlib>

#include "fuzz/harness.h"
#include "database/systemusers.h"
#include "handlers/handlers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = vorla::fuzz::Shared();
  auto r = vorla::fuzz::NewRequest(s, "GET", "/auth-test", "");
  r.header.Set("Authorization", vorla::fuzz::Text(data, size));
  vorla::http::BufferedResponseWriter w;
  const bool ok = vorla::handlers::authenticate(s.env, w, r);
  // Only the system user's configured token lets a request through here.
  if (ok && (!r.ctx.user || !r.ctx.user->IsSystem)) std::abort();
  if (!ok && w.status() != 401 && w.status() != 500) std::abort();
  return 0;
}
