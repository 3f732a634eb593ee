/*
 * Reads and writes the meterreads table and converts reads to and from JSON. Rows are decoded by
 * position, so each select list and the code that scans it must change together, as must an
 * insert's column list and the code that fills its parameters. A single read can be judged with
 * GetReadContext and stored with InsertRead. A batch loads clock, newest times, register and
 * recent usage per meter, either one serial at a time or for many keys sent as one JSON parameter,
 * and stores its rows through StoreReadRows. Errors travel back as Result or Status values, with
 * some conversion failures reported as a cleared flag or an empty optional instead.
 */
#include "database/meterreads.h"

#include <date/date.h>
#include <date/tz.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <limits>
#include <utility>

#include "common/strings.h"
#include "common/timefmt.h"

namespace vorla::database {

namespace {

// The columns every listing selects, in the order scanRead reads them.
#define READ_COLUMNS                                                                                     \
  "uniq, portal, account, locid, serialnumber, deviceid, source, status, billingtimestamp, lastmod, "   \
  "multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive, usagediff, " \
  "toubucket1wh, timezoneindex, demandpeakw, est, xml"

// No ORDER BY here or in the range form, so callers must not count on the reads arriving in time
// order.
constexpr const char* kSelectReadsOfMeter = "SELECT " READ_COLUMNS " FROM meterreads WHERE portal = ? AND serialnumber = ?";
// Both ends of the range are inclusive: a read exactly at the first or the last time is listed.
constexpr const char* kSelectReadsOfMeterInRange =
    "SELECT " READ_COLUMNS
    " FROM meterreads WHERE portal = ? AND serialnumber = ? AND billingtimestamp >= ? AND billingtimestamp <= ?";

#undef READ_COLUMNS

// The newest good read of the serial number (any portal) at or before a time.
// The unique key on (serialnumber, billingtimestamp) leaves no two candidates
// with the same time, so the time alone orders them; that lets the server walk
// the key backwards and stop at the first good read instead of sorting every
// read of the meter.
constexpr const char* kSelectLastGoodRead =
    "SELECT sumforwardactive, usagediff, billingtimestamp FROM meterreads "
    "WHERE serialnumber = ? AND billingtimestamp <= ? AND status NOT IN ('SUSPECT', 'INVALID') "
    "ORDER BY billingtimestamp DESC LIMIT 1";

// Count and average usage of the serial number's good reads of the last 7
// days by the database's clock.
constexpr const char* kSelectUsageAvgs =
    "SELECT COUNT(usagediff), COALESCE(AVG(usagediff), 0) FROM meterreads "
    "WHERE serialnumber = ? AND status NOT IN ('SUSPECT', 'INVALID') "
    "AND billingtimestamp > NOW() - INTERVAL 7 DAY";

// Any read of the portal and serial number at or after a time, whatever its status.
constexpr const char* kSelectNewerRead =
    "SELECT uniq FROM meterreads WHERE portal = ? AND serialnumber = ? AND billingtimestamp >= ? LIMIT 1";

// What meter::InsertMeterRead looks up before it stores a read, in one round trip:
// the newer-read test, the count and average of the recent good reads and the
// previous good read (found NULL when there is none), each the same selection
// as the statement above it. Parameters: portal, serial and time of the
// newer-read test, serial of the averages, serial and time of the previous read.
constexpr const char* kSelectReadContext =
    "SELECT prev.found, prev.sumforwardactive, prev.usagediff, prev.billingtimestamp, hist.n, hist.av, "
    "EXISTS (SELECT 1 FROM meterreads WHERE portal = ? AND serialnumber = ? AND billingtimestamp >= ?) AS newer "
    "FROM (SELECT COUNT(usagediff) AS n, COALESCE(AVG(usagediff), 0) AS av FROM meterreads "
    "WHERE serialnumber = ? AND status NOT IN ('SUSPECT', 'INVALID') "
    "AND billingtimestamp > NOW() - INTERVAL 7 DAY) AS hist "
    "LEFT JOIN (SELECT 1 AS found, sumforwardactive, usagediff, billingtimestamp FROM meterreads "
    "WHERE serialnumber = ? AND billingtimestamp <= ? AND status NOT IN ('SUSPECT', 'INVALID') "
    "ORDER BY billingtimestamp DESC LIMIT 1) AS prev ON TRUE";

// IGNORE makes a row that collides with a unique key drop out quietly instead of failing the
// statement, so the affected count is the one sign that it was not stored. The column order is the
// order in which appendRow pushes its values.
constexpr const char* kInsertRead =
    "INSERT IGNORE INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, "
    "multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive, usagediff, "
    "toubucket1wh, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// Without IGNORE, a read that collides with a unique key fails the whole statement. Columns not
// named here, status among them, get the table's defaults.
constexpr const char* kInsertFirstRead =
    "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, "
    "multiplier, sumforwardactive, usagediff) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// What a batch writer loads of a meter before carrying it: the clock and
// settings of the session (NOW() and the epoch second of the same statement,
// the isolation level, the scale AVG() gives), the newest stored read of the
// serial number and the register of its newest good read. Parameters: the
// serial number twice.
constexpr const char* kSelectMeterState =
    "SELECT NOW(), UNIX_TIMESTAMP(), @@SESSION.tx_isolation, @@SESSION.div_precision_increment, "
    "(SELECT MAX(billingtimestamp) FROM meterreads WHERE serialnumber = ?), "
    "(SELECT sumforwardactive FROM meterreads WHERE serialnumber = ? AND status NOT IN ('SUSPECT', 'INVALID') "
    "ORDER BY billingtimestamp DESC LIMIT 1)";

// The good reads that count in the averages now or later, oldest first.
constexpr const char* kSelectRecentGoodReads =
    "SELECT billingtimestamp, usagediff FROM meterreads WHERE serialnumber = ? "
    "AND status NOT IN ('SUSPECT', 'INVALID') AND billingtimestamp > NOW() - INTERVAL 7 DAY "
    "ORDER BY billingtimestamp";

// Both values belong to the same statement, so together they tie the server's local time to one
// epoch second; two separate queries could straddle a second or a clock change.
constexpr const char* kSelectNow = "SELECT NOW(), UNIX_TIMESTAMP()";

// The first four columns of kSelectMeterState, at the same positions, for callers that load the
// per-meter part through the set lookups.
constexpr const char* kSelectSessionReadState =
    "SELECT NOW(), UNIX_TIMESTAMP(), @@SESSION.tx_isolation, @@SESSION.div_precision_increment";

// The key lists of the set lookups: [index, serial number, portal] each.
#define READ_KEYS                                                                                  \
  "JSON_TABLE(?, '$[*]' COLUMNS (ki INT PATH '$[0]', "                                             \
  "ks VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[1]', "                \
  "kp VARCHAR(256) CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci PATH '$[2]')) k"

// The meter rows of each serial number (as kSelectMeterLinks finds them).
constexpr const char* kSelectLinksOfKeys =
    "SELECT STRAIGHT_JOIN k.ki, m.portal, m.account, m.locid FROM " READ_KEYS
    " JOIN meters m ON m.serialnumber = k.ks ORDER BY k.ki";

// kSelectMeterState's reads of each key, and the newest read of its portal
// (the newer-read test's selection).
constexpr const char* kSelectReadStatesOfKeys =
    "SELECT k.ki, (SELECT MAX(r.billingtimestamp) FROM meterreads r WHERE r.serialnumber = k.ks), "
    "(SELECT MAX(r.billingtimestamp) FROM meterreads r WHERE r.portal = k.kp AND r.serialnumber = k.ks), "
    "(SELECT r.sumforwardactive FROM meterreads r WHERE r.serialnumber = k.ks "
    "AND r.status NOT IN ('SUSPECT', 'INVALID') ORDER BY r.billingtimestamp DESC LIMIT 1) FROM " READ_KEYS
    " ORDER BY k.ki";

// kSelectRecentGoodReads of each key.
constexpr const char* kSelectRecentGoodReadsOfKeys =
    "SELECT STRAIGHT_JOIN k.ki, r.billingtimestamp, r.usagediff FROM " READ_KEYS
    " JOIN meterreads r ON r.serialnumber = k.ks WHERE r.status NOT IN ('SUSPECT', 'INVALID') "
    "AND r.billingtimestamp > NOW() - INTERVAL 7 DAY ORDER BY k.ki, r.billingtimestamp";

#undef READ_KEYS

// Keys sent in one statement.
constexpr size_t kKeysPerLookup = 1000;

// The INSERT of n rows (n a power of two up to kMaxRowsPerInsert): a few
// texts only, so each connection prepares each of them once.
constexpr size_t kMaxRowsPerInsert = 64;
// Must equal the number of placeholders in kInsertRead, of those in the tuple insertText appends,
// and of the values appendRow pushes. StoreReadRows uses it as the stride between rows, so a
// mismatch would shift values into the wrong columns.
constexpr size_t kValuesPerRow = 15;

// Gives the insert for a row count that must be a power of two from 1 to kMaxRowsPerInsert; the
// other slots hold no statement. The reference stays valid because the texts live in a function
// static.
const std::string& insertText(size_t rows) {
  // Built on the first call; C++ initialises a function static once even when several threads
  // arrive together.
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t(kMaxRowsPerInsert + 1);
    for (size_t n = 1; n <= kMaxRowsPerInsert; n *= 2) {
      t[n] = kInsertRead;
      // kInsertRead already carries the tuple of the first row, so the loop starts at 1: for n = 4
      // it adds three more tuples.
      for (size_t i = 1; i < n; ++i) t[n] += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    return t;
  }();
  return texts[rows];
}

// ---- reading rows ------------------------------------------------------------

Result<MeterRead> scanRead(const Row& row) {
  // Columns hands out the values from left to right, so the calls below must follow READ_COLUMNS
  // exactly; swapping two of them would put values into the wrong fields, often without an error
  // when the types agree.
  Columns c(row);
  MeterRead r;
  r.Uniq = c.Int();
  r.Portal = c.Str();
  r.Account = c.Str();
  r.LocID = c.Str();
  r.SerialNumber = c.Str();
  r.DeviceID = c.Str();
  r.Source = c.Str();
  r.Status = c.Str();
  r.BillingTimestamp = c.NullTime();
  r.LastMod = c.NullTime();
  r.Multiplier = c.Float();
  r.SumForwardActive = c.Float();
  r.SumReverseActive = c.Float();
  r.SumForwardReactive = c.Float();
  r.SumReverseReactive = c.Float();
  r.UsageDiff = c.Int();
  r.TOUBucket1Wh = c.Int();
  r.TimezoneIndex = c.Int();
  r.DemandPeakW = c.Int();
  r.Estimate = c.Int();
  r.XML = c.OptStr();
  // Conversion errors are checked once, after the last column, and a partly filled read is never
  // returned.
  if (c.err()) return std::unexpected(*c.err());
  return r;
}

// Takes the query's Result directly so that both listings share one error path. queryPrefix goes
// before a query error only; a row that does not parse gets its own prefix and fails the whole
// listing, so callers never see a shortened list.
Result<MeterReads> scanReads(const Result<Rows>& rows, std::string_view queryPrefix) {
  if (!rows) return Fail(rows.error(), queryPrefix);
  MeterReads out;
  out.reserve(rows->size());
  for (const auto& row : *rows) {
    auto r = scanRead(row);
    if (!r) return Fail(r.error(), "failed to parse meter read information: ");
    out.push_back(std::move(*r));
  }
  return out;
}

// The row kInsertRead stores for a read, as its parameters.
void appendRow(std::vector<Value>& out, const MeterRead& read) {
  // usagediff and toubucket1wh are whole Wh: the usage is rounded like the
  // register (an imported first read may leave a fraction in the previous one).
  for (Value v : {detail::ToValue(read.Portal), detail::ToValue(read.Account), detail::ToValue(read.LocID),
                  detail::ToValue(read.SerialNumber), detail::ToValue(read.DeviceID), detail::ToValue(read.Source),
                  detail::ToValue(read.BillingTimestamp), detail::ToValue(read.Multiplier),
                  detail::ToValue(read.SumForwardActive), detail::ToValue(read.SumReverseActive),
                  detail::ToValue(read.SumForwardReactive), detail::ToValue(read.SumReverseReactive),
                  detail::ToValue(std::round(read.Usage)), detail::ToValue(read.SumForwardActive),
                  detail::ToValue(read.Status)})
    out.push_back(std::move(v));
}

// A DATETIME as the server sends it, as a local time; nullopt for any other
// text (a zero date among them).
std::optional<date::local_seconds> parseLocal(const std::optional<std::string>& raw) {
  // The length test comes first because the code below indexes fixed positions up to 18, as in
  // "2024-03-10 02:30:00". A DATETIME with fractional seconds is longer and is refused too.
  if (!raw || raw->size() != 19) return std::nullopt;
  const std::string_view s = *raw;
  int y, mo, d, h, mi, sec;
  if (!timefmt::ParseDigits(s, 0, 4, y) || s[4] != '-' || !timefmt::ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !timefmt::ParseDigits(s, 8, 2, d) || s[10] != ' ' || !timefmt::ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !timefmt::ParseDigits(s, 14, 2, mi) || s[16] != ':' || !timefmt::ParseDigits(s, 17, 2, sec))
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // ok() refuses dates that do not exist, such as 30 February or month 0. A second of 60 is
  // refused as well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  // No time zone is applied: the result is the wall-clock value as sent, so an hour that a
  // daylight saving change skips or repeats is not resolved here.
  return date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec};
}

// The server's clock from columns 0 (NOW()) and 1 (UNIX_TIMESTAMP()) of a row.
std::optional<ServerClock> scanClock(const Row& row) {
  // Both halves must convert, since a local time without its epoch second, or the reverse, says
  // nothing about how the two relate.
  auto local = parseLocal(row.Raw(0));
  auto epoch = row.StrictInt(1);
  if (!local || !epoch) return std::nullopt;
  return ServerClock{*local, *epoch};
}

// ---- JSON decoding -----------------------------------------------------------

std::string TypeName(const nlohmann::json& v) { return v.type_name(); }

// Types are not coerced: a number sent for a text field is an error. Like the other decoders, it
// assigns out only on success, so a failed field keeps its earlier value.
Status DecodeString(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Fail("cannot decode " + TypeName(v) + " into " + std::string(key) + " (text)");
  out = v.get<std::string>();
  return {};
}

// Takes whole numbers as well as fractions, so 3 is stored as 3.0; a number in quotes is refused.
Status DecodeFloat(const nlohmann::json& v, std::string_view key, double& out) {
  if (!v.is_number()) return Fail("cannot decode " + TypeName(v) + " into " + std::string(key) + " (number)");
  out = v.get<double>();
  return {};
}

Status DecodeInt(const nlohmann::json& v, std::string_view key, int64_t& out) {
  // is_number_integer() holds for signed and unsigned values alike, and the parser stores
  // non-negative integers as unsigned. This branch therefore takes the signed ones, such as a
  // parsed -5, and the next one takes the rest.
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  // The limit is tested before the cast: 9223372036854775807 passes, while 9223372036854775808
  // would not fit an int64_t and falls through to the error.
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
  // Fractions end up here, including whole ones written as 5.0. The message quotes the number
  // itself, because its type name alone would not show what was wrong.
  if (v.is_number()) return Fail("cannot decode number " + v.dump() + " into " + std::string(key) + " (integer)");
  return Fail("cannot decode " + TypeName(v) + " into " + std::string(key) + " (integer)");
}

Status DecodeTime(const nlohmann::json& v, std::string_view key, Time& out) {
  if (!v.is_string()) return Fail("cannot decode " + TypeName(v) + " into " + std::string(key) + " (time)");
  auto t = timefmt::ParseRFC3339(v.get_ref<const std::string&>());
  if (!t) return Fail("cannot parse " + v.dump() + " as an RFC 3339 time for " + std::string(key));
  out = *t;
  return {};
}

using Decoder = Status (*)(const nlohmann::json&, std::string_view, MeterRead&);

// Pairs a JSON key with the function that stores its value. The key is also the spelling used in
// error messages, however the input spelled it.
struct FieldDecoder {
  std::string_view key;
  Decoder decode;
};

// Each macro makes a lambda that captures nothing, which is what lets it convert to the plain
// function pointer in Decoder; the member name f is pasted into its body.
#define STR_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeString(v, key, r.f); }}
#define FLOAT_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeFloat(v, key, r.f); }}
#define INT_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeInt(v, key, r.f); }}
#define TIME_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeTime(v, key, r.f); }}

// Holds the same keys that ToJSON writes, so its output can be read back. A key added there but
// not here would be dropped without an error, because FromJSON skips keys it does not find. Note
// that datetime fills BillingTimestamp.
const FieldDecoder kFields[] = {
    INT_FIELD("uniq", Uniq),
    STR_FIELD("portal", Portal),
    STR_FIELD("account", Account),
    STR_FIELD("locid", LocID),
    STR_FIELD("metername", MeterName),
    STR_FIELD("serialnumber", SerialNumber),
    TIME_FIELD("datetime", BillingTimestamp),
    FLOAT_FIELD("multiplier", Multiplier),
    FLOAT_FIELD("reading", Reading),
    FLOAT_FIELD("usage", Usage),
    STR_FIELD("deviceid", DeviceID),
    STR_FIELD("source", Source),
    STR_FIELD("status", Status),
    INT_FIELD("timezoneindex", TimezoneIndex),
    TIME_FIELD("lastmod", LastMod),
    FLOAT_FIELD("sumforwardactive", SumForwardActive),
    FLOAT_FIELD("sumreverseactive", SumReverseActive),
    FLOAT_FIELD("sumforwardreactive", SumForwardReactive),
    FLOAT_FIELD("sumreversereactive", SumReverseReactive),
    INT_FIELD("usagediff", UsageDiff),
    INT_FIELD("toubucket1wh", TOUBucket1Wh),
    INT_FIELD("demandpeakw", DemandPeakW),
    INT_FIELD("estimate", Estimate),
    {"xml",
     [](const nlohmann::json& v, std::string_view key, MeterRead& r) -> Status {
       // XML is optional, so the text is decoded into a local first and moved in only after it
       // succeeded; a wrong type leaves the field as it was.
       std::string s;
       if (auto st = DecodeString(v, key, s); !st) return st;
       r.XML = std::move(s);
       return {};
     }},
    STR_FIELD("meterstate", MeterState),
};

#undef STR_FIELD
#undef FLOAT_FIELD
#undef INT_FIELD
#undef TIME_FIELD

// An exact match is tried over the whole table before case is ignored, so "Portal" still finds
// portal, on the second pass. The pointer leads into the static table and stays valid; null means
// the key is unknown.
const FieldDecoder* FindField(std::string_view key) {
  for (const auto& f : kFields)
    if (f.key == key) return &f;
  for (const auto& f : kFields)
    if (EqualFold(f.key, key)) return &f;
  return nullptr;
}

}  // namespace

