/*
 * Wraps two database loads, one meter by serial number and the com type catalogue, with log lines
 * and an error prefix. The portal check in GetMeter sits between the load and the error branch, so
 * a refused meter and a missing one leave by the same path.
 */
#include "meter/meter.h"

#include "clog/clog.h"
#include "systemusers/tenancy.h"

namespace vorla::meter {

Result<Meter> GetMeter(const Context& ctx, database::Database& db, const std::string& portal,
                       const std::string& serial) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching meter details for meter", {{"portal", portal}, {"serial_number", serial}});
  auto m = database::GetMeter(ctx, db, serial, "");
  // m is tested first because m->Portal exists only after a successful load. The kUnassigned
  // serial and a context without a user both pass without the portal check.
  if (m && ctx.user && serial != database::kUnassigned && !systemusers::CanActInPortal(ctx, m->Portal)) {
    // Another tenant's meter: refused with the very error of a missing one.
    log.Warn("meter belongs to a portal the user may not act in",
             {{"portal", portal}, {"s/n", serial}, {"meter_portal", m->Portal}});
    m = Fail("no meter found with serial number: " + serial + " or ID: ", ErrorKind::NotFound);
  }
  if (!m) {
    log.Error("failed looking up meter", {{"portal", portal}, {"s/n", serial}, {"error", m.error().msg}});
    return Fail(m.error(), "failed to get meter: ");
  }
  log.Debug("meter record fetched", {{"meter", database::LogObject(*m)}});
  return m;
}

Result<Coms> SupportedComs(const Context& ctx, database::Database& db) {
  auto log = clog::Get(&ctx);
  log.Debug("fetching all supported com types");
  auto coms = database::GetAllComs(db);
  if (!coms) {
    log.Error("error fetching supported com types", {{"error", coms.error().msg}});
    return Fail(coms.error(), "failed to get meter coms: ");
  }
  // Arguments are built before Debug is entered, so without this test the whole catalogue would be
  // turned into JSON even with debug logging off.
  if (log.Enabled(clog::Level::Debug)) log.Debug("com types returned", {{"coms", database::ToJSON(*coms)}});
  return coms;
}

}  // namespace vorla::meter
