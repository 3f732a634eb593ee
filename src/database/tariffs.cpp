/*
 * Reads, writes and removes tariffs, follows the meters and locations that refer to them by name,
 * and turns tariffs and their charges into JSON for replies and for the log. Each listing passes
 * its query result to one shared helper, which scans row by row and either fails or skips on a bad
 * row. Scanning fills only the tariff's own columns; rate plans, charges and the meter count stay
 * at their defaults until a caller sets them. To move a meter, list the links, lock and recheck
 * one inside a transaction, then write the new name.
 */
#include "database/tariffs.h"

#include "common/jsonbody.h"
#include "common/timefmt.h"

namespace vorla::database {

namespace {


// The listings keep only tariffs with a plan in force now.
#define TARIFF_COLUMNS "SELECT " VORLA_TARIFF_COLUMNS("") " FROM tariff "
// Keeps tariffs that have a rate plan covering the database's current time, both ends included.
// The text holds a placeholder of its own, so every query ending in it needs the portal bound once
// more as the last argument. It also carries the ORDER BY, so nothing can be added after it.
#define WITH_CURRENT_PLAN                                                                              \
  "tariff in (SELECT DISTINCT(tariff) FROM rateplan WHERE portal=? AND startdate<=NOW() AND enddate>=NOW()) " \
  "ORDER BY muni, tariff"

constexpr const char* kCurrentTariffs = TARIFF_COLUMNS "WHERE portal=? AND " WITH_CURRENT_PLAN;
constexpr const char* kTariffsByMuni = TARIFF_COLUMNS "WHERE portal=? AND muni LIKE ? AND " WITH_CURRENT_PLAN;
// Five placeholders: portal, the search text twice, the muni pattern, and the portal again for the
// plan test. A tariff with NULL muni passes the muni filter, but can then be found only by its
// name, since NULL LIKE anything is not true.
constexpr const char* kSearchTariffs = TARIFF_COLUMNS
    "WHERE portal=? AND (muni LIKE ? OR tariff LIKE ?) AND (muni LIKE ? OR muni IS NULL) AND " WITH_CURRENT_PLAN;
// No plan test here: a tariff whose plans have all ended, or that has none yet, can still be
// fetched by name.
constexpr const char* kGetTariff = TARIFF_COLUMNS "WHERE portal=? AND tariff=? LIMIT 1";
#undef WITH_CURRENT_PLAN
#undef TARIFF_COLUMNS

constexpr const char* kInsertTariff = "INSERT INTO tariff (portal, tariff, description, muni) VALUES (?, ?, ?, ?)";

// Counts only vendable meters with a real account; a NULL account drops out too, because comparing
// NULL with != is not true. The tariff is bound before the portal, the reverse of the other
// queries here.
constexpr const char* kCountMetersOnTariff =
    "SELECT COUNT(uniq) FROM meters WHERE tariff = ? AND account != 'unassigned' AND account != '' AND "
    "vendable = 1 AND portal = ?";
// Takes every meter on the tariff, vendable or not and with or without an account, so this list
// can be longer than the count above.
constexpr const char* kMeterLinksOnTariff =
    "SELECT uniq, serialnumber, id, account, locid FROM meters WHERE portal = ? AND tariff = ? ORDER BY uniq";
// By primary key, so that only this row is locked.
constexpr const char* kLockMeterOnTariff =
    "SELECT uniq, serialnumber, id, account, locid FROM meters WHERE uniq = ? AND portal = ? AND tariff = ? "
    "FOR UPDATE";
constexpr const char* kSetMeterTariff = "UPDATE meters SET tariff = ?, lastmod = NOW() WHERE uniq = ?";
constexpr const char* kSetLocationTariff = "UPDATE locations SET tariff = ?, lastmod = NOW() WHERE uniq = ?";

// DeleteTariff runs these in array order and binds portal, then tariff, to each one, so a
// statement added here must take the same two placeholders in that order. Charges stored under
// portal "*" are not touched when a tariff of another portal is deleted. Locations and meters are
// kept and pointed at 'unassigned'.
constexpr const char* kDeleteTariff[] = {
    "DELETE FROM rateplan WHERE portal = ? AND tariff = ?",
    "DELETE FROM tariff WHERE portal = ? AND tariff = ?",
    "DELETE FROM tarifffixed WHERE portal = ? AND tariff = ?",
    "DELETE FROM kvafixed WHERE portal = ? AND tariff = ?",
    "UPDATE locations SET tariff = 'unassigned' WHERE portal = ? AND tariff = ?",
    "UPDATE meters SET tariff = 'unassigned' WHERE portal = ? AND tariff = ?",
};

// A tariff row; nullable: description, muni and tariff group read as empty.
Result<Tariff> scanTariff(const Row& row, const std::string& portal, bool nullable, size_t first = 0) {
  Columns c(row, first);
  Tariff t;
  t.Uniq = c.Int();
  t.Tariff = c.Str();
  // With nullable false, a NULL in any of these three columns makes the whole row unreadable; what
  // happens then is the caller's choice.
  t.Desc = nullable ? c.NullStr() : c.Str();
  t.Muni = nullable ? c.NullStr() : c.Str();
  t.TariffGroup = nullable ? c.NullStr() : c.Str();
  if (c.err()) return std::unexpected(*c.err());
  // The portal is not among the columns read, so it has to come from the caller and must be the
  // one the query filtered on.
  t.Portal = portal;
  return t;
}

// How a listing treats a row it cannot read.
enum class BadRow { Fail, Skip };

// Takes the query's result unopened, so callers can pass db.Query straight in and a failed query
// is reported here with the caller's own prefix. BadRow::Skip drops unreadable rows without a
// trace in the result; it never hides a failed query.
Result<Tariffs> listTariffs(Result<Rows> rows, const std::string& portal, std::string_view failed, bool nullable,
                            BadRow bad) {
  if (!rows) return Fail(rows.error(), failed);
  Tariffs out;
  for (const auto& row : *rows) {
    auto t = scanTariff(row, portal, nullable);
    if (!t) {
      if (bad == BadRow::Skip) continue;
      return Fail(t.error(), "failed to parse tariff information: ");
    }
    out.push_back(std::move(*t));
  }
  return out;
}

Result<MeterTariffLink> scanMeterLink(const Row& row) {
  Columns c(row);
  MeterTariffLink m;
  m.Uniq = c.Int();
  m.SerialNumber = c.Str();
  m.ID = c.Str();
  // Account and location may be NULL and then read as empty; a NULL serial number or id is an
  // error.
  m.Account = c.NullStr();
  m.LocID = c.NullStr();
  if (c.err()) return std::unexpected(*c.err());
  return m;
}

}  // namespace

// ---- JSON and log forms ----

nlohmann::ordered_json ToJSON(const RatePlan& p, const date::time_zone* zone) {
  // Empty texts, zero ids and a false taxable are left out. Rate, usage base start and the three
  // times are written whatever their value, so a rate of 0 shows as 0 instead of vanishing.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (p.Uniq != 0) j["id"] = p.Uniq;
  if (!p.Service.empty()) j["service"] = p.Service;
  if (!p.Tier.empty()) j["tier"] = p.Tier;
  j["rate"] = p.Rate;
  j["start_date"] = timefmt::FormatRFC3339(p.StartDate, zone);
  j["end_date"] = timefmt::FormatRFC3339(p.EndDate, zone);
  j["last_mod"] = timefmt::FormatRFC3339(p.LastMod, zone);
  j["usage_base_start"] = p.UsageBaseStart;
  if (!p.RatePlanDesc.empty()) j["rate_plan_desc"] = p.RatePlanDesc;
  if (!p.Units.empty()) j["units"] = p.Units;
  if (p.Taxable) j["taxable"] = true;
  if (p.COA != 0) j["coa"] = p.COA;
  if (p.ArCOA != 0) j["ar_coa"] = p.ArCOA;
  return j;
}

nlohmann::ordered_json ToJSON(const RatePlans& plans, const date::time_zone* zone) {
  // An empty list becomes JSON null, not []. The list of tariffs below does the same, and clients
  // see this difference.
  if (plans.empty()) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& p : plans) a.push_back(ToJSON(p, zone));
  return a;
}