// ---- forms -------------------------------------------------------------------

nlohmann::ordered_json ToJSON(const MeterRead& r, const date::time_zone* zone) {
  // ordered_json keeps insertion order, so the sequence of the statements below is the order of
  // the keys in the output.
  nlohmann::ordered_json j;
  // Empty texts and zero numbers are left out, so a reader of the output cannot tell a zero from a
  // value that was never set. Keys assigned directly, such as uniq and lastmod, are always
  // present.
  auto str = [&](const char* k, const std::string& v) {
    if (!v.empty()) j[k] = v;
  };
  auto num = [&](const char* k, auto v) {
    if (v != 0) j[k] = v;
  };
  j["uniq"] = r.Uniq;
  j["portal"] = r.Portal;
  str("account", r.Account);
  str("locid", r.LocID);
  str("metername", r.MeterName);
  j["serialnumber"] = r.SerialNumber;
  j["datetime"] = timefmt::FormatRFC3339(r.BillingTimestamp, zone);
  num("multiplier", r.Multiplier);
  num("reading", r.Reading);
  num("usage", r.Usage);
  str("deviceid", r.DeviceID);
  str("source", r.Source);
  str("status", r.Status);
  num("timezoneindex", r.TimezoneIndex);
  j["lastmod"] = timefmt::FormatRFC3339(r.LastMod, zone);
  num("sumforwardactive", r.SumForwardActive);
  num("sumreverseactive", r.SumReverseActive);
  num("sumforwardreactive", r.SumForwardReactive);
  num("sumreversereactive", r.SumReverseReactive);
  num("usagediff", r.UsageDiff);
  num("toubucket1wh", r.TOUBucket1Wh);
  num("demandpeakw", r.DemandPeakW);
  num("estimate", r.Estimate);
  // Tests presence and not content: an XML that is set but empty is still written, unlike the
  // other texts.
  if (r.XML) j["xml"] = *r.XML;
  str("meterstate", r.MeterState);
  return j;
}

