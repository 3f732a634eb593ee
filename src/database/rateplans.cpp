// Rate plans: the rateplan rows of a tariff, read by their window of time
// against the database's clock, and written by id.
#include <chrono>

#include "database/tariffs.h"

namespace vorla::database {

namespace {


// The column order is the contract with scanPlan, which reads by position: a column added here
// needs its read at the same place there.
#define PLAN_COLUMNS                                                                                         \
  "SELECT uniq, service, tier, rate, startdate, enddate, lastmod, usagebasestart, rateplandesc, units, taxable, " \
  "coa, arcoa FROM rateplan "

// Both ends of the window are inclusive, so a plan starting or ending at this very moment is
// current. A NULL date makes the comparison NULL, which keeps the row out.
constexpr const char* kCurrentPlans =
    PLAN_COLUMNS "WHERE portal=? AND tariff=? AND startdate <= NOW() AND enddate >= NOW()";
// Strictly after now, so a plan is not current and future at the same instant.
constexpr const char* kFuturePlans = PLAN_COLUMNS "WHERE portal=? AND tariff=? AND startdate > NOW() ORDER BY startdate";
constexpr const char* kHistoricalPlans =
    PLAN_COLUMNS "WHERE portal=? AND tariff=? AND enddate < NOW() ORDER BY enddate";
constexpr const char* kPlansByStartDate = PLAN_COLUMNS "WHERE portal=? AND tariff=? AND startdate=? ORDER BY enddate";
constexpr const char* kPlanByID = PLAN_COLUMNS "WHERE uniq = ?";
// Same rows as kCurrentPlans, but FOR UPDATE holds them locked until the transaction ends, so what
// was read cannot be changed by another transaction in between.
constexpr const char* kLockCurrentPlans =
    PLAN_COLUMNS "WHERE portal=? AND tariff=? AND startdate <= NOW() AND enddate >= NOW() FOR UPDATE";
constexpr const char* kLockFuturePlans =
    PLAN_COLUMNS "WHERE portal=? AND tariff=? AND startdate > NOW() ORDER BY startdate FOR UPDATE";
#undef PLAN_COLUMNS

// The moment is bound twice, once for each end, both inclusive: a plan ending at 10:00:00 still
// covers 10:00:00. It selects fewer columns than PLAN_COLUMNS, so scanPlan cannot read its rows.
constexpr const char* kPlansForTransaction =
    "SELECT uniq, service, tier, rate, usagebasestart, rateplandesc, units FROM rateplan "
    "WHERE portal = ? AND tariff = ? AND startdate <= ? AND enddate >= ?";

// Spans every tariff of the portal, taking tier 'A' plans only. Its bounds are strict, as in the
// two fuel charge updates below, so all three select by the same condition.
constexpr const char* kFuelChargeAvg =
    "SELECT AVG(rate) FROM rateplan WHERE startdate < NOW() AND enddate > NOW() AND tier = 'A' AND portal = ?";

// Portal and tariff are not among the columns set, so an update cannot move a plan to another
// tariff.
constexpr const char* kUpdatePlan =
    "UPDATE rateplan SET service = ?, tier = ?, rate = ?, startdate = ?, enddate = ?, lastmod = NOW(), "
    "usagebasestart = ?, rateplandesc = ?, units = ?, taxable = ?, coa = ?, arcoa = ? WHERE uniq=?";

// lastmod takes NOW() and no parameter: 14 columns, 13 bound values.
constexpr const char* kInsertPlan =
    "INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, lastmod, usagebasestart, "
    "rateplandesc, units, taxable, coa, arcoa) VALUES (?, ?, ?, ?, ?, ?, ?, NOW(), ?, ?, ?, ?, ?, ?)";

constexpr const char* kLockTariff = "SELECT uniq FROM tariff WHERE portal = ? AND tariff = ? FOR UPDATE";

constexpr const char* kPlanEnded =
    "SELECT enddate IS NULL OR enddate < NOW() FROM rateplan WHERE uniq = ? AND portal = ? AND tariff = ?";

constexpr const char* kDeletePlan = "DELETE FROM rateplan WHERE uniq = ?";

// Adds to the stored rate, so running it twice shifts twice: 1.50 with 0.25 gives 1.75, then 2.00.
// kSetFuelCharges gives the same rate however often it runs.
constexpr const char* kAdjustFuelCharges =
    "UPDATE rateplan SET rate = rate + ? WHERE startdate < NOW() AND enddate > NOW() AND tier = 'A' AND portal = ?";
constexpr const char* kSetFuelCharges =
    "UPDATE rateplan SET rate = ? WHERE startdate < NOW() AND enddate > NOW() AND tier = 'A' AND portal = ?";

// Each call on c takes the next column, so the order of these lines must stay that of
// PLAN_COLUMNS. Errors gather in c and are tested once at the end.
Result<RatePlan> scanPlan(const Row& row) {
  Columns c(row);
  RatePlan p;
  p.Uniq = c.Int();
  p.Service = c.Str();
  p.Tier = c.Str();
  p.Rate = c.Float();
  p.StartDate = c.NullTime();
  p.EndDate = c.NullTime();
  p.LastMod = c.NullTime();
  p.UsageBaseStart = c.Int();
  p.RatePlanDesc = c.NullStr();
  p.Units = c.Str();
  p.Taxable = c.Flag();
  p.COA = c.Int();
  p.ArCOA = c.Int();
  if (c.err()) return std::unexpected(*c.err());
  return p;
}

// Takes the query's result, failed or not, so that callers can pass it straight in. A failed query
// gets the caller's prefix, a row that does not map gets the parse prefix, and one such row fails
// the whole list. No rows gives an empty list, not an error.
Result<RatePlans> readPlans(Result<Rows> rows, std::string_view failed) {
  if (!rows) return Fail(rows.error(), failed);
  RatePlans out;
  for (const auto& row : *rows) {
    auto p = scanPlan(row);
    if (!p) return Fail(p.error(), "failed to parse rate plan information: ");
    out.push_back(std::move(*p));
  }
  return out;
}

// A plan written back: an unset date goes back as NULL, which reads again as
// the zero time.
std::optional<Time> storedTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

}  // namespace

Result<RatePlans> CurrentRatePlansForTariff(Database& db, const Tariff& t) {
  return readPlans(db.Query(Context{}, kCurrentPlans, t.Portal, t.Tariff),
                   "failed to get list of rate plan for tariff: ");
}

Result<RatePlans> FutureRatePlansForTariff(Database& db, const Tariff& t) {
  return readPlans(db.Query(Context{}, kFuturePlans, t.Portal, t.Tariff),
                   "failed to get list of future rate plan information for tariff: ");
}

Result<RatePlans> HistoricalRatePlansForTariff(Database& db, const Tariff& t) {
  return readPlans(db.Query(Context{}, kHistoricalPlans, t.Portal, t.Tariff),
                   "failed to get list of historical rate plan information for tariff: ");
}

// Matches the start date exactly, not a window; plans sharing that start come in order of their
// end.
Result<RatePlans> GetRatePlansForTariffByStartDate(Database& db, Time start, const Tariff& t) {
  return readPlans(db.Query(Context{}, kPlansByStartDate, t.Portal, t.Tariff, start),
                   "failed to get rate plan information for tariff: ");
}

Result<RatePlans> GetRatePlansForTransaction(const Context& ctx, Database& db, const std::string& moment,
                                             const Tariff& t) {
  auto rows = db.Query(ctx, kPlansForTransaction, t.Portal, t.Tariff, moment, moment);
  if (!rows) return Fail(rows.error(), "failed to get rate plan information for transaction: ");
  RatePlans out;
  for (const auto& row : *rows) {
    Columns c(row);
    // Dates, LastMod, Taxable and the account fields are not selected here and keep the defaults
    // of RatePlan.
    RatePlan p;
    p.Uniq = c.Int();
    p.Service = c.Str();
    p.Tier = c.Str();
    p.Rate = c.Float();
    p.UsageBaseStart = c.Int();
    p.RatePlanDesc = c.NullStr();
    p.Units = c.Str();
    if (c.err()) return Fail(*c.err(), "failed to parse rate plan information: ");
    out.push_back(std::move(p));
  }
  return out;
}

Result<RatePlan> GetRatePlanByID(Database& db, int64_t id) {
  auto row = db.QueryRow(Context{}, kPlanByID, id);
  if (!row) return Fail(row.error(), "query failed: ");
  auto p = scanPlan(*row);
  if (!p) return Fail(p.error(), "query failed: ");
  return p;
}

Result<RatePlan> AllTariffFuelChargeAvg(Database& db, const std::string& portal) {
  auto row = db.QueryRow(Context{}, kFuelChargeAvg, portal);
  if (!row) return Fail(row.error(), "failed to add fuel charge average to tariff: ");
  // AVG over no rows still returns one row, holding NULL, so the absence of plans shows here and
  // not as a missing row.
  if (row->IsNull(0))
    return Fail("failed to add fuel charge average to tariff: no fuel charge in force", ErrorKind::NotFound);
  auto avg = row->StrictFloat(0);
  if (!avg) return Fail(avg.error(), "failed to add fuel charge average to tariff: ");
  // Only Rate is filled in: plans at 2.0 and 4.0 give a RatePlan with Rate 3.0 that stands for no
  // stored row.
  RatePlan p;
  p.Rate = *avg;
  return p;
}

// Writes plan by plan, found by Uniq, and adds up the affected rows. The first failure ends the
// loop and returns the error in place of the count; plans before it have already been sent.
Result<int64_t> UpdateTariffRatePlans(Database& db, const RatePlans& plans) {
  int64_t changed = 0;
  for (const auto& p : plans) {
    auto r = db.Exec(Context{}, kUpdatePlan, p.Service, p.Tier, p.Rate, storedTime(p.StartDate),
                     storedTime(p.EndDate), p.UsageBaseStart, p.RatePlanDesc, p.Units, p.Taxable, p.COA, p.ArCOA,
                     p.Uniq);
    if (!r) return Fail(r.error(), "failed to update tariff rate plan information: ");
    changed += static_cast<int64_t>(r->affected);
  }
  return changed;
}

// Takes a Tx because the row locks last only as long as the transaction; use the plans before it
// ends.
Result<RatePlans> LockCurrentRatePlans(Tx& tx, const Tariff& t) {
  return readPlans(tx.Query(Context{}, kLockCurrentPlans, t.Portal, t.Tariff),
                   "failed to get list of rate plan for tariff: ");
}

Result<RatePlans> LockFutureRatePlans(Tx& tx, const Tariff& t) {
  return readPlans(tx.Query(Context{}, kLockFuturePlans, t.Portal, t.Tariff),
                   "failed to get list of future rate plan information for tariff: ");
}

// The selected uniq is not used; the statement runs for its row lock and to prove the tariff
// exists. A missing row gets its own message, while other errors pass through unwrapped.
Status LockTariff(Tx& tx, const Tariff& t) {
  auto row = tx.QueryRow(Context{}, kLockTariff, t.Portal, t.Tariff);
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) return Fail("no tariff found", ErrorKind::NotFound);
    return std::unexpected(row.error());
  }
  return {};
}

