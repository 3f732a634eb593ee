// Monthly fixed charges (tarifffixed) and kVA fixed charges (kvafixed) of a
// tariff; rows of portal "*" are listed with the tariff of their name in
// every portal.
#include "database/tariffs.h"

namespace vorla::database {

namespace {


// Matches on the tariff name alone, whatever portal the row belongs to; LIMIT 1 is enough because
// HasFixedCharge only asks whether a row exists.
constexpr const char* kHasFixedCharge = "SELECT uniq FROM tarifffixed WHERE tariff = ? LIMIT 1";
// The column order is the order in which GetFixedChargeForTariff steps through its cursor, so a
// column added or moved here has to change there too.
constexpr const char* kFixedCharges =
    "SELECT uniq, description, amount, comment, taxable, coa, arcoa FROM tarifffixed "
    "WHERE (portal = ? OR portal = '*') AND tariff = ? ORDER BY uniq";
constexpr const char* kFixedChargePortal = "SELECT portal FROM tarifffixed WHERE uniq = ?";
constexpr const char* kInsertFixedCharge =
    "INSERT INTO tarifffixed (portal, tariff, description, amount, comment, taxable, coa, arcoa) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kUpdateFixedCharge =
    "UPDATE tarifffixed SET description = ?, amount = ?, comment = ?, taxable = ? WHERE uniq = ?";

constexpr const char* kKVAFixed =
    "SELECT uniq, voltage, phases, stspowermax, kvademandrating, currentperphase, l1desc, l1amount, l1coa, "
    "l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, l3amount, l3coa, l3arcoa, lastmod FROM kvafixed "
    "WHERE (portal = ? OR portal = '*') AND tariff = ?";
constexpr const char* kKVAFixedPortal = "SELECT portal FROM kvafixed WHERE uniq = ?";
// Matched by position with the arguments in InsertKvaFixedCharge: 2 for portal and tariff, 5
// ratings, 3 levies of 4 values each and lastmod, 20 in all.
constexpr const char* kInsertKVAFixed =
    "INSERT INTO kvafixed (portal, tariff, voltage, phases, stspowermax, kvademandrating, currentperphase, "
    "l1desc, l1amount, l1coa, l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, l3amount, l3coa, l3arcoa, "
    "lastmod) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
// Portal, tariff and the coa and arcoa columns stay as stored. Here lastmod comes from the
// database clock, while the insert stores the LastMod it is given.
constexpr const char* kUpdateKVAFixed =
    "UPDATE kvafixed SET voltage = ?, phases = ?, stspowermax = ?, kvademandrating = ?, currentperphase = ?, "
    "l1desc = ?, l1amount = ?, l2desc = ?, l2amount = ?, l3desc = ?, l3amount = ?, lastmod = NOW() WHERE uniq = ?";

// Shared by both portal lookups: sql takes one uniq and selects one column. A NULL portal is an
// error, and a failed query is passed on without a prefix.
Result<std::string> portalOf(Database& db, const char* sql, int64_t uniq) {
  auto row = db.QueryRow(Context{}, sql, uniq);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

}  // namespace

// No row and a failed query both answer false, so a caller cannot tell them apart.
bool HasFixedCharge(Database& db, const Tariff& t) {
  auto row = db.QueryRow(Context{}, kHasFixedCharge, t.Tariff);
  return row && row->Int(0) > 0;
}

Result<FixedCharges> GetFixedChargeForTariff(Database& db, const Tariff& t) {
  auto rows = db.Query(Context{}, kFixedCharges, t.Portal, t.Tariff);
  if (!rows) return Fail(rows.error(), "failed to get fixed charge info for tariff: ");
  FixedCharges out;
  for (const auto& row : *rows) {
    Columns c(row);
    TariffFixed f;
    f.Uniq = c.Int();
    f.Desc = c.Str();
    f.Amount = c.Float();
    f.Comment = c.NullStr();
    f.Taxable = c.Flag();
    f.COA = c.Str();
    f.ArCOA = c.Str();
    // One check after the last column is enough: a failed read yields a fallback, the cursor moves
    // on, and the first error is kept. One unreadable row fails the whole list.
    if (c.err()) return Fail(*c.err(), "failed to parse tariff fixed charge information: ");
    // This is the portal of the tariff asked about, not the row's own: a shared row stored under
    // "*" comes back carrying t.Portal. FixedChargePortal gives the stored value.
    f.Portal = t.Portal;
    f.Tariff = t.Tariff;
    out.push_back(std::move(f));
  }
  return out;
}

Result<std::string> FixedChargePortal(Database& db, int64_t uniq) { return portalOf(db, kFixedChargePortal, uniq); }

// Stops at the first failure and opens no transaction itself, so all-or-nothing is up to the
// caller. An empty list succeeds without a query.
Status InsertFixedChargeForTariff(Database& db, const FixedCharges& fs) {
  for (const auto& f : fs) {
    auto r = db.Exec(Context{}, kInsertFixedCharge, f.Portal, f.Tariff, f.Desc, f.Amount, f.Comment, f.Taxable, f.COA,
                     f.ArCOA);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

Status UpdateFixedChargeForTariff(Database& db, const TariffFixed& f) {
  auto r = db.Exec(Context{}, kUpdateFixedCharge, f.Desc, f.Amount, f.Comment, f.Taxable, f.Uniq);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<KVAFixedCharges> GetKVAFixedForTariff(Database& db, const Tariff& t) {
  auto rows = db.Query(Context{}, kKVAFixed, t.Portal, t.Tariff);
  if (!rows) return Fail(rows.error(), "failed to get KVA Fixed charge information for tariff: ");
  KVAFixedCharges out;
  for (const auto& row : *rows) {
    Columns c(row);
    KVAFixed k;
    k.Uniq = c.Int();
    k.Voltage = c.NullInt();
    k.Phases = static_cast<int16_t>(c.NullInt());
    k.STSPowerMax = c.NullFloat();
    k.KVADemandRating = c.NullFloat();
    k.CurrentPerPhase = c.NullFloat();
    // The reads must follow the select's order. Counting columns from 0, Levy[0] takes 6 to 9,
    // Levy[1] 10 to 13 and Levy[2] 14 to 17, which leaves 18 for lastmod.
    for (auto& l : k.Levy) {
      l.Desc = c.NullStr();
      l.Amount = c.NullFloat();
      l.COA = c.NullStr();
      l.ArCOA = c.NullStr();
    }
    k.LastMod = c.NullTime();
    if (c.err()) return Fail(*c.err(), "failed to parse KVA Fixed charge information: ");
    k.Portal = t.Portal;
    k.Tariff = t.Tariff;
    out.push_back(std::move(k));
  }
  return out;
}

Result<std::string> KVAFixedPortal(Database& db, int64_t uniq) { return portalOf(db, kKVAFixedPortal, uniq); }

Status InsertKvaFixedCharge(Database& db, const KVAFixedCharges& ks) {
  for (const auto& k : ks) {
    const auto& l = k.Levy;
    auto r = db.Exec(Context{}, kInsertKVAFixed, k.Portal, k.Tariff, k.Voltage, k.Phases, k.STSPowerMax,
                     k.KVADemandRating, k.CurrentPerPhase, l[0].Desc, l[0].Amount, l[0].COA, l[0].ArCOA, l[1].Desc,
                     l[1].Amount, l[1].COA, l[1].ArCOA, l[2].Desc, l[2].Amount, l[2].COA, l[2].ArCOA, k.LastMod);
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

// The row is found by Uniq alone, and the number of rows changed is not looked at. The levies' COA
// and ArCOA in k are ignored.
Status UpdateKvaFixedCharge(Database& db, const KVAFixed& k) {
  const auto& l = k.Levy;
  auto r = db.Exec(Context{}, kUpdateKVAFixed, k.Voltage, k.Phases, k.STSPowerMax, k.KVADemandRating,
                   k.CurrentPerPhase, l[0].Desc, l[0].Amount, l[1].Desc, l[1].Amount, l[2].Desc, l[2].Amount, k.Uniq);
  if (!r) return std::unexpected(r.error());
  return {};
}

}  // namespace vorla::database
