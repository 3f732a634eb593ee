// The default rate plans of a new tariff, and the lifecycle of a tariff's
// plans: scheduling a new rate, changing the current one, removing ended and
// future plans.
#include <array>
#include <cctype>
#include <optional>

#include <date/date.h>
#include <date/tz.h>
#include <fmt/format.h>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "common/jsonbody.h"
#include "database/mq.h"
#include "systemusers/systemuser.h"
#include "tariff/internal.h"
#include "tariff/tariff.h"

namespace vorla::tariff {

namespace {

// Compares without regard to case, so "kWh" becomes "kwh" and gives "Electricity". Units outside
// the list give "", and newRatePlan stores that as it is. The cast to unsigned char is needed
// because tolower is undefined for negative char values.
std::string serviceOf(const std::string& units) {
  std::string u;
  for (char c : units) u += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (u == "kl") return "Water";
  if (u == "btu") return "Energy";
  if (u == "kva" || u == "kwh" || u == "kvar") return "Electricity";
  return "";
}

// Turns a wall-clock time into an instant. When a clock change makes the local time occur twice,
// the earlier instant is taken; without the choose argument to_sys throws for a time that is
// doubled or skipped. With no zone the local time is read as UTC.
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
  // The day is cut in local time. At 02:00 UTC in a zone five hours behind, it is still 21:00 of
  // the day before, so the plan starts at the midnight of that earlier day.
  const date::local_seconds local = zone ? zone->to_local(nowSec) : date::local_seconds(nowSec.time_since_epoch());
  const auto today = floor<date::days>(local);
  date::year_month_day end = date::year_month_day(today) + date::years(20);
  // Adding years keeps month and day: 29 February 2080 becomes 29 February 2100, which does not
  // exist, so the plan ends on 1 March 2100. From 2024 the result is 29 February 2044, a real
  // date, and stays.
  if (!end.ok()) end = end.year() / date::March / 1;  // 29 February of a common year

