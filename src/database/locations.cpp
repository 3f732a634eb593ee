/*
 * Reads, locks and rewrites rows of locations, and locks rows of meters. Both reads go through
 * readLocation, which answers the unassigned ID without the database and otherwise hands the row
 * to scanLocation. For a link change the location is locked first and the meters after it, in the
 * same transaction, before UpdateLocation rewrites the record. The statements run under a fresh
 * Context, so a cancelled request does not stop them.
 */
#include "database/locations.h"

#include <algorithm>
#include <optional>

#include "common/timefmt.h"

namespace vorla::database {

namespace {

// One column list for both SELECTs, so that they cannot drift apart. scanLocation reads the 55
// columns by position: a column added, removed or moved here needs the same change there, or later
// values land in the wrong fields.
#define LOCATION_COLUMNS                                                                                        \
  "uniq, portal, locid, serialnumber, account, locname, locaddress1, locaddress2, loccity, locstate, loczip, " \
  "loclat, loclong, locx, locy, substation, transformer, module, socket, route, correlative, svcbldgtype, "    \
  "svcaddress1, svcaddress2, svclat, svclong, svcx, svcy, landlordid, meterinstalled, securityseal, "          \
  "lastcontract, comments, buildingconstruction, created, lastmod, voltage, kva, tariff, subtariff, type, "    \
  "formfactor, wiring, currentperphase, feeder, unit, displayid, controlgroup1, controlgroup2, controlgroup3, " \
  "expectedusage, book, cycle, locservicecenter, locdistrict"

constexpr const char* kSelectLocation =
    "SELECT " LOCATION_COLUMNS " FROM locations WHERE portal = ? AND locid = ? LIMIT 1";
// The same read, but it waits for a transaction that holds the row and then keeps the row locked.
constexpr const char* kSelectLocationForUpdate =
    "SELECT " LOCATION_COLUMNS " FROM locations WHERE portal = ? AND locid = ? LIMIT 1 FOR UPDATE";
#undef LOCATION_COLUMNS

// Takes 51 arguments: 50 column values and uniq last. They are matched by position with the list
// in UpdateLocation, so both change together. lastmod has no placeholder, as the server fills it
// in.
constexpr const char* kUpdateLocation =
    "UPDATE locations SET serialnumber = ?, account = ?, locname = ?, locaddress1 = ?, locaddress2 = ?, "
    "loccity = ?, locstate = ?, loczip = ?, loclat = ?, loclong = ?, locx = ?, locy = ?, substation = ?, "
    "transformer = ?, module = ?, socket = ?, route = ?, correlative = ?, svcbldgtype = ?, svcaddress1 = ?, "
    "svcaddress2 = ?, svclat = ?, svclong = ?, svcx = ?, svcy = ?, landlordid = ?, meterinstalled = ?, "
    "securityseal = ?, lastcontract = ?, comments = ?, buildingconstruction = ?, lastmod = NOW(), voltage = ?, "
    "kva = ?, tariff = ?, subtariff = ?, type = ?, formfactor = ?, wiring = ?, currentperphase = ?, feeder = ?, "
    "unit = ?, displayid = ?, controlgroup1 = ?, controlgroup2 = ?, controlgroup3 = ?, expectedusage = ?, "
    "book = ?, cycle = ?, locservicecenter = ?, locdistrict = ? WHERE uniq = ?";

constexpr const char* kLockMeter = "SELECT uniq FROM meters WHERE serialnumber = ? FOR UPDATE";

// Each call on c takes the next column, so these lines must stay in the order of LOCATION_COLUMNS.
// The Null readers are for columns that may hold NULL; the plain ones make a NULL an error.
Result<Location> scanLocation(const Row& row) {
  Columns c(row);
  Location l;
  l.Uniq = c.Int();
  l.Portal = c.Str();
  l.LocID = c.Str();
  l.SerialNumber = c.NullStr();
  l.Account = c.Str();
  l.LocName = c.Str();
  l.LocAddress1 = c.NullStr();
  l.LocAddress2 = c.NullStr();
  l.LocCity = c.NullStr();
  l.LocState = c.NullStr();
  l.LocZip = c.NullStr();
  l.LocLat = c.NullStr();
  l.LocLong = c.NullStr();
  l.LocX = c.NullStr();
  l.LocY = c.NullStr();
  l.Substation = c.NullStr();
  l.Transformer = c.NullStr();
  l.Module = c.NullStr();
  l.Socket = c.NullInt();
  l.Route = c.NullStr();
  l.Correlative = c.NullStr();
  l.SvcBldgType = c.NullStr();
  l.SvcAddress1 = c.NullStr();
  l.SvcAddress2 = c.NullStr();
  l.SvcLat = c.NullStr();
  l.SvcLong = c.NullStr();
  l.SvcX = c.NullStr();
  l.SvcY = c.NullStr();
  l.LandlordID = c.NullInt();
  l.MeterInstalled = c.NullTime();
  l.SecuritySeal = c.NullStr();
  l.LastContract = c.NullStr();
  l.Comments = c.NullStr();
  l.BuildingConstruction = c.NullStr();
  l.Created = c.NullTime();
  l.LastMod = c.NullTime();
  l.Voltage = c.NullStr();
  l.KVA = c.NullFloat();
  l.Tariff = c.NullStr();
  l.Subtariff = c.NullStr();
  l.Type = c.NullStr();
  l.FormFactor = c.NullStr();
  l.Wiring = c.NullStr();
  l.CurrentPerPhase = c.NullInt();
  l.Feeder = c.NullStr();
  l.Unit = c.NullStr();
  l.DisplayID = c.NullStr();
  l.ControlGroup1 = c.NullStr();
  l.ControlGroup2 = c.NullStr();
  l.ControlGroup3 = c.NullStr();
  l.ExpectedUsage = c.NullFloat();
  l.Book = c.Str();
  l.Cycle = c.Str();
  l.LocServiceCenter = c.Str();
  l.LocDistrict = c.Str();
  // Checked once after the last column, so a record with a failed column is never returned.
  if (c.err()) return std::unexpected(*c.err());
  return l;
}

// sql must be one of the two SELECTs above, since scanLocation depends on their column order.
Result<Location> readLocation(Database& db, const char* sql, const std::string& portal, const std::string& locid) {
  // Answered before any query, so the locking read takes no lock for this ID.
  if (locid == kUnassigned) return PlaceholderLocation(portal);
  // Runs to the end even when the request that asked is cancelled.
  auto row = db.QueryRow(Context{}, sql, portal, locid);
  if (!row) return Fail(row.error(), "failed to lookup location information: ");
  auto l = scanLocation(*row);
  if (!l) return Fail(l.error(), "failed to lookup location information: ");
  return l;
}

// Keeps "not installed" as NULL in the table; the zero time would otherwise be bound as a zero
// date.
std::optional<Time> storedTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

}  // namespace

// A subset of the record: fields such as Uniq, Route, LocX and Comments are left out, so this form
// cannot be turned back into a full Location for UpdateLocation.
nlohmann::ordered_json ToJSON(const Location& l, const date::time_zone* zone) {
  return {
      {"portal", l.Portal},
      {"loc_id", l.LocID},
      {"serial_number", l.SerialNumber},
      {"account", l.Account},
      {"loc_name", l.LocName},
      {"loc_address_1", l.LocAddress1},
      {"loc_address_2", l.LocAddress2},
      {"loc_city", l.LocCity},
      {"loc_state", l.LocState},
      {"loc_zip", l.LocZip},
      {"loc_lat", l.LocLat},
      {"loc_long", l.LocLong},
      {"substation", l.Substation},
      {"transformer", l.Transformer},
      {"module", l.Module},
      {"socket", l.Socket},
      {"meter_installed", timefmt::FormatRFC3339(l.MeterInstalled, zone)},
      {"created", timefmt::FormatRFC3339(l.Created, zone)},
      {"last_mod", timefmt::FormatRFC3339(l.LastMod, zone)},
      {"voltage", l.Voltage},
      {"kva", l.KVA},
      {"tariff", l.Tariff},
      {"subtariff", l.Subtariff},
      {"type", l.Type},
      {"form_factor", l.FormFactor},
      {"wiring", l.Wiring},
      {"current_per_phase", l.CurrentPerPhase},
      {"feeder", l.Feeder},
      {"unit", l.Unit},
  };
}

nlohmann::ordered_json LogObject(const Location& l) {
  return {{"portal", l.Portal}, {"locid", l.LocID}, {"serial_number", l.SerialNumber}, {"account", l.Account}};
}

Location PlaceholderLocation(const std::string& portal) {
  Location l;
  l.Portal = portal;
  l.LocID = std::string(kUnassigned);
  l.Account = std::string(kUnassigned);
  l.SerialNumber = std::string(kUnassigned);
  return l;
}

Result<Location> GetLocationByID(Database& db, const std::string& portal, const std::string& locid) {
  return readLocation(db, kSelectLocation, portal, locid);
}

// Takes a Tx rather than any Database because under autocommit the row lock would end with the
// SELECT itself.
Result<Location> GetLocationByIDForUpdate(Tx& tx, const std::string& portal, const std::string& locid) {
  return readLocation(tx, kSelectLocationForUpdate, portal, locid);
}

// Writes the whole record, not just what changed. A record read without the lock can therefore put
// back old values over another transaction's change; read it with GetLocationByIDForUpdate in the
// same transaction when others may write the row.
Status UpdateLocation(Database& db, const Location& l) {
  auto r = db.Exec(Context{}, kUpdateLocation, l.SerialNumber, l.Account, l.LocName, l.LocAddress1, l.LocAddress2,
                   l.LocCity, l.LocState, l.LocZip, l.LocLat, l.LocLong, l.LocX, l.LocY, l.Substation,
                   l.Transformer, l.Module, l.Socket, l.Route, l.Correlative, l.SvcBldgType, l.SvcAddress1,
                   l.SvcAddress2, l.SvcLat, l.SvcLong, l.SvcX, l.SvcY, l.LandlordID, storedTime(l.MeterInstalled),
                   l.SecuritySeal, l.LastContract, l.Comments, l.BuildingConstruction, l.Voltage, l.KVA, l.Tariff,
                   l.Subtariff, l.Type, l.FormFactor, l.Wiring, l.CurrentPerPhase, l.Feeder, l.Unit, l.DisplayID,
                   l.ControlGroup1, l.ControlGroup2, l.ControlGroup3, l.ExpectedUsage, l.Book, l.Cycle,
                   l.LocServiceCenter, l.LocDistrict, l.Uniq);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status LockMeters(Tx& tx, std::vector<std::string> serials) {
  // A fixed order keeps two transactions that share meters from each holding one the other waits
  // for. Sorting also brings duplicates together, which std::unique needs: B2, A1, B2 becomes A1,
  // B2. The vector is taken by value, so the caller's order is untouched.
  std::sort(serials.begin(), serials.end());
  serials.erase(std::unique(serials.begin(), serials.end()), serials.end());
  for (const auto& s : serials) {
    if (s.empty() || s == kUnassigned) continue;
    // The rows returned are not needed; running the query is what takes the lock.
    auto r = tx.Query(Context{}, kLockMeter, s);
    // Meters locked before the failure stay locked until the caller ends the transaction.
    if (!r) return std::unexpected(r.error());
  }
  return {};
}

}  // namespace vorla::database