nlohmann::ordered_json ToJSON(const TariffFixed& f) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (f.Uniq != 0) j["id"] = f.Uniq;
  if (!f.Portal.empty()) j["portal"] = f.Portal;
  if (!f.Tariff.empty()) j["tariff"] = f.Tariff;
  if (!f.Desc.empty()) j["desc"] = f.Desc;
  // A zero amount is left out here, unlike a zero rate in a rate plan.
  if (f.Amount != 0) j["amount"] = f.Amount;
  if (!f.Comment.empty()) j["comment"] = f.Comment;
  if (f.Taxable) j["taxable"] = true;
  if (!f.COA.empty()) j["coa"] = f.COA;
  if (!f.ArCOA.empty()) j["ar_coa"] = f.ArCOA;
  return j;
}

nlohmann::ordered_json ToJSON(const KvaLevy& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!l.Desc.empty()) j["desc"] = l.Desc;
  if (l.Amount != 0) j["amount"] = l.Amount;
  if (!l.COA.empty()) j["coa"] = l.COA;
  if (!l.ArCOA.empty()) j["ar_coa"] = l.ArCOA;
  return j;
}

nlohmann::ordered_json ToJSON(const KVAFixed& k, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (k.Uniq != 0) j["id"] = k.Uniq;
  if (!k.Portal.empty()) j["portal"] = k.Portal;
  if (!k.Tariff.empty()) j["tariff"] = k.Tariff;
  if (k.Voltage != 0) j["voltage"] = k.Voltage;
  if (k.Phases != 0) j["phases"] = k.Phases;
  if (k.STSPowerMax != 0) j["sts_power_max"] = k.STSPowerMax;
  if (k.KVADemandRating != 0) j["kva_demand_rating"] = k.KVADemandRating;
  if (k.CurrentPerPhase != 0) j["current_per_phase"] = k.CurrentPerPhase;
  // Every levy is written, an empty one as {}, because position carries meaning: KVAFixedFromJSON
  // puts element i back into Levy[i]. Dropping empty ones would shift the later levies down.
  nlohmann::ordered_json levies = nlohmann::ordered_json::array();
  for (const auto& l : k.Levy) levies.push_back(ToJSON(l));
  j["levy"] = std::move(levies);
  j["last_mod"] = timefmt::FormatRFC3339(k.LastMod, zone);
  return j;
}

