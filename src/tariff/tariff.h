// Tariff administration: listing a portal's current tariffs with their
// details, reading one tariff with its current, historical, future or dated
// rate plans, creating a tariff with its default rate plans and charges,
// deleting a tariff no assigned vendable meter uses, moving every meter of a
// tariff (and its location) to another tariff, and changing one fixed or kVA
// fixed charge with its life note.
//
// The operations that change data open their own transaction (WithTx) and so
// take the pool itself. Nothing here knows of HTTP: errors are values whose
// texts the endpoints pass on or replace.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/tariffs.h"

namespace vorla::tariff {

// The query of the listing and the single-tariff operations.
struct Tariff {
  std::string Portal;
  std::string Muni;       // municipality filter of the list; empty: any
  std::string SearchFor;  // the tariff name; for the list, a LIKE pattern
};

// The rate-plan request form (the JSON bodies of the rate-plan endpoints).
struct RatePlan {
  int64_t ID = 0;
  std::string Portal;
  std::string Login;  // the acting login; never taken from a body
  std::string Tariff;
  database::Time StartDate = database::ZeroTime();
  database::Time EndDate = database::ZeroTime();
  std::string Service;
  std::string Tier;
  double Rate = 0;
  int64_t UsageBaseStart = 0;
  std::string RatePlanDesc;
  std::string Units;
  bool Taxable = false;
  int64_t COA = 0;
  int64_t ArCOA = 0;
  // The zone offsets start_date and end_date were written with (UTC unless
  // read from a body): life notes and logs print the dates as sent.
  std::chrono::minutes StartOffset{0};
  std::chrono::minutes EndOffset{0};
};
// The body of a schedule or a change: see common/jsonbody.h for the
// reading rules; start_date and end_date are RFC 3339 times. A "login" in the
// body is not read: the acting user's login takes its place.
Result<RatePlan> RatePlanFromJSON(std::string_view body);
// The JSON form (log lines carry a request body in it): id and login left
// out when empty, the dates in the offsets they were written with.
nlohmann::ordered_json ToJSON(const RatePlan& rp);
// TwentyYearsOn is the default end of a plan: the same month, day and time
// of day twenty years after start, counted at the given zone offset (29
// February becoming 1 March).
database::Time TwentyYearsOn(database::Time start, std::chrono::minutes offset);

// The fuel-charge change of a portal: the new rate ("setprice") or the
// amount added to the rate ("adjprice"). Tariff is carried, not read.
struct FuelChargeAdj {
  std::string Portal;
  std::string Tariff;
  double Adj = 0;
};
nlohmann::ordered_json LogObject(const FuelChargeAdj& f);
// The body of the change: the portal, the type ("setprice" or "adjprice")
// and the amount ("amt", 0 when absent); read as the other bodies are.
struct FuelChargeRequest {
  std::string Portal;
  std::string Type;
  double Amt = 0;
  bool AmtGiven = false;  // "amt" present and not null
};
Result<FuelChargeRequest> FuelChargeRequestFromJSON(std::string_view body);
nlohmann::ordered_json ToJSON(const FuelChargeRequest& f);

// The creation request.
struct NewTariff {
  std::string Portal;
  std::string Name;  // as typed; see NormaliseName
  std::string Desc;
  std::string Muni;
  double Rate = 0;    // the first rate of every default plan
  std::string Units;  // such as kWh; gives the plans' service
  int8_t Type = 0;    // 0 time of use (T1..T5), 1 single rate, n >= 2 blocks B1..Bn, < 0 none
  bool FuelCharge = false;
  bool Levy1 = false;
  bool Levy2 = false;
  bool Levy3 = false;
  bool Taxable = false;
  int8_t Fixed = 0;     // fixed charges to create
  int8_t KvaFixed = 0;  // kVA fixed charges to create
};
// The body of a creation: see common/jsonbody.h for the reading rules;
// type, fixed and kva_fixed must be whole numbers from -128 to 127.
Result<NewTariff> NewTariffFromJSON(std::string_view body);
nlohmann::ordered_json LogObject(const NewTariff& nt);

// NormaliseName removes every space, tab, line feed, form feed and carriage
// return and upper-cases ASCII letters: " res 1 " becomes "RES1".
std::string NormaliseName(std::string_view name);

// The rate-plan selector of GetTariff.
enum RatePlanKind : int { kCurrentPlans = 0, kHistoricalPlans = 1, kFuturePlans = 2 };

// GetCurrentTariffs lists the portal's tariffs with a current plan: by the
// LIKE pattern SearchFor (name or muni; Muni, or "%", as the muni pattern)
// when given, else by Muni (contained) when given, else all. Each comes with
// its current plans, fixed and kVA charges and meter count; a failed detail
// read is logged and leaves its field empty. Failure: "failed getting tariff
// information: ...".
Result<database::Tariffs> GetCurrentTariffs(const Context& ctx, database::Database& db, const Tariff& q);

// GetTariff reads the tariff named SearchFor with the plans chosen by rpType
// (none for another value) and its details. Failures: "failed getting tariff
// information: ..." (no tariff included), "failed getting historical rate
// plans for tariff: ...", or those of getTariffDetails.
Result<database::Tariff> GetTariff(const Context& ctx, database::Database& db, const Tariff& q, int rpType);

// GetTariffByStartDate reads the tariff of rp.Portal and rp.Tariff with the
// plans that start exactly at rp.StartDate, and its details. Failures:
// "failed to get tariff information: ...", "failed to get rate plans for
// tariff: ...".
Result<database::Tariff> GetTariffByStartDate(const Context& ctx, database::Database& db, const RatePlan& rp);

// getTariffDetails fills Fixed, KVAFixed and MeterCount; the first failure
// ends it: "failed to get fixed charge information for tariff: ...", "failed
// to get KVA fixed information for tariff: ...", "failed getting count of
// meters on tariff: ...".
Status getTariffDetails(const clog::Logger& log, database::Database& db, database::Tariff& t);

// CreateNewTariff stores the tariff (the normalised name), its default rate
// plans and the fixed and kVA charges asked for, in one transaction, and
// returns them (Uniq and MeterCount 0). A name that normalises to nothing is
// refused ("tariff name is required", kind InvalidInput); a name the portal
// already has is refused with "tariff <NAME> already exists" (kind Conflict),
// also when two creations of one name race: the table's unique key decides.
// No life note is written.
Result<database::Tariff> CreateNewTariff(const Context& ctx, database::Pool& pool, const NewTariff& nt);

// DeleteEmptyTariff removes the tariff named SearchFor when no meter linked
// to an account and vendable is on it: its plans, row and own charges go, and
// the portal's locations and meters that name it get "unassigned". Failures:
// "failed deleting tariff: ...", "cannot delete requested tariff, found %d
// meter(s) on tariff" (kind Conflict).
Status DeleteEmptyTariff(const Context& ctx, database::Pool& pool, const Tariff& q);

// MoveMetersToTariff moves every meter of the portal on the old tariff, and
// the location of each, to the new tariff in one transaction; only the tariff
// columns change, each row under its lock. One life note per meter ("tariff
// updated OLD &rarr; NEW"). Returns the number of meters moved. Failures:
// "failed to lookup tariff %s: ...", "failed to get list of meters on tariff
// %s: ...", "failed to update meter tariff: ...", "failed to lookup location
// information: ...", "failed to update location tariff: ...".
Result<int64_t> MoveMetersToTariff(const Context& ctx, database::Pool& pool, const std::string& portal,
                                   const std::string& oldTariff, const std::string& newTariff);

// UpdateFixedCharge changes description, amount, comment and taxable of one
// of the tariff's fixed charges (own or shared) and records a life note
// naming what changed; a request equal to the stored charge writes nothing.
// A shared charge (portal "*") changes for every portal, so only the system
// user or a user of portal "*" may change it. Returns the request as it came.
Result<database::TariffFixed> UpdateFixedCharge(const Context& ctx, database::Pool& pool,
                                                const database::TariffFixed& f);

// UpdateKVAFixed does the same for a kVA fixed charge: its supply values and
// the levies' descriptions and amounts.
Result<database::KVAFixed> UpdateKVAFixed(const Context& ctx, database::Pool& pool, const database::KVAFixed& k);

// The default rows of a new tariff, inserted through db (the creation's
// transaction).
Result<database::FixedCharges> createFixedCharge(const Context& ctx, database::Database& db,
                                                 const database::Tariff& t, const NewTariff& nt);
Result<database::KVAFixedCharges> createKvaFixed(const Context& ctx, database::Database& db,
                                                 const database::Tariff& t, const NewTariff& nt);
Result<database::RatePlans> createRatePlan(const Context& ctx, database::Database& db, const database::Tariff& t,
                                           const NewTariff& nt);

// ---- the rate-plan lifecycle (rate_plan.cpp) ----
// Tiers a plan may be scheduled or changed for (exact text): "1", "B1" to
// "B8", "A" (fuel charge), "L", "L2", "L3".
bool SchedulableTier(std::string_view tier);

// CreateNewRatePlan schedules a new rate for one tier of a tariff that has a
// plan in force. In one transaction, under the tariff row's lock and on the
// plans as last committed: the tier's current plan ends one second before
// the new start (unless a future plan of the tier starts before it: the
// current plan already hands over to that one), every current plan is
// written back, the new plan is inserted, and a life note names what
// differs from the tier's previous plan. A new plan whose window overlaps a
// future plan of the same tier is refused (kind Conflict). Returns the new
// plan with its Uniq and LastMod. Failures: "failed getting tariff
// information: ...", "failed finding tariff", "unsupported tier %s given",
// "unsupported service %s given", "end date is not after start date",
// "failed fetching current rate plans for tariff: ...", "failed adding new
// rate plans to tariff: ...", "failed to update rate plan information: ...".
Result<database::RatePlans> CreateNewRatePlan(const Context& ctx, database::Pool& pool, const RatePlan& rp);

// UpdateCurrentRatePlan changes the current plan whose Uniq is rp.ID: its
// service, usage base start, description, rate, taxable flag and dates (its
// tier, units and codes stay), and moves the start of every future plan of
// rp.Tier to one second after the new end. Nothing is written when nothing
// differs. One transaction under the tariff row's lock, on the plans as last
// committed. Returns the changed plan. Failures: the three checks of
// CreateNewRatePlan, "failed getting tariff information: ...", "rate plan
// does not exist" (kind NotFound), "failed to fetch future rate plan
// information: ...", "failed updating rate plans to tariff: ...", "failed to
// update start date for future rate plans: ...", "failed to update rate plan
// information: ...".
Result<database::RatePlan> UpdateCurrentRatePlan(const Context& ctx, database::Pool& pool, const RatePlan& rp);

// DeleteRatePlan removes one plan of the tariff that has ended by the
// database's clock, with a life note. A plan of another tariff or portal is
// "rate plan does not exist" (kind NotFound); a current or future one "can
// not remove current or future rate plans" (kind Conflict). Other failures:
// "failed to get rate plan matching the given ID: ...", "failed to delete
// rate plan information: ...".
Status DeleteRatePlan(const Context& ctx, database::Pool& pool, const std::string& portal, const std::string& tariff,
                      int64_t id);

// DeleteFutureRatePlans removes every future plan of the tariff, of every
// tier, with one life note; none is no failure. Failures: "failed to get
// tariff information: ...", "failed to lookup future rates for tariff: ...",
// "failed to delete future rates: ...", "failed to delete future rate: ...".
Status DeleteFutureRatePlans(const Context& ctx, database::Pool& pool, const std::string& portal,
                             const std::string& tariff);

// updateCurrentRatePlan writes the plans back in tx. Failure: "failed to
// update rate plan information: ...".
Status updateCurrentRatePlan(const Context& ctx, database::Tx& tx, const database::RatePlans& plans);

// newRateLifeNotes names what differs between the stored plan (its dates
// printed in storedZone, nullptr: UTC) and the request (its dates in their
// own offsets): service, start (usage base start), rate, taxable,
// description, start date, end date; "<what>: <old> &rarr; <new>".
std::vector<std::string> newRateLifeNotes(const database::RatePlan& old, const RatePlan& rp,
                                          const date::time_zone* storedZone);

// ---- the fuel charge (fuel_charge.cpp) ----
// AllTariffFuelChargeAvg is the average rate of the portal's fuel-charge
// plans strictly in force, as the Rate of an otherwise empty plan. Failure
// (none in force included): "failed to get fuel charge average: ...".
Result<database::RatePlan> AllTariffFuelChargeAvg(const Context& ctx, database::Database& db,
                                                  const std::string& portal);
// UpdateFuelChargeForAllTariffs sets ("setprice") or adjusts ("adjprice")
// the rate of every fuel-charge plan of the portal strictly in force, over
// all its tariffs; plans that have ended keep the rate they were in force
// with, and future ones are not touched. Another type changes nothing.
// Failure: "failed to run query: ...".
Status UpdateFuelChargeForAllTariffs(const Context& ctx, database::Database& db, const FuelChargeAdj& f,
                                     const std::string& adjType);

// newRatePlan makes one default plan, in force from today 00:00:00 to the
// same day twenty years on at 23:59:59 (29 February becoming 1 March), today
// and both times in zone (nullptr: UTC). The service follows from the units:
// kl Water, btu Energy, kva/kwh/kvar Electricity (any case), else empty.
database::RatePlan newRatePlan(const std::string& tier, const std::string& units, const std::string& desc,
                               bool taxable, double rate, const date::time_zone* zone,
                               std::chrono::system_clock::time_point now);

}  // namespace vorla::tariff
