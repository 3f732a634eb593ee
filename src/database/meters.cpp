/*
 * Reads, adds and changes rows of the meters table and turns loaded meters into JSON. The queries
 * for a whole meter share one column list and are decoded by scanMeter, whose read order has to
 * match that list; narrower lookups take their few columns by position. No state is kept between
 * calls, and failures come back as values. Functions without a Context parameter run under a fresh
 * one, so they are not tied to the caller's request. kUnassigned stands for a missing link:
 * InsertMeter stores it, GetAccountLocIDFromMeter fills it in, and GetMeter answers it without a
 * query.
 */
#include "database/meters.h"

#include <chrono>

#include "common/timefmt.h"
#include "database/keylist.h"
#include "database/lookups.h"
#include "database/trinity.h"

namespace vorla::database {

namespace {

// The meter columns (meters.h).
#define METER_COLUMNS VORLA_METER_COLUMNS("")

// A row can match by serial number or by id; the id <> '' test keeps an empty device ID from
// matching the meters that have no id. The ORDER BY makes the serial number win: for serial S1 and
// device D9, the row with serial S1 sorts as 1 and a different row with id D9 as 0, so LIMIT 1
// keeps the S1 row.
constexpr const char* kSelectMeterBySerialOrID =
    "SELECT " METER_COLUMNS " FROM meters WHERE serialnumber = ? OR (id = ? AND id <> '') "
    "ORDER BY serialnumber = ? DESC LIMIT 1";
constexpr const char* kSelectCustomerMeter =
    "SELECT " METER_COLUMNS " FROM meters WHERE portal = ? AND account = ? AND serialnumber = ? LIMIT 1";
// With several meters on the account the database decides which one comes back, as there is no
// ORDER BY.
constexpr const char* kSelectMeterOfCustomer =
    "SELECT " METER_COLUMNS " FROM meters WHERE portal = ? AND account = ? LIMIT 1";
constexpr const char* kSelectMetersOfPortal =
    "SELECT " METER_COLUMNS " FROM meters WHERE portal = ? ORDER BY uniq";
constexpr const char* kSelectMetersOfPortalInState =
    "SELECT " METER_COLUMNS " FROM meters WHERE portal = ? AND meterstate = ? ORDER BY uniq";
// GetAccountLocIDFromMeter reads these columns by position, account before locid, which is the
// reverse of the order in the full meter column list.
constexpr const char* kSelectMeterLinks = "SELECT portal, account, locid FROM meters WHERE serialnumber = ? LIMIT 1";
constexpr const char* kSelectMeterCom = "SELECT com FROM meters WHERE serialnumber = ? LIMIT 1";
constexpr const char* kSelectCustomerSerials =
    "SELECT serialnumber FROM meters WHERE portal = ? AND account = ? ORDER BY uniq";

// InsertMeter binds its values by position, so a column added here needs its placeholder and its
// argument at the same place.
constexpr const char* kInsertMeter =
    "INSERT INTO meters (portal, locid, account, id, serialnumber, com, tariff, subtariff, sgc, ststi, "
    "stskeyrev, stsexpnum, sts_base_date, sts_version, created, server, amiwallet) "
    "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Bound by position in UpdateMeter. The row is found by uniq; portal, serialnumber, id and created
// are not among the columns set, so an update cannot move a meter to another portal or rename it.
// lastmod comes from the server's clock, not from the Meter.
constexpr const char* kUpdateMeter =
    "UPDATE meters SET locid = ?, account = ?, name = ?, com = ?, tariff = ?, subtariff = ?, typeid = ?, "
    "statustypeid = ?, gatewayid = ?, gatewayname = ?, gatewaystatus = ?, sgc = ?, server = ?, "
    "kvademandrating = ?, vendable = ?, meterlocation = ?, miscdata = ?, meterstate = ?, disconnect = ?, "
    "installer = ?, units = ?, factor = ?, phases = ?, ststi = ?, stsphaseunbal = ?, stspowermax = ?, "
    "stskeyrev = ?, stsexpnum = ?, discoprofile = ?, parentid = ?, discountkwh = ?, discountperc = ?, "
    "breaker = ?, comments = ?, lastmod = NOW(), type = ?, formfactor = ?, wiring = ?, currentperphase = ?, "
    "podisco = ?, voltageperphase = ?, frequency = ?, att = ?, lastactived = ?, lastdeactived = ?, "
    "lastdeactivednofee = ?, meterstatus = ?, amiwallet = ? WHERE uniq = ?";

// Each meter on one of the listed accounts (a key list of ki, kp, ka:
// portal and account), then the index of its account in the list.
constexpr const char* kSelectMetersOfCustomers =
    "SELECT STRAIGHT_JOIN " METER_COLUMNS ", k.ki FROM JSON_TABLE(?, '$[*]' COLUMNS (ki INT PATH '$[0]', "
    "kp VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[1]', "
    "ka VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[2]')) k "
    "JOIN meters ON meters.portal = k.kp AND meters.account = k.ka ORDER BY k.ki, meters.uniq";

#undef METER_COLUMNS

// Each call on c takes the next column, starting at first, so the assignments below must stay in
// the order of VORLA_METER_COLUMNS. Two text columns swapped would convert without an error and
// end up in each other's fields. STSBaseDate, STSKeyType and STSVersion are not read here and keep
// the defaults of Meter.
Result<Meter> scanMeter(const Row& row, size_t first = 0) {
  Columns c(row, first);
  Meter m;
  m.Uniq = c.Int();
  m.Portal = c.Str();
  m.LocID = c.Str();
  m.Account = c.Str();
  m.ID = c.Str();
  // This is column 5 counted from first (uniq is 0), a position GetMetersOfCustomers also uses
  // directly when a row does not scan.
  m.SerialNumber = c.Str();
  m.Name = c.Str();
  m.Com = c.Str();
  m.Tariff = c.NullStr();
  m.Subtariff = c.Str();
  m.TypeID = c.Str();
  m.StatusTypeID = c.Str();
  m.LastCommunication = c.Str();
  m.ServiceStatus = c.Int();
  m.GatewayID = c.Str();
  m.GatewayName = c.Str();
  m.GatewayStatus = c.Str();
  m.SGC = c.Str();
  m.Server = c.Str();
  m.InitKWH = c.Float();
  m.KVADemandRating = c.Int();
  m.Vendable = c.Int();
  m.MeterLocation = c.Str();
  m.MiscData = c.NullStr();
  m.MeterState = c.Str();
  m.Disconnect = c.Int();
  m.Installer = c.Str();
  m.Units = c.Str();
  m.Factor = c.Float();
  m.Phases = c.Int();
  m.STSTI = c.Str();
  m.STSPhaseUnbal = c.Float();
  m.STSPowerMax = c.Float();
  m.STSKeyRev = c.NullInt();
  m.STSExpNum = c.Int();
  m.DiscoProfile = c.Str();
  m.LastComby = c.Str();
  m.ParentID = c.Str();
  m.MinKWH = c.NullInt();
  m.DiscountKWH = c.Int();
  m.DiscountPerc = c.Int();
  m.Breaker = c.NullStr();
  m.Comments = c.NullStr();
  m.Created = c.NullTime();
  m.LastMod = c.NullTime();
  m.Type = c.Str();
  m.FormFactor = c.Str();
  m.Wiring = c.Str();
  m.CurrentPerPhase = c.Int();
  m.Podisco = c.Str();
  m.VoltagePerPhase = c.Int();
  m.Frequency = c.Int();
  m.ATT = c.Int();
  m.LastActived = c.NullTime();
  m.LastDeactived = c.NullTime();
  m.LastDeactivedNoFee = c.NullTime();
  m.LastRead = c.NullTime();
  m.SumForwardActive = c.Int();
  m.UsageDiff = c.Int();
  m.LastReadReq = c.NullTime();
  m.MeterStatus = c.Str();
  m.AMIWallet = c.Str();
  // Conversion errors are gathered in c and tested once, after the last column; a meter with a bad
  // column is never returned half filled.
  if (c.err()) return std::unexpected(*c.err());
  return m;
}

// An unset time is stored as NULL, which the readers give back as the zero time.
std::optional<Time> storedTime(Time t) {
  if (IsZero(t)) return std::nullopt;
  return t;
}

// Shared by the portal listings. No matching rows give an empty list, not an error, while one row
// that does not scan fails the whole call, so a caller never takes a partial list for a complete
// one. The args must follow the order of the placeholders in sql.
Result<std::vector<Meter>> listMeters(Database& db, std::string_view sql, const std::vector<Value>& args) {
  auto rows = db.QueryArgs(Context{}, sql, args);
  if (!rows) return Fail(rows.error(), "failed to get list of all meters for portal: ");
  std::vector<Meter> out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto m = scanMeter(row);
    if (!m) return Fail(m.error(), "failed to parse meter information: ");
    out.push_back(std::move(*m));
  }
  return out;
}

// Applied to link texts so that callers see one marker for "none", whether the column was empty or
// the row was not found.
std::string orUnassigned(std::string v) {
  if (v.empty()) return std::string(kUnassigned);
  return v;
}

}  // namespace