nlohmann::ordered_json ToJSON(const Tariff& t, const date::time_zone* zone) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (t.Uniq != 0) j["id"] = t.Uniq;
  if (!t.Portal.empty()) j["portal"] = t.Portal;
  if (!t.Tariff.empty()) j["tariff"] = t.Tariff;
  if (!t.Desc.empty()) j["desc"] = t.Desc;
  if (!t.Muni.empty()) j["muni"] = t.Muni;
  if (!t.TariffGroup.empty()) j["tariff_group"] = t.TariffGroup;
  // The key is present even without plans, when its value is null; "fixed" and "kva_fixed" below
  // are left out altogether when empty.
  j["rate"] = ToJSON(t.Rate, zone);
  if (!t.Fixed.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& f : t.Fixed) a.push_back(ToJSON(f));
    j["fixed"] = std::move(a);
  }
  if (!t.KVAFixed.empty()) {
    nlohmann::ordered_json a = nlohmann::ordered_json::array();
    for (const auto& k : t.KVAFixed) a.push_back(ToJSON(k, zone));
    j["kva_fixed"] = std::move(a);
  }
  j["meter_count"] = t.MeterCount;
  return j;
}

nlohmann::ordered_json ToJSON(const Tariffs& ts, const date::time_zone* zone) {
  if (ts.empty()) return nullptr;
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : ts) a.push_back(ToJSON(t, zone));
  return a;
}

