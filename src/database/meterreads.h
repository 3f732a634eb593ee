// Meter reads, table meterreads: one reading of one meter with its register
// values, the usage since the meter's previous good read and its validation
// status. Every read the service stores goes through meter::InsertMeterRead
// (meter/readwriter.h), which works out the usage and the status from what
// the lookups here give and stores the row with the functions here.
//
// A good read has an empty status; "SUSPECT" and "INVALID" reads are left out
// of the averages and of the search for the previous read (a NULL status
// matches neither side).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/meters.h"

namespace date {
class time_zone;
struct local_t;
}  // namespace date

namespace vorla::database {

inline constexpr std::string_view kReadSuspect = "SUSPECT";
inline constexpr std::string_view kReadInvalid = "INVALID";

struct MeterRead {
  int64_t Uniq = 0;                   // read only
  std::string Portal;
  std::string Account;
  std::string LocID;
  std::string MeterName;              // as an imported file names it; not stored
  std::string SerialNumber;
  Time BillingTimestamp = ZeroTime();
  double Multiplier = 0;              // stored, never applied to the registers
  double Reading = 0;                 // JSON only
  double Usage = 0;                   // Wh since the previous good read; stored as usagediff
  std::string DeviceID;
  std::string Source;
  std::string Status;                 // "", "SUSPECT" or "INVALID"
  int64_t TimezoneIndex = 0;          // read only
  Time LastMod = ZeroTime();          // read only
  double SumForwardActive = 0;        // Wh
  double SumReverseActive = 0;        // Wh
  double SumForwardReactive = 0;      // varh
  double SumReverseReactive = 0;      // varh
  int64_t UsageDiff = 0;              // usagediff as read back
  int64_t TOUBucket1Wh = 0;           // toubucket1wh as read back
  int64_t DemandPeakW = 0;            // read only
  int64_t Estimate = 0;               // column est, read only
  std::optional<std::string> XML;     // read only
  std::string MeterState;             // switch state that came with the read; not stored
};
using MeterReads = std::vector<MeterRead>;

// JSON form: keys in field order; uniq, portal, serialnumber, datetime and
// lastmod always written, every other key left out when empty or 0 (xml when
// absent). Times in RFC 3339 with the offset of zone (nullptr: UTC), the zero
// time as 0001-01-01T00:00:00Z.
nlohmann::ordered_json ToJSON(const MeterRead& r, const date::time_zone* zone);
// A JSON array of the reads (an empty list gives an empty array; a reply that
// must show "no reads" as null decides that itself).
nlohmann::ordered_json ToJSON(const MeterReads& reads, const date::time_zone* zone);

// FromJSON decodes one JSON object in that form into r: only the keys present
// change r, so defaults set beforehand stay when the object leaves them out.
// Keys match exactly or else without regard to case; unknown keys and null
// values are ignored; datetime and lastmod are RFC 3339 text; a wrong type
// (text for a number, a fraction or out-of-range number for an integer) fails
// the whole object and names the key.
Status FromJSON(const nlohmann::json& j, MeterRead& r);

// Log form: uniq, portal, account, locid, metername, serialnumber,
// billingtimestamp, multiplier, deviceid, source, status, timezoneindex, the
// four registers, usagediff, toubucket1wh, demandpeakw, estimate, meterstate.
// A text is cut at kLogTextLimit bytes (on a character boundary), so one
// read's line stays small whatever its fields hold.
inline constexpr size_t kLogTextLimit = 1024;
nlohmann::ordered_json LogObject(const MeterRead& r);
nlohmann::ordered_json LogArray(const MeterReads& reads);

// ---- what storing a read looks up (the rules are meter::InsertMeterRead's) ----

// The register, usage and time of a stored read.
struct LastRead {
  double Reading = 0;  // sumforwardactive
  int64_t UsageDiff = 0;
  Time BillingTimestamp = ZeroTime();
};

// GetLastGoodRead gives the newest good read of the serial number (any
// portal) at or before at; NotFound (kNoRows) when there is none. Errors come
// unwrapped.
Result<LastRead> GetLastGoodRead(const Context& ctx, Database& db, const std::string& serial, Time at);

// Count and average usagediff of a serial number's good reads.
struct UsageAvgs {
  int64_t Count = 0;
  double Avg = 0;
};

// GetUsageAvgs counts and averages the serial number's good reads (any
// portal) of the last seven days by the database's clock. Errors unwrapped.
Result<UsageAvgs> GetUsageAvgs(const Context& ctx, Database& db, const std::string& serial);

// HasReadAtOrAfter tells whether the portal holds a read of the serial number
// at or after at, whatever its status. Errors unwrapped.
Result<bool> HasReadAtOrAfter(const Context& ctx, Database& db, const std::string& portal, const std::string& serial,
                              Time at);

// The three lookups above for one read, fetched together.
struct ReadContext {
  Result<LastRead> last = std::unexpected(Error(kNoRows, ErrorKind::NotFound));  // GetLastGoodRead's outcome
  UsageAvgs hist;
  bool newer = false;
};

// GetReadContext runs the three lookups for read (its Portal, SerialNumber and
// BillingTimestamp) in one statement. Any failure, including a value that
// does not convert, fails the whole lookup; the caller may then run them one
// at a time, as they report their own failures.
Result<ReadContext> GetReadContext(const Context& ctx, Database& db, const MeterRead& read);

// ---- the rows of stored reads ----------------------------------------------------

// The width of meterreads.serialnumber: longer text is cut on insert.
inline constexpr size_t kReadSerialChars = 64;

// InsertRead stores the read's row with INSERT IGNORE (a row with the same
// serial number and billing time is kept out by the unique key, without
// error): portal, account, locid, serialnumber, deviceid, source,
// billingtimestamp, multiplier, the four registers, usagediff (Usage rounded
// to whole Wh, halves away from zero), toubucket1wh (SumForwardActive) and
// status. Errors unwrapped.
Status InsertRead(const Context& ctx, Database& db, const MeterRead& read);

// ReadRows gathers reads' rows, as InsertRead would store them, to be stored
// together by StoreReadRows.
class ReadRows {
 public:
  void Append(const MeterRead& read);
  size_t size() const { return rows_; }