// ordered_json keeps the entries in the order written here, so moving a line changes the output.
// The STS base date and version are cast to integers, the same form InsertMeter stores. The zone
// affects only created and last_mod.
nlohmann::ordered_json ToJSON(const Meter& m, const date::time_zone* zone) {
  return {
      {"portal", m.Portal},
      {"loc_id", m.LocID},
      {"account", m.Account},
      {"id", m.ID},
      {"serial_number", m.SerialNumber},
      {"name", m.Name},
      {"com", m.Com},
      {"tariff", m.Tariff},
      {"subtariff", m.Subtariff},
      {"type_id", m.TypeID},
      {"status_type_id", m.StatusTypeID},
      {"service_status", m.ServiceStatus},
      {"sgc", m.SGC},
      {"kva_demand_rating", m.KVADemandRating},
      {"vendable", m.Vendable},
      {"meter_location", m.MeterLocation},
      {"misc_data", m.MiscData},
      {"meter_state", m.MeterState},
      {"installer", m.Installer},
      {"units", m.Units},
      {"factor", m.Factor},
      {"phases", m.Phases},
      {"ststi", m.STSTI},
      {"sts_key_rev", m.STSKeyRev},
      {"sts_exp_num", m.STSExpNum},
      {"sts_base_date", static_cast<int64_t>(m.STSBaseDate)},
      {"sts_version", static_cast<int64_t>(m.STSVersion)},
      {"disco_profile", m.DiscoProfile},
      {"breaker", m.Breaker},
      {"comments", m.Comments},
      {"created", timefmt::FormatRFC3339(m.Created, zone)},
      {"last_mod", timefmt::FormatRFC3339(m.LastMod, zone)},
      {"type", m.Type},
      {"form_factor", m.FormFactor},
      {"wiring", m.Wiring},
      {"current_per_phase", m.CurrentPerPhase},
      {"voltage_per_phase", m.VoltagePerPhase},
      {"frequency", m.Frequency},
      {"ami_wallet", m.AMIWallet},
  };
}