// Log forms write every field they name, empty or zero included, and format times without a zone.
// Their keys differ from the reply's in places, "uniq" for "id" for example, so the two are not
// interchangeable.
nlohmann::ordered_json LogObject(const RatePlan& p) {
  return {
      {"uniq", p.Uniq},
      {"service", p.Service},
      {"tier", p.Tier},
      {"rate", p.Rate},
      {"state date", timefmt::FormatRFC3339(p.StartDate, nullptr)},
      {"end date", timefmt::FormatRFC3339(p.EndDate, nullptr)},
      {"last mod", timefmt::FormatRFC3339(p.LastMod, nullptr)},
      {"usage base start", p.UsageBaseStart},
      {"rate plan desc", p.RatePlanDesc},
      {"units", p.Units},
      {"taxable", p.Taxable},
      {"coa", p.COA},
      {"arrears coa", p.ArCOA},
  };
}

nlohmann::ordered_json LogArray(const RatePlans& plans) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& p : plans) a.push_back(LogObject(p));
  return a;
}

nlohmann::ordered_json LogObject(const TariffFixed& f) {
  return {
      {"uniq", f.Uniq},     {"portal", f.Portal},   {"tariff", f.Tariff},
      {"desc", f.Desc},     {"amount", f.Amount},   {"comment", f.Comment},
      {"taxable", f.Taxable}, {"coa", f.COA},       {"ar_coa", f.ArCOA},
  };
}

nlohmann::ordered_json LogArray(const FixedCharges& fs) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& f : fs) a.push_back(LogObject(f));
  return a;
}

nlohmann::ordered_json LogObject(const KvaLevy& l) {
  return {{"desc", l.Desc}, {"amount", l.Amount}, {"coa", l.COA}, {"ar_coa", l.ArCOA}};
}

nlohmann::ordered_json LogObject(const KVAFixed& k) {
  nlohmann::ordered_json j = {
      {"uniq", k.Uniq},
      {"portal", k.Portal},
      {"tariff", k.Tariff},
      {"voltage", k.Voltage},
      {"phases", k.Phases},
      {"sts_power_max", k.STSPowerMax},
      {"kva_demand_rating", k.KVADemandRating},
      {"current_per_phase", k.CurrentPerPhase},
  };
  // The log has one key per levy, levy_0 to levy_2, where the reply uses an array.
  for (size_t i = 0; i < k.Levy.size(); ++i) j["levy_" + std::to_string(i)] = LogObject(k.Levy[i]);
  j["last_mod"] = timefmt::FormatRFC3339(k.LastMod, nullptr);
  return j;
}

nlohmann::ordered_json LogArray(const KVAFixedCharges& ks) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& k : ks) a.push_back(LogObject(k));
  return a;
}

nlohmann::ordered_json LogObject(const Tariff& t) {
  return {
      {"uniq", t.Uniq},   {"portal", t.Portal},           {"tariff", t.Tariff},
      {"desc", t.Desc},   {"muni", t.Muni},               {"tariff group", t.TariffGroup},
      {"rate", LogArray(t.Rate)}, {"fixed", LogArray(t.Fixed)}, {"meter_count", t.MeterCount},
  };
}

nlohmann::ordered_json LogArray(const Tariffs& ts) {
  nlohmann::ordered_json a = nlohmann::ordered_json::array();
  for (const auto& t : ts) a.push_back(LogObject(t));
  return a;
}

nlohmann::ordered_json LogObject(const MeterTariffLink& m) {
  return {{"uniq", m.Uniq}, {"serial_number", m.SerialNumber}, {"id", m.ID}, {"account", m.Account},
          {"locid", m.LocID}};
}

// ---- request bodies ----

Result<TariffFixed> TariffFixedFromJSON(std::string_view text) {
  auto obj = jsonbody::ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  TariffFixed f;
  // The braces run all the readers, left to right, before the loop looks at the first status. If
  // several fields are wrong, the error returned is that of the earliest in this list, not the
  // earliest in the body.
  for (auto st : {jsonbody::Int(*obj, "id", f.Uniq), jsonbody::Text(*obj, "portal", f.Portal),
                  jsonbody::Text(*obj, "tariff", f.Tariff), jsonbody::Text(*obj, "desc", f.Desc),
                  jsonbody::Float(*obj, "amount", f.Amount), jsonbody::Text(*obj, "comment", f.Comment),
                  jsonbody::Flag(*obj, "taxable", f.Taxable), jsonbody::Text(*obj, "coa", f.COA),
                  jsonbody::Text(*obj, "ar_coa", f.ArCOA)}) {
    if (!st) return std::unexpected(st.error());
  }
  return f;
}