nlohmann::ordered_json ToJSON(const MeterReads& reads, const date::time_zone* zone) {
  // Starting from an explicit array makes an empty list come out as [] instead of null.
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : reads) arr.push_back(ToJSON(r, zone));
  return arr;
}

// Works as an overlay: fields whose keys are absent keep what r already holds, so pass a fresh
// MeterRead for a plain decode. It stops at the first bad value, and the fields decoded before it
// stay changed.
Status FromJSON(const nlohmann::json& j, MeterRead& r) {
  if (!j.is_object()) return Fail("cannot decode " + TypeName(j) + " into a meter read");
  // The items of a plain json object come sorted by key, and capitals sort before small letters.
  // If the input has both "Portal" and "portal", the lower-case one is decoded last and wins.
  for (const auto& [key, value] : j.items()) {
    const FieldDecoder* f = FindField(key);
    if (!f) continue;
    // A null leaves a field untouched, except xml, where it clears the value. The test uses the
    // table's spelling, so "XML": null clears it too.
    if (value.is_null()) {
      if (f->key == "xml") r.XML.reset();
      continue;
    }
    if (auto st = f->decode(value, f->key, r); !st) return st;
  }
  return {};
}

// Unlike ToJSON, this writes zeros and empty texts, so a log line shows the same keys for each
// read. XML, Reading, Usage and LastMod are left out, and the time appears under billingtimestamp
// instead of datetime.
nlohmann::ordered_json LogObject(const MeterRead& r) {
  // A text is logged up to kLogTextLimit bytes (more than any column holds).
  auto text = [](const std::string& v) {
    // The cut must not fall inside a multi-byte character: by default, nlohmann's dump throws on
    // broken UTF-8, which would lose the log line.
    return v.size() <= kLogTextLimit ? v : v.substr(0, UTF8CutPoint(v, kLogTextLimit));
  };
  return {
      {"uniq", r.Uniq},
      {"portal", text(r.Portal)},
      {"account", text(r.Account)},
      {"locid", text(r.LocID)},
      {"metername", text(r.MeterName)},
      {"serialnumber", text(r.SerialNumber)},
      {"billingtimestamp", timefmt::FormatRFC3339(r.BillingTimestamp, nullptr)},
      {"multiplier", r.Multiplier},
      {"deviceid", text(r.DeviceID)},
      {"source", text(r.Source)},
      {"status", text(r.Status)},
      {"timezoneindex", r.TimezoneIndex},
      {"sumforwardactive", r.SumForwardActive},
      {"sumreverseactive", r.SumReverseActive},
      {"sumforwardreactive", r.SumForwardReactive},
      {"sumreversereactive", r.SumReverseReactive},
      {"usagediff", r.UsageDiff},
      {"toubucket1wh", r.TOUBucket1Wh},
      {"demandpeakw", r.DemandPeakW},
      {"estimate", r.Estimate},
      {"meterstate", text(r.MeterState)},
  };
}