// Unlike ToJSON this includes uniq, server and parentid, which help to find the row again, and
// spells several keys as the columns are named (serialnumber, not serial_number). The times are
// formatted without a zone from the caller.
nlohmann::ordered_json LogObject(const Meter& m) {
  return {
      {"uniq", m.Uniq},
      {"portal", m.Portal},
      {"account", m.Account},
      {"locid", m.LocID},
      {"serialnumber", m.SerialNumber},
      {"id", m.ID},
      {"name", m.Name},
      {"com", m.Com},
      {"tariff", m.Tariff},
      {"subtariff", m.Subtariff},
      {"lastcommunication", m.LastCommunication},
      {"sgc", m.SGC},
      {"ststi", m.STSTI},
      {"stskeyrev", m.STSKeyRev},
      {"stsexpnum", m.STSExpNum},
      {"sts_base_date", static_cast<int64_t>(m.STSBaseDate)},
      {"sts_key_type", static_cast<int64_t>(m.STSKeyType)},
      {"sts_version", static_cast<int64_t>(m.STSVersion)},
      {"lastcomby", m.LastComby},
      {"server", m.Server},
      {"parentid", m.ParentID},
      {"created", timefmt::FormatRFC3339(m.Created, nullptr)},
      {"lastmod", timefmt::FormatRFC3339(m.LastMod, nullptr)},
      {"ami_wallet", m.AMIWallet},
      {"units", m.Units},
  };
}

// Only the serial number is set and no row stands behind the result, so it must not be passed to
// UpdateMeter, which finds its row by Uniq.
Meter PlaceholderMeter() {
  Meter m;
  m.SerialNumber = std::string(kUnassigned);
  return m;
}

// Lets a query that selects other columns before the meter columns use the same decoding: with two
// columns ahead of them, first is 2.
Result<Meter> ScanMeterFrom(const Row& row, size_t first) { return scanMeter(row, first); }