// The database computes the answer by its own clock, and a NULL end date counts as ended. Portal
// and tariff are part of the match, so the id of another tariff's plan gives an error, not false.
Result<bool> RatePlanEnded(Database& db, int64_t id, const Tariff& t) {
  auto row = db.QueryRow(Context{}, kPlanEnded, id, t.Portal, t.Tariff);
  if (!row) return std::unexpected(row.error());
  return row->Int(0) != 0;
}

Status DeleteRatePlan(Database& db, int64_t id) { return RequireMatch(db.Exec(Context{}, kDeletePlan, id)); }

Status AdjustFuelCharges(const Context& ctx, Database& db, const std::string& portal, double adj) {
  return RunQuery(ctx, db, kAdjustFuelCharges, adj, portal);
}

Status SetFuelCharges(const Context& ctx, Database& db, const std::string& portal, double rate) {
  return RunQuery(ctx, db, kSetFuelCharges, rate, portal);
}

// Works on its own copy of the plans and returns it with the new ids filled in, in the order
// given. The portal and tariff come from t for every row.
Result<RatePlans> InsertNewTariffRatePlans(Database& db, RatePlans plans, const Tariff& t) {
  for (auto& p : plans) {
    auto r = db.Exec(Context{}, kInsertPlan, t.Portal, t.Tariff, p.Service, p.Tier, p.Rate, storedTime(p.StartDate),
                     storedTime(p.EndDate), p.UsageBaseStart, p.RatePlanDesc, p.Units, p.Taxable, p.COA, p.ArCOA);
    if (!r) return Fail(r.error(), "failed to add new rate plan information to tariff: ");
    p.Uniq = static_cast<int64_t>(r->lastInsertId);
    // The row's lastmod was set by the database's NOW(); this is the process's clock cut to whole
    // seconds, so the two may differ slightly.
    p.LastMod = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }
  return plans;
}

}  // namespace vorla::database