nlohmann::ordered_json LogArray(const MeterReads& reads) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : reads) arr.push_back(LogObject(r));
  return arr;
}

// ---- what storing a read looks up ------------------------------------------------

Result<LastRead> GetLastGoodRead(const Context& ctx, Database& db, const std::string& serial, Time at) {
  // Only the serial number selects here, so a read stored under another portal can be the previous
  // one. The time is inclusive: a good read exactly at that time is returned itself.
  auto row = db.QueryRow(ctx, kSelectLastGoodRead, serial, at);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  LastRead last;
  last.Reading = c.Float();
  last.UsageDiff = c.Int();
  last.BillingTimestamp = c.NullTime();
  if (c.err()) return std::unexpected(*c.err());
  return last;
}

Result<UsageAvgs> GetUsageAvgs(const Context& ctx, Database& db, const std::string& serial) {
  // An aggregate without GROUP BY gives one row even for an unknown serial number, so no reads
  // means count 0 and average 0. COUNT and AVG both skip NULL: usages 10, NULL and 20 give count 2
  // and average 15.
  auto row = db.QueryRow(ctx, kSelectUsageAvgs, serial);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  UsageAvgs a;
  a.Count = c.Int();
  a.Avg = c.Float();
  if (c.err()) return std::unexpected(*c.err());
  return a;
}