 private:
  friend Result<std::vector<size_t>> StoreReadRows(const Context& ctx, Database& db, ReadRows rows,
                                                   int64_t* stored);
  std::vector<Value> values_;  // row after row
  size_t rows_ = 0;
};

// StoreReadRows stores the rows in order, in as few multi-row INSERT IGNOREs
// as they fit, each row faring as it would alone when no two of them share a
// serial number. Returns the rows that may have been kept out (those of a
// statement that stored fewer rows than it had); the first failed statement's
// error, unwrapped, ends the storing. stored, when given, is increased by the
// rows the table took.
Result<std::vector<size_t>> StoreReadRows(const Context& ctx, Database& db, ReadRows rows, int64_t* stored = nullptr);

// ---- what a batch writer loads of a meter ----------------------------------------

// A DATETIME as the server sends it: a wall-clock time of the session's zone,
// not converted (date::local_seconds, named without including date/date.h).
using LocalSeconds = std::chrono::time_point<date::local_t, std::chrono::seconds>;

// The server's clock: NOW() and UNIX_TIMESTAMP() of one statement.
struct ServerClock {
  LocalSeconds local{};
  int64_t epoch = 0;
};

// GetServerClock reads the server's clock. Error: the statement's, or a value
// that does not convert.
Result<ServerClock> GetServerClock(const Context& ctx, Database& db);

// What one statement tells of the session and of a serial number's reads.
struct MeterReadState {
  std::optional<ServerClock> now;  // nullopt when a value did not convert
  std::string isolation;           // @@SESSION.tx_isolation
  int64_t divPrecision = 0;        // @@SESSION.div_precision_increment
  bool readsOK = false;            // newest and prev converted
  std::optional<LocalSeconds> newest;  // newest stored read, any status or portal
  std::optional<double> prev;                 // register of the newest good read
};

// GetMeterReadState reads the session's clock and settings and the serial
// number's newest read and newest good register. Error: the statement's.
Result<MeterReadState> GetMeterReadState(const Context& ctx, Database& db, const std::string& serial);

// A good read that counts (or will count) in the averages.
struct RecentRead {
  LocalSeconds at{};
  int64_t usageDiff = 0;
};

// GetRecentGoodReads lists the serial number's good reads of the last seven
// days by the database's clock, oldest first. Error: the statement's, or a
// value that does not convert.
Result<std::vector<RecentRead>> GetRecentGoodReads(const Context& ctx, Database& db, const std::string& serial);

// ---- what the read import looks up of a block's meters, a set at a time ---------

// A meter of a block: its serial number as the file spells it (valid UTF-8 of
// at most kReadSerialChars characters) and the portal its reads go to.
struct MeterKey {
  std::string serial;
  std::string portal;
};

// GetMeterLinksOf looks the serial numbers up in the meters table as
// GetAccountLocIDFromMeter does, a few statements for the whole list: entry i
// holds serials[i]'s links (kNoRows, NotFound, when it has no meter row), or
// nullopt for a serial number with more than one meter row, whose row a
// lookup of its own picks. Error: a statement's, unwrapped.
Result<std::vector<std::optional<MeterLinks>>> GetMeterLinksOf(const Context& ctx, Database& db,
                                                                const std::vector<std::string>& serials);

// The state of one key's reads: the newest stored read (any status or
// portal), the newest of the key's portal, the register of the newest good
// read. ok is false when a value did not convert.
struct KeyReadState {
  bool ok = false;
  std::optional<LocalSeconds> newest;
  std::optional<LocalSeconds> newestHere;
  std::optional<double> prev;
};

// GetMeterReadStates gives the state of each key's reads, entry i for
// keys[i], a few statements for the whole list. Error: a statement's.
Result<std::vector<KeyReadState>> GetMeterReadStates(const Context& ctx, Database& db,
                                                     const std::vector<MeterKey>& keys);

// GetRecentGoodReadsOf lists the good reads of the last seven days (by the
// database's clock) of every key's serial number, each with the index of its
// key, by key and oldest first. Error: a statement's, or a value that does not
// convert.
Result<std::vector<std::pair<size_t, RecentRead>>> GetRecentGoodReadsOf(const Context& ctx, Database& db,
                                                                        const std::vector<MeterKey>& keys);

// The session's clock and the settings a batch writer depends on.
struct SessionReadState {
  std::optional<ServerClock> now;  // nullopt when a value did not convert
  std::string isolation;
  int64_t divPrecision = 0;
};
Result<SessionReadState> GetSessionReadState(const Context& ctx, Database& db);

// InsertFirstRead stores a meter's first read as given: portal, account,
// locid, serialnumber, deviceid, source, billingtimestamp, multiplier,
// sumforwardactive and usagediff (from UsageDiff); no check, no rounding. The
// status takes the table's default, a good read. The insert's error is
// returned unwrapped.
Status InsertFirstRead(Database& db, const MeterRead& read);
// InsertFirstReads stores the reads as InsertFirstRead does, in one
// multi-row INSERT (none: nothing).
Status InsertFirstReads(Database& db, const std::vector<MeterRead>& reads);

// Every read of the meter's portal and serial number, in the order the
// database returns them. Errors: "failed to get all reads for meter: ...",
// "failed to parse meter read information: ..." (no partial list).
Result<MeterReads> GetAllMeterReads(Database& db, const Meter& meter);

// The same for the reads whose billing time lies in [from, to]. Errors:
// "failed to get list of meter reads for date range: ...", "failed to parse
// meter read information: ...".
Result<MeterReads> GetAllMeterReadsDateRange(Database& db, Time from, Time to, const Meter& meter);

}  // namespace vorla::database
