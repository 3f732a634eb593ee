// Tariffs: a named price schedule of a portal (table tariff), its rate plans
// (table rateplan: one rate per service and tier, in force between two
// dates), and its monthly fixed charges (table tarifffixed) and kVA fixed
// charges (table kvafixed). A plan and a charge belong to the tariff of the
// same portal and name; charge rows of portal "*" are shared: they belong to
// the tariff of their name in every portal.
//
// Which plans are current, future or historical follows from their dates and
// the database server's clock (NOW()): current while startdate <= now <=
// enddate, future while startdate > now, historical once enddate < now. A
// tariff is listed while at least one of its plans is current.
//
// None of these functions begins or ends a transaction: a caller that needs
// several statements to hold together passes one.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace date { class time_zone; }

namespace vorla::database {

// One rate of a tariff.
struct RatePlan {
  int64_t Uniq = 0;
  std::string Service;  // "Electricity", "Water", "Energy" or empty
  std::string Tier;     // "1", "B1".., "T1".., "A" (fuel charge), "L", "L2", "L3" (levies)
  double Rate = 0;
  Time StartDate = ZeroTime();  // NULL reads as the zero time, as do the other two
  Time EndDate = ZeroTime();
  Time LastMod = ZeroTime();
  int64_t UsageBaseStart = 0;
  std::string RatePlanDesc;  // NULL reads as ""
  std::string Units;
  bool Taxable = false;
  int64_t COA = 0;
  int64_t ArCOA = 0;
};
using RatePlans = std::vector<RatePlan>;

// One monthly fixed charge. A listed charge carries the portal and name of
// the tariff asked for, also when its row is a shared one.
struct TariffFixed {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Tariff;
  std::string Desc;
  double Amount = 0;
  std::string Comment;  // NULL reads as ""
  bool Taxable = false;
  std::string COA;
  std::string ArCOA;
};
using FixedCharges = std::vector<TariffFixed>;

// One levy of a kVA fixed charge.
struct KvaLevy {
  std::string Desc;
  double Amount = 0;
  std::string COA;
  std::string ArCOA;
};

// One kVA fixed charge: a supply and exactly three levies. Every column but
// uniq may be NULL and reads as 0, "" or the zero time.
struct KVAFixed {
  int64_t Uniq = 0;
  std::string Portal;
  std::string Tariff;
  int64_t Voltage = 0;
  int16_t Phases = 0;
  double STSPowerMax = 0;
  double KVADemandRating = 0;
  double CurrentPerPhase = 0;
  std::array<KvaLevy, 3> Levy;
  Time LastMod = ZeroTime();
};
using KVAFixedCharges = std::vector<KVAFixed>;

// A tariff with what callers gather for it. The readers fill the column
// fields only; Rate, Fixed, KVAFixed and MeterCount are the caller's.
struct Tariff {
  int64_t Uniq = 0;
  std::string Portal;  // the portal asked for
  std::string Tariff;  // the name
  std::string Desc;    // column description
  std::string Muni;
  std::string TariffGroup;  // read, never written by the service
  RatePlans Rate;
  FixedCharges Fixed;
  KVAFixedCharges KVAFixed;
  int64_t MeterCount = 0;
};
using Tariffs = std::vector<Tariff>;

// JSON forms. Rate plan: id, service, tier, rate_plan_desc, units, taxable,
// coa and ar_coa left out when empty; rate, the three dates (RFC 3339 in
// zone, nullptr: UTC; the zero time as 0001-01-01T00:00:00Z) and
// usage_base_start always. Tariff: id, portal, tariff, desc, muni,
// tariff_group, fixed and kva_fixed left out when empty; rate always (null
// without plans); meter_count always. Fixed charge: every key left out when
// empty. kVA fixed charge: levy (three objects) and last_mod always, every
// other key left out when empty.
nlohmann::ordered_json ToJSON(const RatePlan& p, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const RatePlans& plans, const date::time_zone* zone);  // null when empty
nlohmann::ordered_json ToJSON(const Tariff& t, const date::time_zone* zone);
nlohmann::ordered_json ToJSON(const Tariffs& ts, const date::time_zone* zone);  // null when empty
nlohmann::ordered_json ToJSON(const TariffFixed& f);
nlohmann::ordered_json ToJSON(const KvaLevy& l);
nlohmann::ordered_json ToJSON(const KVAFixed& k, const date::time_zone* zone);

// Log forms. A tariff's kVA charges are not logged.
nlohmann::ordered_json LogObject(const RatePlan& p);
nlohmann::ordered_json LogArray(const RatePlans& plans);
nlohmann::ordered_json LogObject(const Tariff& t);
nlohmann::ordered_json LogArray(const Tariffs& ts);
nlohmann::ordered_json LogObject(const TariffFixed& f);
nlohmann::ordered_json LogArray(const FixedCharges& fs);
nlohmann::ordered_json LogObject(const KvaLevy& l);
nlohmann::ordered_json LogObject(const KVAFixed& k);
nlohmann::ordered_json LogArray(const KVAFixedCharges& ks);

// Request bodies: one JSON value, the first of the text (what follows it is
// not read); an object or null. Unknown keys are ignored, a key matches its
// field exactly or else without regard to ASCII case, a null leaves the field
// empty; a value of the wrong type, an integer with a fraction or beyond its
// field's range, or a last_mod that is not an RFC 3339 time fails the whole
// body (kind InvalidInput). A levy array fills levies 1 to 3 in order;
// objects after the third are ignored.
Result<TariffFixed> TariffFixedFromJSON(std::string_view body);
Result<KVAFixed> KVAFixedFromJSON(std::string_view body);

// ---- rate plans (rateplans.cpp) ----
// Where a tariff is passed, only its Portal and Tariff (the name) are read.
// The first row that cannot be read fails the whole read with "failed to
// parse rate plan information: ...".

// The plans in force now. Failure: "failed to get list of rate plan for tariff: ...".
Result<RatePlans> CurrentRatePlansForTariff(Database& db, const Tariff& t);
// The plans that start after now, earliest start first. Failure: "failed to
// get list of future rate plan information for tariff: ...".
Result<RatePlans> FutureRatePlansForTariff(Database& db, const Tariff& t);
// The plans that ended before now, earliest end first. Failure: "failed to
// get list of historical rate plan information for tariff: ...".
Result<RatePlans> HistoricalRatePlansForTariff(Database& db, const Tariff& t);
// The plans that start exactly at start, earliest end first. Failure:
// "failed to get rate plan information for tariff: ...".
Result<RatePlans> GetRatePlansForTariffByStartDate(Database& db, Time start, const Tariff& t);
// The plans in force at moment ("YYYY-MM-DD HH:MM:SS" in the database's
// zone), with Uniq, Service, Tier, Rate, UsageBaseStart, RatePlanDesc and
// Units filled. Failure: "failed to get rate plan information for
// transaction: ...".
Result<RatePlans> GetRatePlansForTransaction(const Context& ctx, Database& db, const std::string& moment,
                                             const Tariff& t);
// The plan with that id, whatever its portal and tariff: a caller acting for
// a user checks that the plan belongs to the tariff it named. Failure (no row
// included): "query failed: ...".
Result<RatePlan> GetRatePlanByID(Database& db, int64_t id);
// The average rate of the portal's fuel-charge plans (tier "A") strictly in
// force now, as the Rate of an otherwise empty plan. No such plan: "failed to
// add fuel charge average to tariff: ..." (kind NotFound).
Result<RatePlan> AllTariffFuelChargeAvg(Database& db, const std::string& portal);
// Rewrites each plan's row by its Uniq (lastmod NOW()) and returns the rows
// changed. Failure: "failed to update tariff rate plan information: ...".
Result<int64_t> UpdateTariffRatePlans(Database& db, const RatePlans& plans);
// Inserts the plans for the tariff and returns them with their new Uniq and
// LastMod (the service's clock). Failure: "failed to add new rate plan
// information to tariff: ...".
Result<RatePlans> InsertNewTariffRatePlans(Database& db, RatePlans plans, const Tariff& t);

// Locking reads for a change of a tariff's plans, inside the caller's
// transaction: the plans are read as last committed and stay locked until
// the transaction ends. Same windows, orders and errors as the readers above.
Result<RatePlans> LockCurrentRatePlans(Tx& tx, const Tariff& t);
Result<RatePlans> LockFutureRatePlans(Tx& tx, const Tariff& t);
// Locks the tariff's row until the caller's transaction ends, so changes of
// one tariff's plans run one after another. No row: "no tariff found" (kind
// NotFound); the database's error is returned unwrapped.
Status LockTariff(Tx& tx, const Tariff& t);
// Whether the plan of that id, of the tariff's portal and name, has ended
// (enddate before the database's now; a NULL end date counts as ended). No
// such plan of that tariff: kNoRows (kind NotFound); the database's error is
// returned unwrapped.
Result<bool> RatePlanEnded(Database& db, int64_t id, const Tariff& t);
// Deletes the plan of that id. No row deleted: kNoRows (kind NotFound); the
// database's error is returned unwrapped.
Status DeleteRatePlan(Database& db, int64_t id);
// The portal's fuel-charge plans (tier "A") strictly in force now, the ones
// AllTariffFuelChargeAvg averages, over all its tariffs: AdjustFuelCharges
// adds adj to each rate, SetFuelCharges sets each rate to rate. Failure:
// "failed to run query: ...".
Status AdjustFuelCharges(const Context& ctx, Database& db, const std::string& portal, double adj);
Status SetFuelCharges(const Context& ctx, Database& db, const std::string& portal, double rate);

// ---- tariffs (tariffs.cpp) ----
// The three listings give only tariffs with a current plan, ordered by muni,
// then name; every record's Portal is the portal asked for.

// Failure: "failed to get list of current tariffs: ...".
Result<Tariffs> CurrentTariffs(Database& db, const std::string& portal);
// Those whose muni contains muni (its wildcards act); a row with a NULL
// description, muni or tariff group is left out. Failure: "failed to get
// list of all tariffs: ...".
Result<Tariffs> TariffsByMuni(Database& db, const std::string& portal, const std::string& muni);
// Those whose muni or name matches the LIKE pattern search, and whose muni
// matches the LIKE pattern muniPattern or is NULL. Failure: "failed to search
// for tariff: ...".
Result<Tariffs> SearchTariffs(Database& db, const std::string& portal, const std::string& muniPattern,
                              const std::string& search);
// The columns of a tariff row, each prefixed with a ("" or "t."), in the
// order ScanTariffFrom maps them.
#define VORLA_TARIFF_COLUMNS(a) a "uniq, " a "tariff, " a "description, " a "muni, " a "tariffgroup"
// ScanTariffFrom maps the tariff columns from column first of row on, as
// GetTariff reads them (every one required), for a tariff of portal.
Result<Tariff> ScanTariffFrom(const Row& row, size_t first, const std::string& portal);
// One tariff by its name, compared as a whole text (no wildcards), with or
// without a current plan. No row: "no tariff found" (kind NotFound); a NULL
// in a read column or any other failure: "failed to get tariff information: ...".
Result<Tariff> GetTariff(Database& db, const std::string& portal, const std::string& name);

// The meters of the tariff that are linked to an account and vendable.
// Failure: "failed to get count of meters on tariff: ...".
Result<int64_t> CountMetersOnTariff(Database& db, const Tariff& t);

// The tariff link of one meter, as a move between tariffs reads it.
struct MeterTariffLink {
  int64_t Uniq = 0;
  std::string SerialNumber;
  std::string ID;
  std::string Account;
  std::string LocID;
};
nlohmann::ordered_json LogObject(const MeterTariffLink& m);
// Every meter of the tariff's portal on the tariff, whatever its account or
// vendable state, in the order of their uniq. The database's error is
// returned unwrapped.
Result<std::vector<MeterTariffLink>> GetMeterLinksOnTariff(Database& db, const Tariff& t);
// Reads and locks, until the caller's transaction ends, the meter whose uniq
// is given while it is still on the tariff (portal and name of t); nullopt
// when it is not (any more). Only that row is locked. The database's error
// is returned unwrapped.
Result<std::optional<MeterTariffLink>> LockMeterOnTariff(Tx& tx, int64_t meterUniq, const Tariff& t);
// Sets the tariff of one meter (and its lastmod); no other column changes.
Status SetMeterTariff(Database& db, int64_t meterUniq, const std::string& tariff);
// Sets the tariff of one location (and its lastmod); no other column changes.
Status SetLocationTariff(Database& db, int64_t locationUniq, const std::string& tariff);

// InsertTariff adds the tariff row (portal, name, description, muni; the
// other columns take their defaults). A second tariff of one portal and name
// is refused by the table's unique key: the error then has dbCode 1062.
Status InsertTariff(Database& db, const Tariff& t);
inline constexpr int kDuplicateKey = 1062;

// DeleteTariff removes the tariff's plans, row, fixed and kVA charges of its
// own portal (shared rows stay) and sets the tariff of the portal's locations
// and meters that name it to "unassigned". Failure: "failed to remove tariff
// from system: ..."; earlier statements are not undone here.
Status DeleteTariff(Database& db, const Tariff& t);

// ---- fixed and kVA fixed charges (tariffcharges.cpp) ----

// True when a tarifffixed row of the tariff's name exists in any portal;
// false on any failure. A gate before GetFixedChargeForTariff only.
bool HasFixedCharge(Database& db, const Tariff& t);
// The tariff's fixed charges, own and shared, in the order of their uniq.
// Failure: "failed to get fixed charge info for tariff: ...", or "failed to
// parse tariff fixed charge information: ..." for a row that cannot be read.
Result<FixedCharges> GetFixedChargeForTariff(Database& db, const Tariff& t);
// The portal a fixed charge row is stored under ("*" for a shared row).
// The database's error is returned unwrapped (no row: kind NotFound).
Result<std::string> FixedChargePortal(Database& db, int64_t uniq);
// Inserts each charge; the first failure is returned unwrapped.
Status InsertFixedChargeForTariff(Database& db, const FixedCharges& fs);
// Writes description, amount, comment and taxable of the row whose uniq is
// f.Uniq. The database's error is returned unwrapped.
Status UpdateFixedChargeForTariff(Database& db, const TariffFixed& f);

// The tariff's kVA fixed charges, own and shared, in the database's order.
// Failure: "failed to get KVA Fixed charge information for tariff: ...", or
// "failed to parse KVA Fixed charge information: ...".
Result<KVAFixedCharges> GetKVAFixedForTariff(Database& db, const Tariff& t);
// The portal a kVA fixed charge row is stored under.
Result<std::string> KVAFixedPortal(Database& db, int64_t uniq);
// Inserts each charge with its LastMod; the first failure is returned unwrapped.
Status InsertKvaFixedCharge(Database& db, const KVAFixedCharges& ks);
// Writes the supply values, the levies' descriptions and amounts and lastmod
// = NOW() of the row whose uniq is k.Uniq; never portal, tariff or the levy
// codes. The database's error is returned unwrapped.
Status UpdateKvaFixedCharge(Database& db, const KVAFixed& k);

}  // namespace vorla::database