Result<bool> HasReadAtOrAfter(const Context& ctx, Database& db, const std::string& portal, const std::string& serial,
                              Time at) {
  // Runs as a listing and not as a single-row query, so that finding nothing is a plain false. A
  // read at exactly the given time counts as well.
  auto rows = db.Query(ctx, kSelectNewerRead, portal, serial, at);
  if (!rows) return std::unexpected(rows.error());
  return !rows->empty();
}

Result<ReadContext> GetReadContext(const Context& ctx, Database& db, const MeterRead& read) {
  // Six parameters in the order of the question marks in the text. The EXISTS test stands in the
  // select list, ahead of both subqueries, so portal, serial and time come first although that
  // test is the last column.
  auto row = db.QueryRow(ctx, kSelectReadContext, read.Portal, read.SerialNumber, read.BillingTimestamp,
                         read.SerialNumber, read.SerialNumber, read.BillingTimestamp);
  if (!row) return std::unexpected(row.error());
  ReadContext out;
  // found is a constant 1 inside the joined subquery, so it is NULL only when the join matched
  // nothing. Testing the register instead would mistake a stored NULL for a missing read.
  if (!row->IsNull(0)) {
    Columns c(*row, 1);
    LastRead last;
    last.Reading = c.Float();
    last.UsageDiff = c.Int();
    last.BillingTimestamp = c.NullTime();
    if (c.err()) return std::unexpected(*c.err());
    out.last = last;
  }
  // Starts again at column 4, so the averages are read from the right place whether or not the
  // block above consumed the columns of the previous read.
  Columns c(*row, 4);
  out.hist.Count = c.Int();
  out.hist.Avg = c.Float();
  out.newer = c.Int() != 0;
  if (c.err()) return std::unexpected(*c.err());
  return out;
}