  database::RatePlan p;
  p.Service = serviceOf(units);
  p.Tier = tier;
  p.Rate = rate;
  p.StartDate = atLocal(zone, today);
  // The window includes its last second, so it ends at 23:59:59 and a following plan can start at
  // the next midnight without sharing an instant with it.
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
  // One reading of the clock serves the whole set, so its plans share one start and one end even
  // if midnight passes during the call.
  const auto now = std::chrono::system_clock::now();
  const auto* zone = db.Zone();
  database::RatePlans plans;
  auto add = [&](const std::string& tier, const std::string& desc) {
    plans.push_back(newRatePlan(tier, nt.Units, desc, nt.Taxable, nt.Rate, zone, now));
  };
  // The type picks the base tiers, and the flags add the rest around them. Type 3 with a fuel
  // charge and the second levy gives A, B1, B2, B3, L2; type 0 gives T1 to T5. A negative type
  // adds no base tier, only what the flags ask for.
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

// ---- the rate-plan lifecycle ----

namespace vorla::tariff {

using internal::changed;
using internal::sixDecimals;
using internal::trueFalse;
using std::chrono::minutes;
using std::chrono::seconds;

namespace {

// The tiers a request may name, as checkRequest enforces. The T1 to T5 tiers of createRatePlan are
// not among them, so they can be neither scheduled nor updated through this code, and blocks stop
// at B8.
constexpr std::array<std::string_view, 13> kSchedulable = {"1",  "B1", "B2", "B3", "B4", "B5", "B6",
                                                          "B7", "B8", "A",  "L",  "L2", "L3"};

// The zone offset an RFC 3339 text was written with ("Z": none).
minutes offsetOf(std::string_view text) {
  // A numeric offset takes the last six characters, such as "-05:00"; the length test keeps substr
  // within the text.
  if (text.size() < 6 || text.back() == 'Z' || text.back() == 'z') return minutes{0};
  std::string_view off = text.substr(text.size() - 6);
  int h = 0, m = 0;
  if ((off[0] != '+' && off[0] != '-') || !timefmt::ParseDigits(off, 1, 2, h) || !timefmt::ParseDigits(off, 4, 2, m))
    return minutes{0};
  // For "-05:00" h is 5 and m is 0, so v is 300 and the result is -300 minutes. The sign covers
  // hours and minutes together: "-03:30" gives -210, not -150.
  minutes v{h * 60 + m};
  return off[0] == '-' ? -v : v;
}

// Gives the wall-clock reading of an instant at a fixed offset: 05:00 UTC at -300 minutes reads
// 00:00. Use it for times that came with a request; localIn serves stored times, whose offset
// depends on the zone's rules at that date.
date::local_seconds localAt(database::Time t, minutes offset) {
  if (database::IsZero(t)) offset = minutes{0};  // the zero time is UTC
  return date::local_seconds((t + offset).time_since_epoch());
}

date::local_seconds localIn(database::Time t, const date::time_zone* zone) {
  if (!zone || database::IsZero(t)) return date::local_seconds(t.time_since_epoch());
  return zone->to_local(t);
}

std::string offsetText(minutes off) {
  if (off == minutes{0}) return "Z";
  const char sign = off < minutes{0} ? '-' : '+';
  // Splits the absolute value, because dividing a negative count would put a minus sign in both
  // parts. For -210, a is 210 and the text is "-03:30".
  const auto a = off < minutes{0} ? -off.count() : off.count();
  return fmt::format("{}{:02}:{:02}", sign, a / 60, a % 60);
}

std::string rfc3339At(database::Time t, minutes offset) {
  // localAt ignores the offset for the zero time, so the suffix has to drop it too. Otherwise an
  // unshifted time would be labelled with an offset and name another instant.
  if (database::IsZero(t)) offset = minutes{0};
  return date::format("%FT%T", localAt(t, offset)) + offsetText(offset);
}

std::string joined(const std::vector<std::string>& phrases) {
  std::string out;
  for (const auto& p : phrases) {
    if (!out.empty()) out += ", ";
    out += p;
  }
  return out;
}

// The request checks scheduling and updating share.
Status checkRequest(const clog::Logger& log, const RatePlan& rp) {
  // The first check that fails decides the error, and each failure is InvalidInput. This reads
  // only the request, so both callers run it before they open a transaction.
  if (!SchedulableTier(rp.Tier)) {
    log.Error("rate plan tier failed validation", {{"tier", rp.Tier}});
    return Fail(fmt::format("unsupported tier {} given", rp.Tier), ErrorKind::InvalidInput);
  }
  if (rp.Service.empty()) {
    log.Error("rate plan service type failed validation", {{"service", rp.Service}});
    return Fail(fmt::format("unsupported service {} given", rp.Service), ErrorKind::InvalidInput);
  }
  // Compares instants, so start and end may carry different offsets. Equal times are refused as
  // well: a window must be longer than its single first second.
  if (rp.EndDate <= rp.StartDate) {
    log.Error("rate plan end date is not after start date",
              {{"start_date", rfc3339At(rp.StartDate, rp.StartOffset)},
               {"end_date", rfc3339At(rp.EndDate, rp.EndOffset)}});
    return Fail("end date is not after start date", ErrorKind::InvalidInput);
  }
  return {};
}

bool overlaps(database::Time aStart, database::Time aEnd, database::Time bStart, database::Time bEnd) {
  // Both ends belong to the window. A plan ending 30 June 23:59:59 and one starting 1 July
  // 00:00:00 do not overlap; if the second began at 23:59:59 they would share that second and
  // count as overlapping.
  return aStart <= bEnd && bStart <= aEnd;
}

}  // namespace

bool SchedulableTier(std::string_view tier) {
  // The match is exact and respects case, so "b1" is not accepted for "B1".
  for (auto t : kSchedulable)
    if (t == tier) return true;
  return false;
}

Result<RatePlan> RatePlanFromJSON(std::string_view text) {
  auto obj = jsonbody::ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  RatePlan rp;
  // The braced list is evaluated in full, from left to right, before the loop starts. Every field
  // is therefore read, and the error reported is the first in this order. "login" is not read from
  // the text although ToJSON can write it.
  for (auto st : {jsonbody::Int(*obj, "id", rp.ID), jsonbody::Text(*obj, "portal", rp.Portal),
                  jsonbody::Text(*obj, "tariff", rp.Tariff), jsonbody::TimeRFC3339(*obj, "start_date", rp.StartDate),
                  jsonbody::TimeRFC3339(*obj, "end_date", rp.EndDate), jsonbody::Text(*obj, "service", rp.Service),
                  jsonbody::Text(*obj, "tier", rp.Tier), jsonbody::Float(*obj, "rate", rp.Rate),
                  jsonbody::Int(*obj, "usage_base_start", rp.UsageBaseStart),
                  jsonbody::Text(*obj, "rate_plan_desc", rp.RatePlanDesc), jsonbody::Text(*obj, "units", rp.Units),
                  jsonbody::Flag(*obj, "taxable", rp.Taxable), jsonbody::Int(*obj, "coa", rp.COA),
                  jsonbody::Int(*obj, "ar_coa", rp.ArCOA)}) {
    if (!st) return std::unexpected(st.error());
  }
  // The parsed time is an instant and no longer tells how it was written, so the offset is taken
  // from the raw text a second time. rfc3339At and the life notes need it to show the times as the
  // requester wrote them.
  if (const auto* s = jsonbody::Field(*obj, "start_date"); s && s->is_string())
    rp.StartOffset = offsetOf(s->get_ref<const std::string&>());
  if (const auto* e = jsonbody::Field(*obj, "end_date"); e && e->is_string())
    rp.EndOffset = offsetOf(e->get_ref<const std::string&>());
  return rp;
}

nlohmann::ordered_json ToJSON(const RatePlan& rp) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // An id of 0 and an empty login count as not set and are left out; the other fields are written
  // even when they are zero or empty.
  if (rp.ID != 0) j["id"] = rp.ID;
  j["portal"] = rp.Portal;
  if (!rp.Login.empty()) j["login"] = rp.Login;
  j["tariff"] = rp.Tariff;
  j["start_date"] = rfc3339At(rp.StartDate, rp.StartOffset);
  j["end_date"] = rfc3339At(rp.EndDate, rp.EndOffset);
  j["service"] = rp.Service;
  j["tier"] = rp.Tier;
  j["rate"] = rp.Rate;
  j["usage_base_start"] = rp.UsageBaseStart;
  j["rate_plan_desc"] = rp.RatePlanDesc;
  j["units"] = rp.Units;
  j["taxable"] = rp.Taxable;
  j["coa"] = rp.COA;
  j["ar_coa"] = rp.ArCOA;
  return j;
}

// Adds the years to the calendar date at the given offset, not to the UTC date. A start of
// 2080-03-01T00:00:00+02:00 is still 29 February in UTC, where the leap-day rule would move the
// end; at its own offset it ends on 2100-03-01T00:00:00+02:00.
database::Time TwentyYearsOn(database::Time start, minutes offset) {
  const auto local = localAt(start, offset);
  const auto day = floor<date::days>(local);
  const auto timeOfDay = local - day;
  date::year_month_day end = date::year_month_day(day) + date::years(20);
  if (!end.ok()) end = end.year() / date::March / 1;  // 29 February of a common year
  const auto endLocal = date::local_days(end) + timeOfDay;
  // Takes back the shift that localAt applied. The zero time was never shifted, so nothing may be
  // subtracted for it.
  return database::Time(endLocal.time_since_epoch()) - (database::IsZero(start) ? minutes{0} : offset);
}

// Lists what differs between a stored plan and a request, in a fixed order. The fields compared
// here are the ones UpdateCurrentRatePlan copies, and an empty list makes it write nothing. A
// field added there but not here would be lost whenever it is the only change.
std::vector<std::string> newRateLifeNotes(const database::RatePlan& old, const RatePlan& rp,
                                          const date::time_zone* storedZone) {
  const auto stamp = [](date::local_seconds t) { return date::format("%F %T", t); };
  std::vector<std::string> out;
  if (old.Service != rp.Service) out.push_back(changed("service", old.Service, rp.Service));
  if (old.UsageBaseStart != rp.UsageBaseStart)
    out.push_back(changed("start", std::to_string(old.UsageBaseStart), std::to_string(rp.UsageBaseStart)));
  if (old.Rate != rp.Rate) out.push_back(changed("rate", sixDecimals(old.Rate), sixDecimals(rp.Rate)));
  if (old.Taxable != rp.Taxable) out.push_back(changed("taxable", trueFalse(old.Taxable), trueFalse(rp.Taxable)));
  if (old.RatePlanDesc != rp.RatePlanDesc) out.push_back(changed("description", old.RatePlanDesc, rp.RatePlanDesc));
  // Dates are compared as instants, so the same moment written with another offset is no change.
  // The old value is shown in the database's zone and the new one at the request's offset, each
  // without naming the offset.
  if (old.StartDate != rp.StartDate)
    out.push_back(changed("start date", stamp(localIn(old.StartDate, storedZone)),
                          stamp(localAt(rp.StartDate, rp.StartOffset))));
  if (old.EndDate != rp.EndDate)
    out.push_back(
        changed("end date", stamp(localIn(old.EndDate, storedZone)), stamp(localAt(rp.EndDate, rp.EndOffset))));
  return out;
}

Status updateCurrentRatePlan(const Context& ctx, database::Tx& tx, const database::RatePlans& plans) {
  auto log = clog::Get(&ctx);
  // Writes the whole list it is given, including plans the caller left unchanged. The count in the
  // log is what the database call returned, not the length of the list.
  auto changedRows = database::UpdateTariffRatePlans(tx, plans);
  if (!changedRows) {
    log.Error("failed to update current rate plans end date",
              {{"rate_plans", database::LogArray(plans)}, {"error", changedRows.error().msg}});
    return Fail(changedRows.error(), "failed to update rate plan information: ");
  }
  log.Info("updated tariff's current rate plans", {{"rate_plans", database::LogArray(plans)}, {"changed", *changedRows}});
  return {};
}

// Adds a plan to a tier and ends the tier's current plan just before it. The tariff is found and
// the request checked first; then one transaction locks the plans, refuses an overlap, shortens
// the current plan, inserts the new one and records a note.
Result<database::RatePlans> CreateNewRatePlan(const Context& ctx, database::Pool& pool, const RatePlan& rp) {
  auto log = clog::Get(&ctx);
  log.Info("creating new rate plan for tariff", {{"rate_plan", ToJSON(rp)}});

  // The name names one tariff: its "%" and "_" are no wildcards.
  auto found = database::SearchTariffs(pool, rp.Portal, "%", database::EscapeLike(rp.Tariff));
  if (!found) {
    log.Error("failed finding tariff in system", {{"tariff", rp.Tariff}, {"error", found.error().msg}});
    return Fail(found.error(), "failed getting tariff information: ");
  }
  // Exactly one match is accepted. No match and several matches both end here, and both are
  // reported as NotFound.
  if (found->size() != 1) {
    log.Error("multiple tariffs returned, no exact match",
              {{"searched_tariff", rp.Tariff}, {"tariffs", database::LogArray(*found)}});
    return Fail("failed finding tariff", ErrorKind::NotFound);
  }
  const database::Tariff tariff = found->front();
  if (auto st = checkRequest(log, rp); !st) return std::unexpected(st.error());

  // Lives outside the body because runTx returns only a status. The body may run more than once,
  // and each run that gets that far replaces the value; it reaches the caller only after a
  // successful commit.
  database::RatePlans inserted;
  auto st = internal::runTx(
      ctx, pool,
      {.beginLog = "failed to start new Database transaction",
       .commitLog = "failed committing the transaction",
       .beginFailed = [](const Error& e) { return e.Wrap("failed adding new rate plans to tariff: "); }},
      [&](database::Tx& tx) -> Status {
        // One change of a tariff's plans at a time, on the plans as they are
        // now: a concurrent schedule waits here and then sees this one.
        if (auto lock = database::LockTariff(tx, tariff); !lock) {
          log.Error("failed finding tariff in system", {{"tariff", rp.Tariff}, {"error", lock.error().msg}});
          return Fail(lock.error(), "failed getting tariff information: ");
        }
        // Locks are taken in the order tariff, current plans, future plans. UpdateCurrentRatePlan
        // uses the same order, and DeleteFutureRatePlans takes the tariff before the future plans.
        // Keep it so, since a different order could let two of them wait for each other.
        auto current = database::LockCurrentRatePlans(tx, tariff);
        if (!current) {
          log.Error("failed fetching current rate plan for tariff",
                    {{"tariff", database::LogObject(tariff)}, {"error", current.error().msg}});
          return Fail(current.error(), "failed fetching current rate plans for tariff: ");
        }
        auto future = database::LockFutureRatePlans(tx, tariff);
        if (!future) {
          log.Error("failed to fetch any future rate plan information for tariff", {{"error", future.error().msg}});
          return Fail(future.error(), "failed to fetch future rate plan information: ");
        }
        // Two plans of one tier over one window would make that window's
        // price ambiguous.
        bool futureBefore = false;
        // Only plans of the request's tier matter here. The loop finishes before anything is
        // written, so a conflict leaves no partial change behind.
        for (const auto& f : *future) {
          if (f.Tier != rp.Tier) continue;
          if (overlaps(rp.StartDate, rp.EndDate, f.StartDate, f.EndDate)) {
            log.Error("new rate plan overlaps a future rate plan of its tier",
                      {{"rate_plan", ToJSON(rp)}, {"future_rate_plan", database::LogObject(f)}});
            return Fail(fmt::format("rate plan for tier {} from {} to {} overlaps future rate plan {} from {} to {}",
                                    rp.Tier, rfc3339At(rp.StartDate, rp.StartOffset),
                                    rfc3339At(rp.EndDate, rp.EndOffset), f.Uniq,
                                    timefmt::FormatRFC3339(f.StartDate, tx.Zone()),
                                    timefmt::FormatRFC3339(f.EndDate, tx.Zone())),
                        ErrorKind::Conflict);
          }
          // Reached only by plans that do not overlap, so one that starts earlier also ends before
          // the new plan starts.
          if (f.StartDate < rp.StartDate) futureBefore = true;
        }
        std::optional<database::RatePlan> previous;
        for (auto& p : *current) {
          if (p.Tier != rp.Tier) continue;
          // Copied before the end date moves, so the note compares the request with the plan as it
          // was stored. A new start of 1 July 00:00:00 gives the current plan an end of 30 June
          // 23:59:59. If another plan covers July to December and the new one starts in January,
          // the current end is left alone; moving it to 31 December would run it across that other
          // plan.
          previous = p;
          // With a future plan of the tier in between, the current plan
          // already ends where that one starts.
          if (!futureBefore) p.EndDate = rp.StartDate - seconds(1);
        }
        if (auto w = updateCurrentRatePlan(ctx, tx, *current); !w) return w;

        database::RatePlan plan;
        plan.Service = rp.Service;
        plan.Tier = rp.Tier;
        plan.Rate = rp.Rate;
        plan.StartDate = rp.StartDate;
        plan.EndDate = rp.EndDate;
        plan.UsageBaseStart = rp.UsageBaseStart;
        plan.RatePlanDesc = rp.RatePlanDesc;
        plan.Units = rp.Units;
        plan.Taxable = rp.Taxable;
        plan.COA = rp.COA;
        plan.ArCOA = rp.ArCOA;
        // A tier with no current plan is compared with a default-constructed one, so the note then
        // lists the values in which the request differs from those defaults.
        const auto phrases = newRateLifeNotes(previous.value_or(database::RatePlan{}), rp, tx.Zone());

        auto stored = database::InsertNewTariffRatePlans(tx, {plan}, tariff);
        if (!stored) {
          log.Error("failed to create future rate plan for tariff", {{"tariff", database::LogObject(tariff)},
                                                                     {"rate_plan", database::LogObject(plan)},
                                                                     {"error", stored.error().msg}});
          return Fail(stored.error(), "failed adding new rate plans to tariff: ");
        }
        inserted = std::move(*stored);
        // The login is passed both as login and as account, and the tariff name both as location
        // ID and as serial number. The note comes last, so it describes writes that have already
        // succeeded in this transaction.
        return internal::recordNote(
            ctx, tx, rp.Portal, rp.Login, rp.Login, tariff.Tariff, tariff.Tariff,
            fmt::format("{} new rate scheduled for tier {}: {}", tariff.Tariff, rp.Tier, joined(phrases)));
      });
  if (!st) return std::unexpected(st.error());
  return inserted;
}

// Changes a current plan in place, chosen by rp.ID, where CreateNewRatePlan would add another one.
// The tariff is looked up by its name directly, without a pattern search.
Result<database::RatePlan> UpdateCurrentRatePlan(const Context& ctx, database::Pool& pool, const RatePlan& rp) {
  auto log = clog::Get(&ctx);
  log.Info("updating rate plan for tariff", {{"rate_plan", ToJSON(rp)}});
  if (auto st = checkRequest(log, rp); !st) return std::unexpected(st.error());

  auto tariff = database::GetTariff(pool, rp.Portal, rp.Tariff);
  if (!tariff) {
    log.Error("failed finding tariff in system", {{"tariff", rp.Tariff}, {"error", tariff.error().msg}});
    return Fail(tariff.error(), "failed getting tariff information: ");
  }

  // Filled by the body and returned only when runTx succeeds, since a run that set it may still
  // fail or be repeated.
  database::RatePlan result;
  auto st = internal::runTx(
      ctx, pool,
      {.beginLog = "failed to start new Database transaction",
       .commitLog = "failed committing the transaction",
       .beginFailed = [](const Error& e) { return e.Wrap("failed updating rate plans to tariff: "); }},
      [&](database::Tx& tx) -> Status {
        if (auto lock = database::LockTariff(tx, *tariff); !lock) {
          log.Error("failed finding tariff in system", {{"tariff", rp.Tariff}, {"error", lock.error().msg}});
          return Fail(lock.error(), "failed getting tariff information: ");
        }
        auto current = database::LockCurrentRatePlans(tx, *tariff);
        if (!current) {
          log.Error("failed fetching current rate plan for tariff",
                    {{"tariff", database::LogObject(*tariff)}, {"error", current.error().msg}});
          return Fail(current.error(), "failed fetching current rate plans for tariff: ");
        }
        database::RatePlan* plan = nullptr;
        // Searches only the plans that are current under the lock, so the ID of an ended or future
        // plan gives NotFound. The pointer refers into the list, and assignments through it change
        // that element; the list must not grow or shrink while it is in use.
        for (auto& p : *current)
          if (p.Uniq == rp.ID) plan = &p;
        if (!plan) {
          log.Error("rate plan does not exist");
          return Fail("rate plan does not exist", ErrorKind::NotFound);
        }
        // Has to come before the assignments below. Afterwards the plan would equal the request
        // and no difference would be found.
        const auto phrases = newRateLifeNotes(*plan, rp, tx.Zone());
        plan->Service = rp.Service;
        plan->UsageBaseStart = rp.UsageBaseStart;
        plan->RatePlanDesc = rp.RatePlanDesc;
        plan->Rate = rp.Rate;
        plan->Taxable = rp.Taxable;
        plan->StartDate = rp.StartDate;
        plan->EndDate = rp.EndDate;
        // Set before the test for changes, so a request that changes nothing still returns the
        // plan as stored.
        result = *plan;

        auto future = database::LockFutureRatePlans(tx, *tariff);
        if (!future) {
          log.Error("failed to fetch any future rate plan information for tariff", {{"error", future.error().msg}});
          return Fail(future.error(), "failed to fetch future rate plan information: ");
        }
        for (auto& f : *future)
          if (f.Tier == rp.Tier) f.StartDate = rp.EndDate + seconds(1);

        // Without a difference neither the plans nor a note are written, and the start dates set
        // just above are dropped with the local list.
        if (phrases.empty()) return {};
        if (!future->empty()) {
          if (auto w = database::UpdateTariffRatePlans(tx, *future); !w) {
            log.Error("failed to adjust start date for future rate plans", {{"error", w.error().msg}});
            return Fail(w.error(), "failed to update start date for future rate plans: ");
          }
        }
        // Writes the chosen plan alone; the other current plans were locked but not altered. The
        // list of future plans, by contrast, is written whole, with other tiers unchanged.
        if (auto w = database::UpdateTariffRatePlans(tx, {*plan}); !w) {
          log.Error("failed to update current rate plan",
                    {{"rate_plan", database::LogObject(*plan)}, {"error", w.error().msg}});
          return Fail(w.error(), "failed to update rate plan information: ");
        }
        return internal::recordNote(
            ctx, tx, rp.Portal, rp.Login, rp.Login, tariff->Tariff, tariff->Tariff,
            fmt::format("{} updated current rate for tier {}: {}", tariff->Tariff, rp.Tier, joined(phrases)));
      });
  if (!st) return std::unexpected(st.error());
  return result;
}

// Removes one plan whose window has ended. The checks run on the pool before the transaction and
// take no lock on the tariff, so the deletion itself has to cope with a plan that has gone in the
// meantime.
Status DeleteRatePlan(const Context& ctx, database::Pool& pool, const std::string& portal, const std::string& tariff,
                      int64_t id) {
  auto log = clog::Get(&ctx);
  log.Info("deleting rate plan from tariff", {{"portal", portal}, {"tariff", tariff}, {"id", id}});
  auto plan = database::GetRatePlanByID(pool, id);
  if (!plan) {
    log.Error("failed to get rate plan matching that ID", {{"error", plan.error().msg}});
    return Fail(plan.error(), "failed to get rate plan matching the given ID: ");
  }
  // A plan of another tariff or portal is not this tariff's to remove, and
  // says nothing of itself; the window is the database's clock's.
  database::Tariff t;
  t.Portal = portal;
  t.Tariff = tariff;
  auto ended = database::RatePlanEnded(pool, id, t);
  if (!ended) {
    // Only NotFound is turned into the plain message; another failure of the query is returned as
    // it came.
    if (ended.error().kind != ErrorKind::NotFound) return std::unexpected(ended.error());
    log.Error("rate plan does not exist");
    return Fail("rate plan does not exist", ErrorKind::NotFound);
  }
  // Keeps plans that are in force or still to come. Future ones are removed by
  // DeleteFutureRatePlans.
  if (!*ended) {
    log.Error("attempt to remove current or future rate plan");
    return Fail("can not remove current or future rate plans", ErrorKind::Conflict);
  }
  const std::string login = systemusers::Get(ctx).Login;
  // Dates are shown as local days. Midnight of 1 July in a zone two hours ahead is 22:00 UTC on 30
  // June, so formatting the instant directly would name the wrong day.
  const auto day = [&](database::Time v) { return date::format("%F", localIn(v, pool.Zone())); };
  // Built from the row read earlier, before it is deleted. The body hands recordNote a copy, so
  // the text is still there if the transaction runs again; moving it out would leave a second run
  // without it.
  const std::string note = fmt::format("{} historical tier {} for {} start date {} end date {} removed", tariff,
                                       plan->Tier, sixDecimals(plan->Rate), day(plan->StartDate), day(plan->EndDate));
  return internal::runTx(
      ctx, pool,
      {.beginLog = "failed to start new Database transaction",
       .commitLog = "failed committing the transaction",
       .beginFailed = [](const Error& e) { return e.Wrap("failed to delete rate plan information: "); }},
      [&](database::Tx& tx) -> Status {
        // NotFound gets the same answer as the check above, so the caller need not tell a plan
        // that was already gone from one removed between the check and this statement.
        if (auto d = database::DeleteRatePlan(tx, id); !d) {
          if (d.error().kind == ErrorKind::NotFound) {  // removed meanwhile
            log.Error("rate plan does not exist");
            return Fail("rate plan does not exist", ErrorKind::NotFound);
          }
          log.Error("failed to delete rate plan", {{"error", d.error().msg}});
          return Fail(d.error(), "failed to delete rate plan information: ");
        }
        return internal::recordNote(ctx, tx, portal, login, login, tariff, tariff, note);
      });
}

// Removes the scheduled plans of every tier of the tariff and leaves current and ended ones alone.
// It looks twice: once without a lock to see whether there is work, then under the lock to decide
// what to delete.
Status DeleteFutureRatePlans(const Context& ctx, database::Pool& pool, const std::string& portal,
                             const std::string& tariff) {
  auto log = clog::Get(&ctx);
  log.Info("deleting future rate plans for tariff", {{"portal", portal}, {"tariff", tariff}});
  auto t = database::GetTariff(pool, portal, tariff);
  if (!t) {
    log.Error("failed to get tariff information", {{"error", t.error().msg}});
    return Fail(t.error(), "failed to get tariff information: ");
  }
  auto listed = database::FutureRatePlansForTariff(pool, *t);
  if (!listed) {
    log.Error("failed to lookup future rates for tariff", {{"error", listed.error().msg}});
    return Fail(listed.error(), "failed to lookup future rates for tariff: ");
  }
  // Having nothing to remove is a success, and it costs neither a transaction nor a note.
  if (listed->empty()) return {};

  const std::string login = systemusers::Get(ctx).Login;
  return internal::runTx(
      ctx, pool,
      {.beginLog = "failed to start new Database transaction",
       .commitLog = "failed committing the transaction",
       .beginFailed = [](const Error& e) { return e.Wrap("failed to delete future rates: "); }},
      [&](database::Tx& tx) -> Status {
        if (auto lock = database::LockTariff(tx, *t); !lock) {
          log.Error("failed to get tariff information", {{"error", lock.error().msg}});
          return Fail(lock.error(), "failed to get tariff information: ");
        }
        // The plans as they are now, not as listed before the lock.
        auto future = database::LockFutureRatePlans(tx, *t);
        if (!future) {
          log.Error("failed to lookup future rates for tariff", {{"error", future.error().msg}});
          return Fail(future.error(), "failed to lookup future rates for tariff: ");
        }
        // Another request may have removed the plans while this one waited for the lock. Returning
        // here avoids a note about nothing and guarantees the front element used below.
        if (future->empty()) return {};
        // The first failure ends the body with an error, and the note is written only after each
        // plan of the list is deleted.
        for (const auto& p : *future) {
          if (auto d = database::DeleteRatePlan(tx, p.Uniq); !d) {
            log.Error("failed to delete future rate plan",
                      {{"rate_plan", database::LogObject(p)}, {"error", d.error().msg}});
            return Fail(d.error(), "failed to delete future rate: ");
          }
        }
        // The list still holds the plans after their rows are gone. One note covers the whole
        // removal and names only the start day of the first plan in the list, in the database's
        // zone.
        const std::string first = date::format("%F", localIn(future->front().StartDate, tx.Zone()));
        return internal::recordNote(ctx, tx, portal, login, login, t->Tariff, t->Tariff,
                                    fmt::format("{} future rates scheduled for {} removed", t->Tariff, first));
      });
}

}  // namespace vorla::tariff