Result<Meter> GetMeter(const Context& ctx, Database& db, const std::string& serialNumber,
                       const std::string& deviceID) {
  // Answered before the query, so the marker is never searched for as if it were a real serial
  // number, and deviceID is ignored in this case.
  if (serialNumber == kUnassigned) return PlaceholderMeter();
  // The serial number is bound twice: first for the match, last for the ordering that prefers it
  // over an id match.
  auto row = db.QueryRow(ctx, kSelectMeterBySerialOrID, serialNumber, deviceID, serialNumber);
  if (!row) {
    // A missing meter gets a message naming both search keys and keeps the NotFound kind, so
    // callers can tell it from a failed query.
    if (row.error().kind == ErrorKind::NotFound) {
      return Fail("no meter found with serial number: " + serialNumber + " or ID: " + deviceID, ErrorKind::NotFound);
    }
    return Fail(row.error(), "failed to get meter information: ");
  }
  auto m = scanMeter(*row);
  if (!m) return Fail(m.error(), "failed to get meter information: ");
  return m;
}

// Portal, account and serial number must all match, so a meter that exists under another account
// is not found. That case carries the same message prefix as a failed query.
Result<Meter> GetCustomerMeter(Database& db, const CustomerRef& customer, const std::string& serialNumber) {
  auto row = db.QueryRow(Context{}, kSelectCustomerMeter, customer.Portal, customer.Account, serialNumber);
  if (!row) return Fail(row.error(), "failed to get meter information: ");
  auto m = scanMeter(*row);
  if (!m) return Fail(m.error(), "failed to get meter information: ");
  return m;
}

// Gives one meter even when the account has several; GetAllMetersOnCustomer lists the serial
// numbers of all of them.
Result<Meter> GetMeterOfCustomer(const Context& ctx, Database& db, const CustomerRef& customer) {
  auto row = db.QueryRow(ctx, kSelectMeterOfCustomer, customer.Portal, customer.Account);
  if (!row) {
    if (row.error().kind == ErrorKind::NotFound) {
      return Fail("failed to find meter record for given customer: " + customer.Account, ErrorKind::NotFound);
    }
    return Fail(row.error(), "failed to get list of meters for customer: ");
  }
  auto m = scanMeter(*row);
  if (!m) return Fail(m.error(), "failed to get list of meters for customer: ");
  return m;
}

// Always returns usable links and reports trouble beside them in Err. A row with portal "north"
// and empty account and locid gives "north" and twice kUnassigned with Err unset; no row gives
// kUnassigned three times with Err set. A caller that must tell an unlinked meter from an unknown
// one has to look at Err.
MeterLinks GetAccountLocIDFromMeter(const Context& ctx, Database& db, const std::string& serialNumber) {
  MeterLinks out;
  auto row = db.QueryRow(ctx, kSelectMeterLinks, serialNumber);
  if (row) {
    out.Portal = row->Str(0);
    out.Account = row->Str(1);
    out.LocID = row->Str(2);
  } else {
    out.Err = row.error();
  }
  // Done after both branches, so the failure path, which leaves the three texts empty, is filled
  // in as well.
  out.Portal = orUnassigned(std::move(out.Portal));
  out.Account = orUnassigned(std::move(out.Account));
  out.LocID = orUnassigned(std::move(out.LocID));
  return out;
}

// Errors are passed on without a prefix. StrictStr returns a Result, so a com value it cannot give
// becomes an error instead of a text.
Result<std::string> GetMeterComType(Database& db, const std::string& serialNumber) {
  auto row = db.QueryRow(Context{}, kSelectMeterCom, serialNumber);
  if (!row) return std::unexpected(row.error());
  return row->StrictStr(0);
}

Result<std::vector<Meter>> GetAllMetersForPortal(Database& db, const std::string& portal) {
  return listMeters(db, kSelectMetersOfPortal, {portal});
}

namespace {
constexpr const char* kSelectMeterComsOfPortal = "SELECT serialnumber, com FROM meters WHERE portal = ? ORDER BY uniq";
}  // namespace

