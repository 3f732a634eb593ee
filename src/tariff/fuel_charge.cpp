// The fuel charge of a portal: the average over its tariffs and the change
// of every tariff's fuel charge at once.
#include "clog/clog.h"
#include "common/jsonbody.h"
#include "tariff/tariff.h"

namespace vorla::tariff {

nlohmann::ordered_json LogObject(const FuelChargeAdj& f) {
  return {{"Portal", f.Portal}, {"Tariff", f.Tariff}, {"Adj", f.Adj}};
}

Result<FuelChargeRequest> FuelChargeRequestFromJSON(std::string_view text) {
  auto obj = jsonbody::ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  FuelChargeRequest f;
  for (auto st : {jsonbody::Text(*obj, "portal", f.Portal), jsonbody::Text(*obj, "type", f.Type),
                  jsonbody::Float(*obj, "amt", f.Amt)}) {
    if (!st) return std::unexpected(st.error());
  }
  const jsonbody::Json* amt = jsonbody::Field(*obj, "amt");
  f.AmtGiven = amt && !amt->is_null();
  return f;
}

nlohmann::ordered_json ToJSON(const FuelChargeRequest& f) {
  return {{"portal", f.Portal}, {"type", f.Type}, {"amt", f.Amt}};
}

Result<database::RatePlan> AllTariffFuelChargeAvg(const Context& ctx, database::Database& db,
                                                  const std::string& portal) {
  auto log = clog::Get(&ctx);
  log.Info("fetching average fuel charge for all current tariffs", {{"portal", portal}});
  auto avg = database::AllTariffFuelChargeAvg(db, portal);
  if (!avg) {
    log.Error("failed to get average fuel charge", {{"portal", portal}, {"error", avg.error().msg}});
    return Fail(avg.error(), "failed to get fuel charge average: ");
  }
  return avg;
}

Status UpdateFuelChargeForAllTariffs(const Context& ctx, database::Database& db, const FuelChargeAdj& f,
                                     const std::string& adjType) {
  auto log = clog::Get(&ctx);
  log.Info("updating fuel charges for all tariffs", {{"fuel_charge", LogObject(f)}, {"adj_type", adjType}});
  Status (*change)(const Context&, database::Database&, const std::string&, double) = nullptr;
  if (adjType == "adjprice") change = database::AdjustFuelCharges;
  else if (adjType == "setprice") change = database::SetFuelCharges;
  else return {};
  // One statement; run as a unit of its own so that a deadlock with a
  // schedule of the same plans is retried rather than reported.
  return database::WithTx(ctx, db, [&](database::Tx& tx) { return change(ctx, tx, f.Portal, f.Adj); });
}

}  // namespace vorla::tariff