// ---- the rows of stored reads ----------------------------------------------------

Status InsertRead(const Context& ctx, Database& db, const MeterRead& read) {
  std::vector<Value> row;
  row.reserve(kValuesPerRow);
  // usagediff is filled from read.Usage, rounded with halves going away from zero (12.5 becomes
  // 13), and not from read.UsageDiff. toubucket1wh gets the same value as sumforwardactive.
  appendRow(row, read);
  // The affected count is not looked at, so success means that the statement ran; a read already
  // stored for that serial number and time also ends in success.
  auto r = db.ExecArgs(ctx, kInsertRead, row);
  if (!r) return std::unexpected(r.error());
  return {};
}

// Values lie flat, with row i starting at i * kValuesPerRow. rows_ must grow with each append,
// because StoreReadRows works out its slices from it.
void ReadRows::Append(const MeterRead& read) {
  appendRow(values_, read);
  ++rows_;
}

// Takes the rows by value because it moves their values out. Returns the indexes, in append order,
// of rows that may not have been stored. stored may be null; otherwise it is added to and not
// reset, and after an error it still holds the counts of the statements that ran before.
Result<std::vector<size_t>> StoreReadRows(const Context& ctx, Database& db, ReadRows rows, int64_t* stored) {
  std::vector<size_t> unsure;
  std::vector<Value> args;
  for (size_t done = 0; done < rows.rows_;) {
    // Takes the largest power of two that fits what is left: 100 rows go out as 64, 32 and 4. At
    // least one row is left inside the loop, so the halving stops at 1 at the latest.
    size_t n = kMaxRowsPerInsert;
    while (n > rows.rows_ - done) n /= 2;
    const auto from = rows.values_.begin() + static_cast<std::ptrdiff_t>(done * kValuesPerRow);
    args.assign(std::make_move_iterator(from),
                std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n * kValuesPerRow)));
    auto r = db.ExecArgs(ctx, insertText(n), args);
    if (!r) return std::unexpected(r.error());
    if (stored) *stored += static_cast<int64_t>(r->affected);
    // The count tells how many rows were skipped but not which ones. If 63 of 64 went in, all 64
    // indexes are returned and the caller has to find the missing one.
    if (r->affected != n)
      for (size_t i = done; i < done + n; ++i) unsure.push_back(i);
    done += n;
  }
  return unsure;
}

// ---- what a batch writer loads of a meter ----------------------------------------

Result<ServerClock> GetServerClock(const Context& ctx, Database& db) {
  auto row = db.QueryRow(ctx, kSelectNow);
  if (!row) return std::unexpected(row.error());
  auto clock = scanClock(*row);
  // The clock is all this call is for, so a failed conversion is an error; the state loaders below
  // leave their now field empty instead.
  if (!clock) return Fail("the server's clock did not convert", ErrorKind::Internal);
  return *clock;
}

// A stored value that does not convert is no error: the call succeeds early without setting
// readsOK. Callers must check readsOK before they use newest or prev, and check now separately.
Result<MeterReadState> GetMeterReadState(const Context& ctx, Database& db, const std::string& serial) {
  auto row = db.QueryRow(ctx, kSelectMeterState, serial, serial);
  if (!row) return std::unexpected(row.error());
  MeterReadState st;
  st.now = scanClock(*row);
  st.isolation = row->Str(2);
  st.divPrecision = row->Int(3);
  // NULL means that the serial number has no reads and leaves newest empty. A value that is there
  // but unreadable, such as a zero date, would look the same, so that case returns before readsOK
  // is set.
  if (!row->IsNull(4)) {
    st.newest = parseLocal(row->Raw(4));
    if (!st.newest) return st;
  }
  if (!row->IsNull(5)) {
    auto reg = row->StrictFloat(5);
    if (!reg) return st;
    st.prev = *reg;
  }
  st.readsOK = true;
  return st;
}