// Hands the rows to fn one at a time instead of building a list of full meters. QueryEach reports
// one status for everything, so stopped records whether the failure came from a row or from fn; an
// error of fn is returned unchanged, without a prefix.
Status EachMeterCom(const Context& ctx, Database& db, const std::string& portal,
                    const std::function<Status(std::string serial, std::string com)>& fn) {
  std::optional<Error> stopped;  // a row that cannot be read, or fn's error
  RowVisitor visit;
  visit.row = [&](const Row& row) -> Status {
    Columns c(row);
    std::string serial = c.Str();
    std::string com = c.Str();
    Status st;
    // fn is not called for a row that failed to convert, so it never sees texts from a bad row.
    if (c.err()) {
      st = Fail(*c.err(), "failed to parse meter information: ");
    } else {
      st = fn(std::move(serial), std::move(com));
    }
    // Kept before it is returned to QueryEach; without this copy, fn's own error would be wrapped
    // below as a failed query.
    if (!st) stopped = st.error();
    return st;
  };
  auto st = db.QueryEach(ctx, kSelectMeterComsOfPortal, visit, portal);
  if (st) return {};
  if (stopped) return std::unexpected(*stopped);
  return Fail(st.error(), "failed to get list of all meters for portal: ");
}

Result<std::vector<Meter>> GetMetersByStateAndPortal(Database& db, const std::string& portal,
                                                     const std::string& state) {
  return listMeters(db, kSelectMetersOfPortalInState, {portal, state});
}


// Loads the meters of many accounts with one statement. Entry i of the result belongs to
// customers[i] and stays empty when that account has no meters. An account listed twice has two
// indexes in the key list, so both entries are filled.
Result<std::vector<std::vector<CustomerMeter>>> GetMetersOfCustomers(const Context& ctx, Database& db,
                                                                     const std::vector<CustomerRef>& customers) {
  std::vector<std::vector<CustomerMeter>> out(customers.size());
  if (customers.empty()) return out;
  std::vector<std::vector<std::string>> keys;
  keys.reserve(customers.size());
  // Portal first, then account: the statement reads them as kp and ka, after the index ki.
  for (const auto& c : customers) keys.push_back({c.Portal, c.Account});
  auto rows = db.Query(ctx, kSelectMetersOfCustomers, KeyList(keys));
  if (!rows) return std::unexpected(rows.error());
  for (const auto& row : *rows) {
    // Guards the subtraction below: on an empty row size() - 1 would wrap around to a huge index.
    if (row.size() == 0) continue;
    // The list index is the last column, so it is addressed from the end and stays right when the
    // meter columns grow.
    const auto i = static_cast<size_t>(row.Int(row.size() - 1));
    // Keeps the write to out in bounds; a negative index turns into a huge size_t and is skipped
    // here too.
    if (i >= out.size()) continue;
    auto m = scanMeter(row);
    // A meter that does not scan is not dropped: its entry holds the error, with the serial number
    // taken from column 5 of the row so the caller can still name it. The braces evaluate left to
    // right, so the serial number is copied before m is moved from.
    CustomerMeter cm{m ? m->SerialNumber : row.Str(5), std::move(m)};
    out[i].push_back(std::move(cm));
  }
  return out;
}

// When a row fails, the serial numbers read before it stay in Serials and Err is set, so the list
// may be treated as complete only when Err is empty. An account without meters gives an empty list
// and no error.
CustomerSerials GetAllMetersOnCustomer(Database& db, const CustomerRef& customer) {
  CustomerSerials out;
  auto rows = db.Query(Context{}, kSelectCustomerSerials, customer.Portal, customer.Account);
  if (!rows) {
    out.Err = rows.error().Wrap("failed to fetch list of meters on account, error: ");
    return out;
  }
  for (const auto& row : *rows) {
    auto serial = row.StrictStr(0);
    if (!serial) {
      out.Err = serial.error().Wrap("failed to fetch meter serialnumber: ");
      return out;
    }
    out.Serials.push_back(std::move(*serial));
  }
  return out;
}

