/*
 * Filters the com type catalogue down to the names marked managed; a failed read is logged and
 * yields an empty list, which a caller cannot tell from a catalogue without managed types.
 */
#include "connector/ami.h"

#include "clog/clog.h"
#include "database/comtypes.h"

namespace vorla::connector::ami {

Coms ManagedComs(const Context& ctx, database::Database& db) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching list of managed com types");
  auto all = database::GetAllComs(db);
  if (!all) {
    log.Error("failed to fetch list of com types", {{"error", all.error().msg}});
    return {};
  }
  Coms out;
  for (const auto& [name, com] : *all)
    if (com.Managed) out.push_back(com.Com);
  log.Debug("returned list of com types", {{"coms", out}});
  return out;
}

}  // namespace vorla::connector::ami