Result<std::vector<RecentRead>> GetRecentGoodReads(const Context& ctx, Database& db, const std::string& serial) {
  auto rows = db.Query(ctx, kSelectRecentGoodReads, serial);
  if (!rows) return std::unexpected(rows.error());
  std::vector<RecentRead> out;
  out.reserve(rows->size());
  for (const auto& r : *rows) {
    auto at = parseLocal(r.Raw(0));
    auto diff = r.StrictInt(1);
    // One unreadable row fails the call, since skipping it would leave a list that no longer
    // matches the reads the server counts in its own average.
    if (!at || !diff) return Fail("a recent read did not convert", ErrorKind::Internal);
    out.push_back({*at, *diff});
  }
  return out;
}

namespace {

// The key list of keys [from, to) as JSON text; serial numbers and portals
// are valid UTF-8 (a byte that is not would be replaced, never matched).
std::string keyList(size_t from, size_t to, const std::function<std::pair<std::string_view, std::string_view>(size_t)>& key) {
  nlohmann::json list = nlohmann::json::array();
  // i is the position in the caller's whole list and not in the chunk, so the ki that comes back
  // can index the caller's results directly.
  for (size_t i = from; i < to; ++i) {
    auto [serial, portal] = key(i);
    // The first element is a number, so nlohmann builds a three-element array, which is what the
    // paths $[0], $[1] and $[2] of the lookup expect.
    list.push_back({i, serial, portal});
  }
  // The default handler would throw on invalid UTF-8, and one bad key would then fail the whole
  // lookup.
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Runs sql over the keys in chunks, handing each row to fn with its key's
// index; fn's error ends the walk.
Status eachKeyRow(const Context& ctx, Database& db, const char* sql, size_t n,
                  const std::function<std::pair<std::string_view, std::string_view>(size_t)>& key,
                  const std::function<Status(size_t, const Row&)>& fn) {
  // 2500 keys run as three statements, over 0 to 999, 1000 to 1999 and 2000 to 2499; no keys means
  // no query. Depending on the SQL, fn may see a key several times or not at all.
  for (size_t from = 0; from < n; from += kKeysPerLookup) {
    const size_t to = std::min(n, from + kKeysPerLookup);
    auto rows = db.Query(ctx, sql, keyList(from, to, key));
    if (!rows) return std::unexpected(rows.error());
    for (const auto& row : *rows) {
      // Each statement run through here must select ki as its first column. The range check guards
      // the callbacks, which index their vectors with it unchecked.
      auto ki = row.StrictInt(0);
      if (!ki || *ki < static_cast<int64_t>(from) || *ki >= static_cast<int64_t>(to))
        return Fail("a key index did not convert", ErrorKind::Internal);
      if (auto st = fn(static_cast<size_t>(*ki), row); !st) return st;
    }
  }
  return {};
}

// Gives an empty column the same value that GetMeterLinksOf uses for a serial number without a
// meter row, so a link field is never empty.
std::string orUnassigned(std::string v) { return v.empty() ? std::string(kUnassigned) : std::move(v); }

}  // namespace

// The result has one entry per serial, in the same order. One meter row gives its links, none
// gives unassigned links with a NotFound error inside, and several give nullopt because the serial
// number is then ambiguous. A serial listed twice is answered twice, since each position is a key
// of its own.
Result<std::vector<std::optional<MeterLinks>>> GetMeterLinksOf(const Context& ctx, Database& db,
                                                                const std::vector<std::string>& serials) {
  std::vector<std::optional<MeterLinks>> out(serials.size());
  std::vector<int> rows(serials.size(), 0);
  auto st = eachKeyRow(
      ctx, db, kSelectLinksOfKeys, serials.size(),
      [&](size_t i) { return std::pair<std::string_view, std::string_view>(serials[i], ""); },
      [&](size_t i, const Row& row) -> Status {
        // Only the first row is kept; later ones are just counted, and the loop after the walk
        // then clears the entry.
        if (++rows[i] == 1) out[i] = MeterLinks{orUnassigned(row.Str(1)), orUnassigned(row.Str(2)),
                                                orUnassigned(row.Str(3)), std::nullopt};
        return {};
      });
  if (!st) return std::unexpected(st.error());
  for (size_t i = 0; i < serials.size(); ++i) {
    if (rows[i] > 1) {
      out[i].reset();
    } else if (rows[i] == 0) {
      out[i] = MeterLinks{std::string(kUnassigned), std::string(kUnassigned), std::string(kUnassigned),
                          Error(kNoRows, ErrorKind::NotFound)};
    }
  }
  return out;
}

Result<std::vector<KeyReadState>> GetMeterReadStates(const Context& ctx, Database& db,
                                                     const std::vector<MeterKey>& keys) {
  std::vector<KeyReadState> out(keys.size());
  auto st = eachKeyRow(
      ctx, db, kSelectReadStatesOfKeys, keys.size(),
      [&](size_t i) { return std::pair<std::string_view, std::string_view>(keys[i].serial, keys[i].portal); },
      [&](size_t i, const Row& row) -> Status {
        KeyReadState& k = out[i];
        // Column 1 is the newest read of the serial number in any portal, column 2 the newest in
        // the key's own portal.
        for (auto [col, field] : {std::pair{1, &k.newest}, std::pair{2, &k.newestHere}}) {
          if (row.IsNull(static_cast<size_t>(col))) continue;
          *field = parseLocal(row.Raw(static_cast<size_t>(col)));
          // Returning success here lets the walk go on: a value that does not convert costs only
          // this key, whose ok is not set, and the other keys still get their state.
          if (!*field) return {};
        }
        if (!row.IsNull(3)) {
          auto reg = row.StrictFloat(3);
          if (!reg) return {};
          k.prev = *reg;
        }
        k.ok = true;
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<std::vector<std::pair<size_t, RecentRead>>> GetRecentGoodReadsOf(const Context& ctx, Database& db,
                                                                        const std::vector<MeterKey>& keys) {
  // A flat list tagged with key indexes, ordered by key and then by time. A key without recent
  // good reads has no entry, so callers must not expect each index to appear.
  std::vector<std::pair<size_t, RecentRead>> out;
  auto st = eachKeyRow(
      ctx, db, kSelectRecentGoodReadsOfKeys, keys.size(),
      [&](size_t i) { return std::pair<std::string_view, std::string_view>(keys[i].serial, keys[i].portal); },
      [&](size_t i, const Row& row) -> Status {
        auto at = parseLocal(row.Raw(1));
        auto diff = row.StrictInt(2);
        if (!at || !diff) return Fail("a recent read did not convert", ErrorKind::Internal);
        out.push_back({i, RecentRead{*at, *diff}});
        return {};
      });
  if (!st) return std::unexpected(st.error());
  return out;
}

Result<SessionReadState> GetSessionReadState(const Context& ctx, Database& db) {
  auto row = db.QueryRow(ctx, kSelectSessionReadState);
  if (!row) return std::unexpected(row.error());
  SessionReadState st;
  // A clock that does not convert leaves now empty without an error, so callers must test it
  // before use.
  st.now = scanClock(*row);
  st.isolation = row->Str(2);
  st.divPrecision = row->Int(3);
  return st;
}

Status InsertFirstRead(Database& db, const MeterRead& read) {
  const Context ctx;
  // UsageDiff is stored as given, whereas InsertRead derives that column from Usage; a caller has
  // to fill the field that fits the function it calls.
  auto r = db.Exec(ctx, kInsertFirstRead, read.Portal, read.Account, read.LocID, read.SerialNumber, read.DeviceID,
                   read.Source, read.BillingTimestamp, read.Multiplier, read.SumForwardActive, read.UsageDiff);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status InsertFirstReads(Database& db, const std::vector<MeterRead>& reads) {
  // Without this return, the statement would go out with the placeholders of one row and no values
  // for them.
  if (reads.empty()) return {};
  // kInsertFirstRead with the placeholders of n rows (never input).
  const std::string_view one(kInsertFirstRead);
  // The last opening parenthesis of the text starts the placeholder tuple, so the substring from
  // there is the whole "(?, ...)". This holds only while the tuple contains no parenthesis of its
  // own, such as a function call.
  const size_t values = one.rfind('(');
  std::string sql(one);
  std::vector<Value> args;
  args.reserve(reads.size() * 10);
  for (size_t i = 0; i < reads.size(); ++i) {
    // The base text already has the first tuple, so three reads add two more. All reads go into
    // one statement of ten parameters each, and a single duplicate fails it.
    if (i) sql += ',' + std::string(one.substr(values));
    const MeterRead& r = reads[i];
    // Pointers keep the loop from copying each string into the initializer list. This order and
    // the four values after it must follow the column list of kInsertFirstRead.
    for (const std::string* v : {&r.Portal, &r.Account, &r.LocID, &r.SerialNumber, &r.DeviceID, &r.Source})
      args.push_back(detail::ToValue(*v));
    args.push_back(detail::ToValue(r.BillingTimestamp));
    args.push_back(detail::ToValue(r.Multiplier));
    args.push_back(detail::ToValue(r.SumForwardActive));
    args.push_back(detail::ToValue(r.UsageDiff));
  }
  auto res = db.ExecArgs(Context{}, sql, args);
  if (!res) return std::unexpected(res.error());
  return {};
}

Result<MeterReads> GetAllMeterReads(Database& db, const Meter& meter) {
  const Context ctx;
  // Portal and serial number must both match, so reads of the same serial number under another
  // portal are not listed, unlike in the previous-read and average lookups.
  return scanReads(db.Query(ctx, kSelectReadsOfMeter, meter.Portal, meter.SerialNumber),
                   "failed to get all reads for meter: ");
}

Result<MeterReads> GetAllMeterReadsDateRange(Database& db, Time from, Time to, const Meter& meter) {
  const Context ctx;
  // from and to are bound in that order; when from is later than to, no row matches and the result
  // is an empty list, not an error.
  return scanReads(db.Query(ctx, kSelectReadsOfMeterInRange, meter.Portal, meter.SerialNumber, from, to),
                   "failed to get list of meter reads for date range: ");
}

}  // namespace vorla::database