// Works on its own copy of meter, so the caller does not see the values filled in here. With
// lookups, Account and LocID are taken as search texts and replaced by what the lookups return;
// without it they are stored as given. With link, the connection between account, location and
// meter is created after the row. The result is the number of rows inserted.
Result<int64_t> InsertMeter(const Context& ctx, Database& db, Meter meter, bool lookups, bool link) {
  if (meter.Account.empty()) {
    meter.Account = std::string(kUnassigned);
  } else if (lookups) {
    // A failed lookup does not stop the insert, whatever its cause: the meter is stored with
    // kUnassigned as its account. The location below is treated the same way.
    auto account = lookupByContract(ctx, db, meter.Portal, meter.Account);
    meter.Account = account ? *account : std::string(kUnassigned);
  }
  if (meter.LocID.empty()) {
    meter.LocID = std::string(kUnassigned);
  } else if (lookups) {
    auto locid = lookupByLocname(ctx, db, meter.Portal, meter.LocID);
    meter.LocID = locid ? *locid : std::string(kUnassigned);
  }
  // Falls back to the serial number, so a search by id in GetMeter can find a meter added without
  // one.
  if (meter.ID.empty()) meter.ID = meter.SerialNumber;
  // Replaces whatever the caller set; SetMeterPrePaid changes it afterwards.
  meter.Subtariff = "PrePaid";
  // Also replaces the caller's value. Flooring drops the fraction, so 10:15:07.9 becomes 10:15:07
  // and the stored time is never later than the clock.
  meter.Created = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());

  // The row itself is written whatever becomes of the request.
  const Context bg;
  auto stmt = db.Prepare(bg, kInsertMeter);
  if (!stmt) return Fail(stmt.error(), "failed to add new meter: ");
  // LocID goes before Account here, as in the column list of kInsertMeter; createTrinity below
  // takes them the other way round.
  auto res = stmt->Exec(bg, meter.Portal, meter.LocID, meter.Account, meter.ID,
                     meter.SerialNumber, meter.Com, meter.Tariff, meter.Subtariff, meter.SGC, meter.STSTI,
                     meter.STSKeyRev, meter.STSExpNum, static_cast<int64_t>(meter.STSBaseDate),
                     static_cast<int64_t>(meter.STSVersion), meter.Created, meter.Server, meter.AMIWallet);
  if (!res) return Fail(res.error(), "failed to add new meter: ");
  if (!link) return static_cast<int64_t>(res->affected);

  // The meter row is already written and is not taken back when this fails, so an error from
  // InsertMeter does not prove that nothing was stored. This step uses the caller's ctx, unlike
  // the insert.
  auto linked = createTrinity(ctx, db, meter.Portal, meter.Account, meter.LocID, meter.SerialNumber);
  if (!linked) return std::unexpected(linked.error());
  return static_cast<int64_t>(res->affected);
}

// Writes every column of the statement from m, so m should be a loaded meter with changes made to
// it: a field left at its default overwrites the stored value. The affected count is not looked
// at, so a Uniq that matches no row still returns success.
Status UpdateMeter(Database& db, const Meter& m) {
  auto res = db.Exec(Context{}, kUpdateMeter, m.LocID, m.Account, m.Name, m.Com, m.Tariff, m.Subtariff, m.TypeID,
                     m.StatusTypeID, m.GatewayID, m.GatewayName, m.GatewayStatus, m.SGC, m.Server,
                     m.KVADemandRating, m.Vendable, m.MeterLocation, m.MiscData, m.MeterState, m.Disconnect,
                     m.Installer, m.Units, m.Factor, m.Phases, m.STSTI, m.STSPhaseUnbal, m.STSPowerMax,
                     m.STSKeyRev, m.STSExpNum, m.DiscoProfile, m.ParentID, m.DiscountKWH, m.DiscountPerc,
                     m.Breaker, m.Comments, m.Type, m.FormFactor, m.Wiring, m.CurrentPerPhase, m.Podisco,
                     m.VoltagePerPhase, m.Frequency, m.ATT, storedTime(m.LastActived),
                     storedTime(m.LastDeactived), storedTime(m.LastDeactivedNoFee), m.MeterStatus, m.AMIWallet,
                     m.Uniq);
  if (!res) return std::unexpected(res.error());
  return {};
}

namespace {
constexpr const char* kUpdateMeterState = "UPDATE meters SET meterstate = ? WHERE serialnumber = ?";
}  // namespace

// Matches on the serial number alone, so rows with it in any portal change. An unknown serial
// number is not an error.
Status UpdateMeterState(const Context& ctx, Database& db, std::string_view serialNumber, std::string_view state) {
  auto r = db.Exec(ctx, kUpdateMeterState, state, serialNumber);
  if (!r) return std::unexpected(r.error());
  return {};
}

namespace {
constexpr const char* kMoveMeterState =
    "UPDATE meters SET meterstate = ? WHERE serialnumber = ? AND meterstate = ?";
}  // namespace