Result<KVAFixed> KVAFixedFromJSON(std::string_view text) {
  auto obj = jsonbody::ParseObject(text);
  if (!obj) return std::unexpected(obj.error());
  KVAFixed k;
  for (auto st : {jsonbody::Int(*obj, "id", k.Uniq), jsonbody::Text(*obj, "portal", k.Portal),
                  jsonbody::Text(*obj, "tariff", k.Tariff), jsonbody::Int(*obj, "voltage", k.Voltage),
                  jsonbody::Int(*obj, "phases", k.Phases), jsonbody::Float(*obj, "sts_power_max", k.STSPowerMax),
                  jsonbody::Float(*obj, "kva_demand_rating", k.KVADemandRating),
                  jsonbody::Float(*obj, "current_per_phase", k.CurrentPerPhase),
                  jsonbody::TimeRFC3339(*obj, "last_mod", k.LastMod)}) {
    if (!st) return std::unexpected(st.error());
  }
  // A missing or null "levy" leaves the levies at their defaults; any other value that is not an
  // array is invalid input.
  if (const auto* levies = jsonbody::Field(*obj, "levy"); levies && !levies->is_null()) {
    if (!levies->is_array())
      return Fail("json: cannot unmarshal " + std::string(levies->type_name()) + " into field \"levy\"",
                  ErrorKind::InvalidInput);
    for (size_t i = 0; i < levies->size(); ++i) {
      const auto& l = (*levies)[i];
      // A null element still uses up its index: [null, {"desc": "x"}] leaves Levy[0] as it was and
      // sets Levy[1].
      if (l.is_null()) continue;
      if (!l.is_object())
        return Fail("json: cannot unmarshal " + std::string(l.type_name()) + " into a levy", ErrorKind::InvalidInput);
      // A levy past the third has no field to go into, but a wrong type in
      // it still makes the body unreadable.
      KvaLevy spare;
      KvaLevy& into = i < k.Levy.size() ? k.Levy[i] : spare;
      for (auto st : {jsonbody::Text(l, "desc", into.Desc), jsonbody::Float(l, "amount", into.Amount),
                      jsonbody::Text(l, "coa", into.COA), jsonbody::Text(l, "ar_coa", into.ArCOA)}) {
        if (!st) return std::unexpected(st.error());
      }
    }
  }
  return k;
}

// ---- tariffs ----

Result<Tariffs> CurrentTariffs(Database& db, const std::string& portal) {
  return listTariffs(db.Query(Context{}, kCurrentTariffs, portal, portal), portal,
                     "failed to get list of current tariffs: ", true, BadRow::Fail);
}

// Matches muni as a substring. An empty muni gives "%%", which matches every tariff whose muni is
// not NULL, and a % or _ in the text acts as a wildcard. Scanning is strict but skips bad rows, so
// a tariff with a NULL description or group is missing here though CurrentTariffs lists it.
Result<Tariffs> TariffsByMuni(Database& db, const std::string& portal, const std::string& muni) {
  return listTariffs(db.Query(Context{}, kTariffsByMuni, portal, "%" + muni + "%", portal), portal,
                     "failed to get list of all tariffs: ", false, BadRow::Skip);
}

// Both patterns go to LIKE as given, so the caller adds any % signs; without them the match is on
// the whole value.
Result<Tariffs> SearchTariffs(Database& db, const std::string& portal, const std::string& muniPattern,
                              const std::string& search) {
  return listTariffs(db.Query(Context{}, kSearchTariffs, portal, search, search, muniPattern, portal), portal,
                     "failed to search for tariff: ", true, BadRow::Fail);
}

