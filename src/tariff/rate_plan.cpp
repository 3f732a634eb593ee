// The default rate plans of a new tariff.
#include <cctype>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "clog/clog.h"
#include "tariff/tariff.h"

namespace vorla::tariff {

namespace {

std::string serviceOf(const std::string& units) {
  std::string u;
  for (char c : units) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u == "kl") return "Water";
  if (u == "btu") return "Energy";
  if (u == "kva" || u == "kwh" || u == "kvar") return "Electricity";
  return "";
}

database::Time atLocal(const date::time_zone* zone, date::local_seconds local) {
  if (!zone) return database::Time(local.time_since_epoch());
  return zone->to_sys(local, date::choose::earliest);
}

}  // namespace

database::RatePlan newRatePlan(const std::string& tier, const std::string& units, const std::string& desc,
                               bool taxable, double rate, const date::time_zone* zone,
                               std::chrono::system_clock::time_point now) {
  using namespace std::chrono;
  const auto nowSec = floor<seconds>(now);
  const date::local_seconds local = zone ? zone->to_local(nowSec) : date::local_seconds(nowSec.time_since_epoch());
  const auto today = floor<date::days>(local);
  date::year_month_day end = date::year_month_day(today) + date::years(20);
  if (!end.ok()) end = end.year() / date::March / 1;  // 29 February of a common year

  database::RatePlan p;
  p.Service = serviceOf(units);
  p.Tier = tier;
  p.Rate = rate;
  p.StartDate = atLocal(zone, today);
  p.EndDate = atLocal(zone, date::local_days(end) + hours(23) + minutes(59) + seconds(59));
  p.LastMod = nowSec;
  p.RatePlanDesc = desc;
  p.Units = units;
  p.Taxable = taxable;
  p.COA = 4005;
  p.ArCOA = 1102;
  return p;
}

Result<database::RatePlans> createRatePlan(const Context& ctx, database::Database& db, const database::Tariff& t,
                                           const NewTariff& nt) {
  const auto now = std::chrono::system_clock::now();
  const auto* zone = db.Zone();
  database::RatePlans plans;
  auto add = [&](const std::string& tier, const std::string& desc) {
    plans.push_back(newRatePlan(tier, nt.Units, desc, nt.Taxable, nt.Rate, zone, now));
  };
  if (nt.FuelCharge) add("A", "Fuel Charge");
  if (nt.Type == 0) {
    for (int n = 1; n <= 5; ++n) add(fmt::format("T{}", n), fmt::format("Time of Use {}", n));
  } else if (nt.Type == 1) {
    add("1", "");
  } else if (nt.Type >= 2) {
    for (int n = 1; n <= nt.Type; ++n) add(fmt::format("B{}", n), fmt::format("Block {}", n));
  }
  if (nt.Levy1) add("L", "Levy");
  if (nt.Levy2) add("L2", "Levy 2");
  if (nt.Levy3) add("L3", "Levy 3");

  auto stored = database::InsertNewTariffRatePlans(db, std::move(plans), t);
  if (!stored) {
    clog::Get(&ctx).Error("failed to insert tariff rate plan(s)", {{"error", stored.error().msg}});
    return Fail(stored.error(), "failed to insert tariff rate plan(s): ");
  }
  return stored;
}

}  // namespace vorla::tariff