// Checks and changes the state in one statement, so of two callers moving the same single row from
// A to B, the first gets 1 and the second, finding B, gets 0. A 0 may also mean that the serial
// number does not exist.
Result<uint64_t> MoveMeterState(const Context& ctx, Database& db, std::string_view serialNumber,
                                std::string_view from, std::string_view to) {
  auto r = db.Exec(ctx, kMoveMeterState, to, serialNumber, from);
  if (!r) return std::unexpected(r.error());
  return r->affected;
}

namespace {
constexpr const char* kStampReadRequest = "UPDATE meters SET lastreadreq = NOW() WHERE serialnumber = ? AND portal = ?";
}  // namespace

Status StampReadRequest(const Context& ctx, Database& db, std::string_view portal, std::string_view serialNumber) {
  // The statement wants the serial number first, the reverse of this function's parameters; both
  // are texts, so a swap would compile and match nothing useful.
  return RunQuery(ctx, db, kStampReadRequest, serialNumber, portal);
}

namespace {
constexpr const char* kSelectMeterSTSInfo = "SELECT sgc, ststi, portal FROM meters WHERE serialnumber = ?";
}  // namespace

// The sgc and ststi values must both be readable or the call fails; the portal is read with Str,
// which adds no failure of its own.
Result<MeterSTSInfo> GetMeterSTSInfo(const Context& ctx, Database& db, const std::string& serialNumber) {
  auto row = db.QueryRow(ctx, kSelectMeterSTSInfo, serialNumber);
  if (!row) return std::unexpected(row.error());
  auto sgc = row->StrictStr(0);
  if (!sgc) return std::unexpected(sgc.error());
  auto ti = row->StrictStr(1);
  if (!ti) return std::unexpected(ti.error());
  return MeterSTSInfo{std::move(*sgc), std::move(*ti), row->Str(2)};
}

namespace {
constexpr const char* kSelectMeterInPortal = "SELECT 1 FROM meters WHERE portal = ? AND serialnumber = ? LIMIT 1";
}  // namespace

// Success means the meter exists in the portal; a meter that is absent, or present only in another
// portal, comes back as QueryRow's NotFound error. Other error kinds mean the question was not
// answered.
Status MeterInPortal(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber) {
  auto row = db.QueryRow(ctx, kSelectMeterInPortal, portal, serialNumber);
  if (!row) return std::unexpected(row.error());
  return {};
}

namespace {
// These three take the new value first, then portal and serial number, so the setters below list
// their arguments in that order and not in the order of their own parameters.
constexpr const char* kUpdateTI = "UPDATE meters SET ststi = ? WHERE portal = ? AND serialnumber = ?";
constexpr const char* kUpdateSGC = "UPDATE meters SET sgc = ? WHERE portal = ? AND serialnumber = ?";
constexpr const char* kUpdateKRN = "UPDATE meters SET stskeyrev = ? WHERE portal = ? AND serialnumber = ?";
// The subtariff texts are fixed in the statements; 'PrePaid' must stay the same text InsertMeter
// gives a new meter.
constexpr const char* kUpdatePrepaid = "UPDATE meters SET subtariff = 'PrePaid' WHERE portal = ? AND serialnumber = ?";
constexpr const char* kUpdatePostpaid = "UPDATE meters SET subtariff = 'Arrears' WHERE portal = ? AND serialnumber = ?";
}  // namespace

// Like the other setters here it returns only a Status, without a row count; MeterInPortal can
// tell beforehand whether there is a row to change.
Status SetMeterSTSTI(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                     const std::string& ti) {
  return RunQuery(ctx, db, kUpdateTI, ti, portal, serialNumber);
}

Status SetMeterSGC(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                   const std::string& sgc) {
  return RunQuery(ctx, db, kUpdateSGC, sgc, portal, serialNumber);
}

// krn is bound as text while scanMeter reads the column as a number, so it should hold a plain
// integer.
Status SetMeterKRN(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                   const std::string& krn) {
  return RunQuery(ctx, db, kUpdateKRN, krn, portal, serialNumber);
}

// Both statements take the same two arguments, so only the choice of text depends on prepaid:
// false stores 'Arrears'.
Status SetMeterPrePaid(const Context& ctx, Database& db, const std::string& portal, const std::string& serialNumber,
                       bool prepaid) {
  return RunQuery(ctx, db, prepaid ? kUpdatePrepaid : kUpdatePostpaid, portal, serialNumber);
}

}  // namespace vorla::database