// For rows of wider queries, where the tariff's columns begin at index first. Scanning is strict,
// as in GetTariff.
Result<Tariff> ScanTariffFrom(const Row& row, size_t first, const std::string& portal) {
  return scanTariff(row, portal, false, first);
}

Result<Tariff> GetTariff(Database& db, const std::string& portal, const std::string& name) {
  auto row = db.QueryRow(Context{}, kGetTariff, portal, name);
  if (!row) {
    // A missing tariff gets its own text and the NotFound kind, so callers can tell it from a
    // failed read. A row that exists but holds a NULL in a required column is reported as a failed
    // read.
    if (row.error().kind == ErrorKind::NotFound) return Fail("no tariff found", ErrorKind::NotFound);
    return Fail(row.error(), "failed to get tariff information: ");
  }
  auto t = scanTariff(*row, portal, false);
  if (!t) return Fail(t.error(), "failed to get tariff information: ");
  return t;
}

// Writes only portal, name, description and muni. The tariff group, plans and charges held in t
// are not stored by this call.
Status InsertTariff(Database& db, const Tariff& t) {
  auto r = db.Exec(Context{}, kInsertTariff, t.Portal, t.Tariff, t.Desc, t.Muni);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<int64_t> CountMetersOnTariff(Database& db, const Tariff& t) {
  auto row = db.QueryRow(Context{}, kCountMetersOnTariff, t.Tariff, t.Portal);
  if (!row) return Fail(row.error(), "failed to get count of meters on tariff: ");
  auto n = row->StrictInt(0);
  if (!n) return Fail(n.error(), "failed to get count of meters on tariff: ");
  return *n;
}

// One unreadable meter fails the whole list. No row is locked, so a meter may have moved by the
// time it is handled; LockMeterOnTariff is there to check again.
Result<std::vector<MeterTariffLink>> GetMeterLinksOnTariff(Database& db, const Tariff& t) {
  auto rows = db.Query(Context{}, kMeterLinksOnTariff, t.Portal, t.Tariff);
  if (!rows) return std::unexpected(rows.error());
  std::vector<MeterTariffLink> out;
  for (const auto& row : *rows) {
    auto m = scanMeterLink(row);
    if (!m) return std::unexpected(m.error());
    out.push_back(std::move(*m));
  }
  return out;
}

// Needs a transaction because FOR UPDATE holds the row lock only until that transaction ends. The
// query repeats the portal and tariff tests, so a meter moved to another tariff since it was
// listed comes back as an empty optional, which is not an error and tells the caller to leave it
// alone.
Result<std::optional<MeterTariffLink>> LockMeterOnTariff(Tx& tx, int64_t meterUniq, const Tariff& t) {
  auto rows = tx.Query(Context{}, kLockMeterOnTariff, meterUniq, t.Portal, t.Tariff);
  if (!rows) return std::unexpected(rows.error());
  if (rows->empty()) return std::optional<MeterTariffLink>();
  auto m = scanMeterLink(rows->rows.front());
  if (!m) return std::unexpected(m.error());
  return std::optional<MeterTariffLink>(std::move(*m));
}

// Changes the meter row only; its location has its own tariff column, written by
// SetLocationTariff. The row is chosen by uniq with no portal test, so the caller must already
// know that it is the right one.
Status SetMeterTariff(Database& db, int64_t meterUniq, const std::string& tariff) {
  auto r = db.Exec(Context{}, kSetMeterTariff, tariff, meterUniq);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status SetLocationTariff(Database& db, int64_t locationUniq, const std::string& tariff) {
  auto r = db.Exec(Context{}, kSetLocationTariff, tariff, locationUniq);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Stops at the first failing statement and opens no transaction itself. Unless the caller provides
// one, a failure at the third statement leaves the plans and the tariff gone while meters still
// name it. Statements that match no rows are not treated as failures here.
Status DeleteTariff(Database& db, const Tariff& t) {
  for (const char* sql : kDeleteTariff) {
    auto r = db.Exec(Context{}, sql, t.Portal, t.Tariff);
    if (!r) return Fail(r.error(), "failed to remove tariff from system: ");
  }
  return {};
}

}  // namespace vorla::database
