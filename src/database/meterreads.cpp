#include "database/meterreads.h"

#include <date/date.h>
#include <date/tz.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <limits>
#include <unordered_map>
#include <utility>

#include "clog/clog.h"
#include "common/strings.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "database/portals.h"

namespace vorla::database {

namespace {

// The columns every listing selects, in the order scanRead reads them.
#define READ_COLUMNS                                                                                     \
  "uniq, portal, account, locid, serialnumber, deviceid, source, status, billingtimestamp, lastmod, "   \
  "multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive, usagediff, " \
  "toubucket1wh, timezoneindex, demandpeakw, est, xml"

constexpr const char* kSelectReadsOfMeter = "SELECT " READ_COLUMNS " FROM meterreads WHERE portal = ? AND serialnumber = ?";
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

// What InsertMeterRead looks up before it stores a read, in one round trip:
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

constexpr const char* kInsertRead =
    "INSERT IGNORE INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, "
    "multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive, usagediff, "
    "toubucket1wh, status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

constexpr const char* kInsertFirstRead =
    "INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, "
    "multiplier, sumforwardactive, usagediff) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";

// ---- reading rows ------------------------------------------------------------

Result<MeterRead> scanRead(const Row& row) {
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
  if (c.err()) return std::unexpected(*c.err());
  return r;
}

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

// ---- the steps of InsertMeterRead ----------------------------------------------

struct LastRead {
  double Reading = 0;
  int64_t UsageDiff = 0;
  Time BillingTimestamp = ZeroTime();
};

// The newest good read of the serial number at or before t; NotFound when
// there is none.
Result<LastRead> getLastMeterRead(const Context& ctx, Database& db, const std::string& serial, Time t) {
  auto row = db.QueryRow(ctx, kSelectLastGoodRead, serial, t);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  LastRead last;
  last.Reading = c.Float();
  last.UsageDiff = c.Int();
  last.BillingTimestamp = c.NullTime();
  if (c.err()) return std::unexpected(*c.err());
  return last;
}

struct UsageAvgs {
  int64_t Count = 0;
  double Avg = 0;
};

Result<UsageAvgs> getMeterUsageAvgs(const Context& ctx, Database& db, const MeterRead& read) {
  auto row = db.QueryRow(ctx, kSelectUsageAvgs, read.SerialNumber);
  if (!row) return std::unexpected(row.error());
  Columns c(*row);
  UsageAvgs a;
  a.Count = c.Int();
  a.Avg = c.Float();
  if (c.err()) return std::unexpected(*c.err());
  return a;
}

// What the steps of InsertMeterRead look up, fetched together; last holds
// the previous-read lookup's outcome (NotFound when there is none).
struct ReadContext {
  Result<LastRead> last = std::unexpected(Error(kNoRows, ErrorKind::NotFound));
  UsageAvgs hist;
  bool newer = false;
};

// getReadContext runs kSelectReadContext. Any failure, including a value that
// does not convert, fails the whole lookup: the caller then takes the steps
// one statement at a time, as they report their own failures.
Result<ReadContext> getReadContext(const Context& ctx, Database& db, const MeterRead& read) {
  auto row = db.QueryRow(ctx, kSelectReadContext, read.Portal, read.SerialNumber, read.BillingTimestamp,
                         read.SerialNumber, read.SerialNumber, read.BillingTimestamp);
  if (!row) return std::unexpected(row.error());
  ReadContext out;
  if (!row->IsNull(0)) {
    Columns c(*row, 1);
    LastRead last;
    last.Reading = c.Float();
    last.UsageDiff = c.Int();
    last.BillingTimestamp = c.NullTime();
    if (c.err()) return std::unexpected(*c.err());
    out.last = last;
  }
  Columns c(*row, 4);
  out.hist.Count = c.Int();
  out.hist.Avg = c.Float();
  out.newer = c.Int() != 0;
  if (c.err()) return std::unexpected(*c.err());
  return out;
}

nlohmann::ordered_json LogAMIConfig(const config::AMIConfig& a) {
  return {
      {"DiscoMode", a.DiscoMode},
      {"DiscoDeadline", a.DiscoDeadline},
      {"DiscoSaturday", a.DiscoSaturday},
      {"DiscoSunday", a.DiscoSunday},
      {"MlppSetcreditDelay", a.MlppSetcreditDelay},
      {"ReadAvgDaysMin", a.ReadAvgDaysMin},
      {"ReadUsageThreshold", a.ReadUsageThreshold},
      {"ReadMaxPerc", a.ReadMaxPerc},
      {"ReadMinPerc", a.ReadMinPerc},
      {"ReadMaxUsage", a.ReadMaxUsage},
  };
}

// isSuspectRead is the plausibility check: true when the read's usage is out
// of what the meter's recent history and the portal's thresholds allow. The
// history is looked up unless known is given.
bool isSuspectRead(const Context& ctx, Database& db, MeterRead& read, const UsageAvgs* known) {
  const auto log = clog::Get(&ctx);

  config::AMIConfig ami;  // all 0: a context without configuration or a portal without an entry
  double threshold = 0, maxUsage = 0, maxPerc = 0, minPerc = 0;
  if (ctx.cfg) {
    if (auto it = ctx.cfg->AmiConfig.find(read.Portal); it != ctx.cfg->AmiConfig.end()) ami = it->second;
    threshold = ctx.cfg->GetReadUsageThresHold(read.Portal);
    maxUsage = ctx.cfg->GetReadMaxUsage(read.Portal);
    maxPerc = ctx.cfg->GetReadMaxPerc(read.Portal);
    minPerc = ctx.cfg->GetReadMinPerc(read.Portal);
  }

  UsageAvgs hist;
  if (known) {
    hist = *known;
  } else if (auto a = getMeterUsageAvgs(ctx, db, read); a) {
    hist = *a;
  } else {
    log.Error("failed to get average usage for meter", {{"read", LogObject(read)}, {"error", a.error().msg}});
  }
  log.LogLazy(clog::Level::Debug, "VEE information", [&] {
    return clog::Fields{{"portal", read.Portal},
                        {"cfg", LogAMIConfig(ami)},
                        {"usageDiffCount", hist.Count},
                        {"usageDiffAvg", hist.Avg}};
  });

  if (threshold == 0 || ami.ReadAvgDaysMin == 0) {
    log.Warn("meter read VEE is disabled for this portal");
    return false;
  }

  if (hist.Count < ami.ReadAvgDaysMin) {
    if (read.Usage > maxUsage) {
      read.Status = kReadSuspect;
      log.LogLazy(clog::Level::Warn, "usage is greater than max read usage, flagging as suspect", [&] {
        return clog::Fields{{"serialnumber", read.SerialNumber},
                            {"billingtimestamp", timefmt::FormatRFC3339(read.BillingTimestamp, nullptr)},
                            {"reading", read.SumForwardActive},
                            {"usage", read.Usage},
                            {"max_usage", maxUsage}};
      });
      return true;
    }
    return false;
  }

  if (!(read.Usage > threshold)) return false;
  const bool avgAbove = hist.Avg > threshold;
  const double maxUsageDiff = maxPerc * hist.Avg;
  const double minUsageDiff = minPerc * hist.Avg;
  const bool aboveMax = read.Usage > maxUsageDiff;
  const bool belowMin = read.Usage < minUsageDiff;
  if (avgAbove || aboveMax || belowMin) {
    log.LogLazy(clog::Level::Warn, "meter read is out of bounds, flagging as suspect", [&] {
      return clog::Fields{{"serialnumber", read.SerialNumber},
                          {"usage_diff_count", hist.Count},
                          {"usage_diff_min", ami.ReadAvgDaysMin},
                          {"usage", read.Usage},
                          {"usage_threshold", threshold},
                          {"is_greater_than_usage_threshold", true},
                          {"usage_diff_avg", hist.Avg},
                          {"usage_diff_threshold", threshold},
                          {"is_greater_than_usage_diff_threshold", avgAbove},
                          {"max_usage_diff", maxUsageDiff},
                          {"is_greater_than_max_usage_diff", aboveMax},
                          {"min_usage_diff", minUsageDiff},
                          {"is_less_than_min_usage_diff", belowMin}};
    });
    return true;
  }
  return false;
}

// isNewerRead is true when the portal already holds a read of the meter at or
// after this read's time. A failed lookup is logged and counts as none.
bool isNewerRead(const Context& ctx, Database& db, const MeterRead& read) {
  auto rows = db.Query(ctx, kSelectNewerRead, read.Portal, read.SerialNumber, read.BillingTimestamp);
  if (!rows) {
    clog::Get(&ctx).Error("failed checking for newer meter read in system",
                          {{"read", LogObject(read)}, {"error", rows.error().msg}});
    return false;
  }
  return !rows->empty();
}

// Decimal digits of the integer part of v; 0 below 1.
int countDigits(double v) {
  double ip = std::trunc(v);
  if (!(ip >= 1) || !std::isfinite(ip)) return 0;
  int c = 0;
  while (ip >= 1) {
    ip = std::floor(ip / 10);
    ++c;
  }
  return c;
}

// ---- JSON decoding -----------------------------------------------------------

std::string TypeName(const nlohmann::json& v) { return v.type_name(); }

Status DecodeString(const nlohmann::json& v, std::string_view key, std::string& out) {
  if (!v.is_string()) return Fail("cannot decode " + TypeName(v) + " into " + std::string(key) + " (text)");
  out = v.get<std::string>();
  return {};
}

Status DecodeFloat(const nlohmann::json& v, std::string_view key, double& out) {
  if (!v.is_number()) return Fail("cannot decode " + TypeName(v) + " into " + std::string(key) + " (number)");
  out = v.get<double>();
  return {};
}

Status DecodeInt(const nlohmann::json& v, std::string_view key, int64_t& out) {
  if (v.is_number_integer() && !v.is_number_unsigned()) {
    out = v.get<int64_t>();
    return {};
  }
  if (v.is_number_unsigned() && v.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(v.get<uint64_t>());
    return {};
  }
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

struct FieldDecoder {
  std::string_view key;
  Decoder decode;
};

#define STR_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeString(v, key, r.f); }}
#define FLOAT_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeFloat(v, key, r.f); }}
#define INT_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeInt(v, key, r.f); }}
#define TIME_FIELD(k, f) {k, [](const nlohmann::json& v, std::string_view key, MeterRead& r) { return DecodeTime(v, key, r.f); }}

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
  nlohmann::ordered_json j;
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
  if (r.XML) j["xml"] = *r.XML;
  str("meterstate", r.MeterState);
  return j;
}

nlohmann::ordered_json ToJSON(const MeterReads& reads, const date::time_zone* zone) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : reads) arr.push_back(ToJSON(r, zone));
  return arr;
}

Status FromJSON(const nlohmann::json& j, MeterRead& r) {
  if (!j.is_object()) return Fail("cannot decode " + TypeName(j) + " into a meter read");
  for (const auto& [key, value] : j.items()) {
    const FieldDecoder* f = FindField(key);
    if (!f) continue;
    if (value.is_null()) {
      if (f->key == "xml") r.XML.reset();
      continue;
    }
    if (auto st = f->decode(value, f->key, r); !st) return st;
  }
  return {};
}

nlohmann::ordered_json LogObject(const MeterRead& r) {
  return {
      {"uniq", r.Uniq},
      {"portal", r.Portal},
      {"account", r.Account},
      {"locid", r.LocID},
      {"metername", r.MeterName},
      {"serialnumber", r.SerialNumber},
      {"billingtimestamp", timefmt::FormatRFC3339(r.BillingTimestamp, nullptr)},
      {"multiplier", r.Multiplier},
      {"deviceid", r.DeviceID},
      {"source", r.Source},
      {"status", r.Status},
      {"timezoneindex", r.TimezoneIndex},
      {"sumforwardactive", r.SumForwardActive},
      {"sumreverseactive", r.SumReverseActive},
      {"sumforwardreactive", r.SumForwardReactive},
      {"sumreversereactive", r.SumReverseReactive},
      {"usagediff", r.UsageDiff},
      {"toubucket1wh", r.TOUBucket1Wh},
      {"demandpeakw", r.DemandPeakW},
      {"estimate", r.Estimate},
      {"meterstate", r.MeterState},
  };
}

nlohmann::ordered_json LogArray(const MeterReads& reads) {
  auto arr = nlohmann::ordered_json::array();
  for (const auto& r : reads) arr.push_back(LogObject(r));
  return arr;
}

// ---- operations --------------------------------------------------------------

double meterMaxRead(int digits) { return std::pow(10.0, digits) - 1; }

namespace {

// The INSERT of n rows (n a power of two up to kMaxRowsPerInsert): a few
// texts only, so each connection prepares each of them once.
constexpr size_t kMaxRowsPerInsert = 64;
constexpr size_t kValuesPerRow = 15;
// Rows held by a MeterReadWriter before it stores them unasked.
constexpr size_t kMaxHeldRows = 256;

const std::string& insertText(size_t rows) {
  static const std::vector<std::string> texts = [] {
    std::vector<std::string> t(kMaxRowsPerInsert + 1);
    for (size_t n = 1; n <= kMaxRowsPerInsert; n *= 2) {
      t[n] = kInsertRead;
      for (size_t i = 1; i < n; ++i) t[n] += ", (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
    }
    return t;
  }();
  return texts[rows];
}

// The row InsertMeterRead stores for a read, as kInsertRead's parameters.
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

// A serial number folded so that two the database may take for the same (by
// its collation: case, trailing spaces) fold alike; nullopt for one with
// bytes outside printable ASCII, whose matches are not worked out here.
std::optional<std::string> foldSerial(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c > 0x7e) return std::nullopt;
    out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

}  // namespace

// ---- carried state of a writer's meters ---------------------------------------

namespace {

// What a writer loads of a meter before carrying it: the clock and settings
// of the session (NOW() and the epoch second of the same statement, the
// isolation level, the scale AVG() gives), the newest stored read of the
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

constexpr const char* kSelectNow = "SELECT NOW(), UNIX_TIMESTAMP()";

// Widths of the columns a lookup compares; longer text would be cut on insert.
constexpr size_t kSerialChars = 64;
// A meter's state is loaded at most this often; after that its reads are looked up.
constexpr int kMaxLoads = 4;
// How far the server's clock may run ahead of the time measured here between
// two statements, and how old a reading of it may get before it is read again.
constexpr std::chrono::seconds kClockMargin{2};
constexpr std::chrono::seconds kClockRefresh{1};
// usagediff values that convert to BIGINT without change.
constexpr double kMaxUsageDiff = 4611686018427387904.0;  // 2^62

// A DATETIME as the server sends it, as a local time; nullopt for any other
// text (a zero date among them).
std::optional<date::local_seconds> parseLocal(const std::optional<std::string>& raw) {
  if (!raw || raw->size() != 19) return std::nullopt;
  const std::string_view s = *raw;
  int y, mo, d, h, mi, sec;
  if (!timefmt::ParseDigits(s, 0, 4, y) || s[4] != '-' || !timefmt::ParseDigits(s, 5, 2, mo) || s[7] != '-' ||
      !timefmt::ParseDigits(s, 8, 2, d) || s[10] != ' ' || !timefmt::ParseDigits(s, 11, 2, h) || s[13] != ':' ||
      !timefmt::ParseDigits(s, 14, 2, mi) || s[16] != ':' || !timefmt::ParseDigits(s, 17, 2, sec))
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  return date::local_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{sec};
}

// AVG() of integers as the server gives it: the quotient rounded half away
// from zero to four places, read from its decimal text. nullopt when the
// numbers are too large to work out here.
std::optional<double> serverAverage(int64_t sum, int64_t count) {
  if (count <= 0) return 0.0;
  const bool negative = sum < 0;
  const uint64_t s = negative ? 0 - static_cast<uint64_t>(sum) : static_cast<uint64_t>(sum);
  const auto n = static_cast<uint64_t>(count);
  uint64_t whole = s / n;
  const uint64_t rest = s % n;
  if (n > std::numeric_limits<uint64_t>::max() / 20000) return std::nullopt;
  uint64_t frac = (rest * 20000 + n) / (2 * n);  // rest/n in ten-thousandths, halves up
  if (frac == 10000) {
    ++whole;
    frac = 0;
  }
  char buf[48];
  char* p = buf;
  if (negative && (whole != 0 || frac != 0)) *p++ = '-';
  p = std::to_chars(p, buf + 24, whole).ptr;
  *p++ = '.';
  for (uint64_t div = 1000; div > 0; div /= 10) *p++ = static_cast<char>('0' + frac / div % 10);
  double v = 0;
  if (std::from_chars(buf, p, v).ec != std::errc()) return std::nullopt;
  return v;
}

// differs tells how a carried answer differs from the one a lookup gave;
// nullopt when it does not.
std::optional<std::string> differs(const ReadContext& carried, const ReadContext& looked) {
  auto bits = [](double v) {
    uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    return b;
  };
  auto show = [](const ReadContext& c) {
    std::string s = c.last ? "previous " + std::to_string(c.last->Reading) : "no previous";
    s += ", " + std::to_string(c.hist.Count) + " recent, average " + std::to_string(c.hist.Avg);
    s += c.newer ? ", newer read" : ", no newer read";
    return s;
  };
  const bool same = carried.last.has_value() == looked.last.has_value() &&
                    (!carried.last || bits(carried.last->Reading) == bits(looked.last->Reading)) &&
                    (carried.last || carried.last.error().kind == looked.last.error().kind) &&
                    carried.hist.Count == looked.hist.Count && bits(carried.hist.Avg) == bits(looked.hist.Avg) &&
                    carried.newer == looked.newer;
  if (same) return std::nullopt;
  return show(carried) + " carried, " + show(looked) + " looked up";
}

}  // namespace

struct MeterReadWriter::Carry {
  struct Meter {
    std::string serial;  // its spelling in the batch
    bool mixed = false;  // spelt two ways in the batch: never carried
    bool valid = false;  // the fields below hold
    int loads = 0;
    std::optional<date::local_seconds> newest;  // newest stored read, any status or portal
    std::optional<double> prev;                 // register of the newest good read
    // Good reads that may count in the averages, oldest first, with usagediff.
    std::deque<std::pair<date::local_seconds, int64_t>> recent;
  };

  // The reads answered so far, and whether carried answers are checked.
  Counts counts;
  bool check = false;

  std::unordered_map<std::string, Meter> meters;  // by folded serial number
  bool off = false;                               // nothing is carried any more
  bool settingsChecked = false;

  // The server's clock as last read: NOW(), the same instant as an epoch
  // second, and when the statement that read it was sent.
  date::local_seconds nowLocal{};
  Time nowAt{};
  std::chrono::steady_clock::time_point sentAt{};

  // The read under way: its meter, its local time, and whether a stored
  // row of it moves the meter's state on (else the state is dropped).
  Meter* cur = nullptr;
  date::local_seconds curAt{};
  bool advance = false;

  // For each held row, the meter whose state counts it as stored (nullptr:
  // none), so a row the table keeps out sends that state to be loaded again.
  std::vector<Meter*> heldMeters;

  // begin answers a read from the meter's carried state, loading it first
  // when needed; nullopt when the read must be looked up.
  std::optional<ReadContext> begin(const Context& ctx, Database& db, const MeterRead& read) {
    cur = nullptr;
    advance = false;
    if (off) return std::nullopt;
    const date::time_zone* zone = db.Zone();
    if (!db.InTx() || !zone) {
      off = true;  // no snapshot to carry anything through
      return std::nullopt;
    }
    const auto key = foldSerial(read.SerialNumber);
    if (!key) {
      // Such a serial number may match others in ways not worked out here.
      off = true;
      return std::nullopt;
    }
    auto [it, fresh] = meters.try_emplace(*key);
    Meter& m = it->second;
    if (fresh) {
      m.serial = read.SerialNumber;
    } else if (m.serial != read.SerialNumber) {
      m.mixed = true;
    }
    if (m.mixed) {
      m.valid = false;
      return std::nullopt;
    }
    cur = &m;
    if ((!read.Status.empty() && read.Status != kReadSuspect) || read.SerialNumber.size() > kSerialChars)
      return std::nullopt;
    const date::local_seconds at = zone->to_local(read.BillingTimestamp);
    const auto year = static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(at)}.year());
    if (year < 1000 || year > 9999) return std::nullopt;
    curAt = at;
    if (!m.valid && (m.loads >= kMaxLoads || !load(ctx, db, m) || off)) return std::nullopt;
    if (m.newest && at <= *m.newest) return std::nullopt;  // a stored read may be at or after it
    advance = true;
    auto hist = recent(ctx, db, m);
    if (!hist) return std::nullopt;
    ReadContext out;
    if (m.prev) out.last = LastRead{*m.prev, 0, ZeroTime()};
    out.hist = *hist;
    out.newer = false;
    return out;
  }

  // stored tells the meter of the read under way that its row is held to be
  // stored, as the next row of heldMeters.
  void stored(const MeterRead& read) {
    Meter* m = std::exchange(cur, nullptr);
    heldMeters.push_back(nullptr);
    if (!m) return;
    const bool good = read.Status.empty();
    const double usage = std::round(read.Usage);
    // Rows the table would store otherwise than given, or that a collision
    // could keep out, leave the state to be loaded again.
    if (!advance || !m->valid || (!good && read.Status != kReadSuspect) || !std::isfinite(read.SumForwardActive) ||
        (good && read.SumForwardActive == 0 && std::signbit(read.SumForwardActive)) ||
        !(std::fabs(usage) < kMaxUsageDiff)) {
      m->valid = false;
      return;
    }
    m->newest = curAt;
    heldMeters.back() = m;
    if (good) {
      m->prev = read.SumForwardActive;
      m->recent.emplace_back(curAt, static_cast<int64_t>(usage));
    }
  }

  void dropAll() {
    cur = nullptr;
    heldMeters.clear();
    for (auto& [key, m] : meters) m.valid = false;
  }

  // load reads the meter's state from the table; false when it cannot be
  // carried (the state stays invalid).
  bool load(const Context& ctx, Database& db, Meter& m) {
    m.valid = false;
    ++m.loads;
    ++counts.loads;
    const auto sent = std::chrono::steady_clock::now();
    auto row = db.QueryRow(ctx, kSelectMeterState, m.serial, m.serial);
    if (!row) return false;
    if (!settingsChecked) {
      // Only a snapshot keeps the table as this writer knows it; the averages
      // are worked out at the server's default scale only.
      settingsChecked = true;
      if (row->Str(2) != "REPEATABLE-READ" || row->Int(3) != 4) off = true;
    }
    if (off || !clock(db, *row, sent)) return false;
    m.newest.reset();
    if (!row->IsNull(4)) {
      m.newest = parseLocal(row->Raw(4));
      if (!m.newest) return false;
    }
    m.prev.reset();
    if (!row->IsNull(5)) {
      auto reg = row->StrictFloat(5);
      if (!reg) return false;
      m.prev = *reg;
    }
    auto rows = db.Query(ctx, kSelectRecentGoodReads, m.serial);
    if (!rows) return false;
    m.recent.clear();
    for (const auto& r : *rows) {
      auto at = parseLocal(r.Raw(0));
      auto diff = r.StrictInt(1);
      if (!at || !diff) return false;
      m.recent.emplace_back(*at, *diff);
    }
    m.valid = true;
    return true;
  }

  // clock takes the server's NOW() and epoch second from columns 0 and 1 of
  // a row; false when they are not what this zone makes of each other.
  bool clock(Database& db, const Row& row, std::chrono::steady_clock::time_point sent) {
    auto local = parseLocal(row.Raw(0));
    auto epoch = row.StrictInt(1);
    if (!local || !epoch) return false;
    const Time at{std::chrono::seconds{*epoch}};
    if (db.Zone()->to_local(at) != *local) {
      off = true;  // the session's zone and this one disagree
      return false;
    }
    if (at >= nowAt) {
      nowLocal = *local;
      nowAt = at;
      sentAt = sent;
    }
    return true;
  }

  // recent gives the count and average of the meter's good reads of the last
  // seven days as a lookup run now would (its NOW() lies between the last
  // one read and that plus the time since, with a margin); nullopt when a
  // read lies at the edge in that span, or the numbers are out of reach.
  std::optional<UsageAvgs> recent(const Context& ctx, Database& db, Meter& m) {
    auto now = std::chrono::steady_clock::now();
    if (now - sentAt > kClockRefresh) {
      auto row = db.QueryRow(ctx, kSelectNow);
      if (!row || !clock(db, *row, now)) return std::nullopt;
      now = std::chrono::steady_clock::now();
    }
    const Time hiAt = nowAt + std::chrono::ceil<std::chrono::seconds>(now - sentAt) + kClockMargin;
    const date::time_zone* zone = db.Zone();
    if (zone->get_info(nowAt).offset != zone->get_info(hiAt).offset) return std::nullopt;
    const date::local_seconds loEdge = nowLocal - date::days{7};
    const date::local_seconds hiEdge = loEdge + (hiAt - nowAt);
    while (!m.recent.empty() && m.recent.front().first <= loEdge) m.recent.pop_front();
    if (!m.recent.empty() && m.recent.front().first <= hiEdge) return std::nullopt;
    int64_t sum = 0;
    for (const auto& [at, diff] : m.recent)
      if (__builtin_add_overflow(sum, diff, &sum)) return std::nullopt;
    const auto count = static_cast<int64_t>(m.recent.size());
    auto avg = serverAverage(sum, count);
    if (!avg) return std::nullopt;
    return UsageAvgs{count, *avg};
  }
};

// insertMeterRead is InsertMeterRead; with a writer, the row may be held by it
// instead of inserted at once.
Status insertMeterRead(const Context& ctx, Database& db, MeterRead& read, MeterReadWriter* w) {
  const auto log = clog::Get(&ctx);

  if (read.Portal.empty()) read.Portal = getPortal(db, "", "", read.SerialNumber);
  std::optional<ReadContext> carried;
  if (w) {
    if (auto st = w->beforeLookup(ctx, read.SerialNumber); !st) return st;
    MeterReadWriter::Carry& carry = *w->carry_;
    carried = carry.begin(ctx, db, read);
    ++(carried ? carry.counts.carried : carry.counts.lookedUp);
    if (carried && carry.check) {
      if (auto st = w->flushHeld(ctx); !st) return st;
      auto looked = getReadContext(ctx, db, read);
      if (!looked) return std::unexpected(looked.error());
      if (auto diff = differs(*carried, *looked))
        return Fail("carried read state differs from the lookup: " + read.SerialNumber + " at " +
                    timefmt::FormatRFC3339(read.BillingTimestamp, nullptr) + ": " + *diff);
    }
  }

  // Everything the steps below read, in one statement (or what the writer
  // carried of it). Should it fail, each step runs its own statement as
  // before, so every failure is met and reported where it was; a
  // previous-read lookup that fails again reports the first failure, as the
  // connection it broke can tell no more.
  auto pre = carried ? Result<ReadContext>(std::move(*carried)) : getReadContext(ctx, db, read);
  Result<LastRead> last = pre ? pre->last : getLastMeterRead(ctx, db, read.SerialNumber, read.BillingTimestamp);
  if (!pre && pre.error().kind != ErrorKind::NotFound && !last && last.error().kind != ErrorKind::NotFound)
    last = std::unexpected(pre.error());
  const UsageAvgs* hist = pre ? &pre->hist : nullptr;
  const double previous = last ? last->Reading : 0;

  read.SumForwardActive = std::round(read.SumForwardActive);
  if (read.SumForwardActive > 0) {
    if (last) {
      read.Usage = read.SumForwardActive - last->Reading;
    } else if (last.error().kind == ErrorKind::NotFound) {
      read.Usage = 0;
    } else {
      return std::unexpected(last.error());
    }
  }
  log.LogLazy(clog::Level::Info, "previous read information", [&] {
    return clog::Fields{{"serialnumber", read.SerialNumber},
                        {"previous_read", previous},
                        {"current_read", read.SumForwardActive},
                        {"usage", read.Usage}};
  });

  if (read.Usage < 0) {
    const int c = countDigits(previous);
    log.LogLazy(clog::Level::Debug, "count of digits", [&] { return clog::Fields{{"c", c}}; });
    if (c < 6) {
      read.Status = kReadSuspect;
      log.LogLazy(clog::Level::Warn, "negative usage diff detected, flagging as suspect", [&] {
        return clog::Fields{{"serialnumber", read.SerialNumber},
                            {"billingtimestamp", timefmt::FormatRFC3339(read.BillingTimestamp, nullptr)},
                            {"reading", read.SumForwardActive},
                            {"usage", read.Usage}};
      });
    } else {
      read.Usage = std::round(meterMaxRead(c) - previous + read.SumForwardActive + 1);
      log.LogLazy(clog::Level::Info, "meter rollover detected", [&] {
        return clog::Fields{{"serialnumber", read.SerialNumber},
                            {"billingtimestamp", timefmt::FormatRFC3339(read.BillingTimestamp, nullptr)},
                            {"reading", read.SumForwardActive},
                            {"last_reading", previous}};
      });
      if (read.Usage < 0) {
        read.Status = kReadSuspect;
        log.LogLazy(clog::Level::Warn, "negitive usage diff after rollover calculation, flagging as suspect",
                    [&] { return clog::Fields{{"read", LogObject(read)}}; });
      }
    }
    if (isSuspectRead(ctx, db, read, hist)) read.Status = kReadSuspect;
  } else if (read.Usage > 0) {
    if (read.Status != kReadSuspect && isSuspectRead(ctx, db, read, hist)) read.Status = kReadSuspect;
  }

  if (pre ? pre->newer : isNewerRead(ctx, db, read)) {
    if (w) w->carry_->cur = nullptr;  // nothing stored: the meter's state holds
    return {};
  }

  if (w) {
    w->carry_->stored(read);
    return w->hold(ctx, read);
  }
  std::vector<Value> row;
  row.reserve(kValuesPerRow);
  appendRow(row, read);
  auto r = db.ExecArgs(ctx, kInsertRead, row);
  if (!r) return std::unexpected(r.error());
  return {};
}

Status InsertMeterRead(const Context& ctx, Database& db, MeterRead& read) {
  return insertMeterRead(ctx, db, read, nullptr);
}

MeterReadWriter::MeterReadWriter(Database& db) : db_(db), carry_(std::make_unique<Carry>()) {}

MeterReadWriter::~MeterReadWriter() = default;

Status MeterReadWriter::Insert(const Context& ctx, MeterRead& read) {
  std::lock_guard lk(mu_);
  auto st = insertMeterRead(ctx, db_, read, this);
  if (!st) dropAll();
  return st;
}

void MeterReadWriter::dropAll() {
  held_.clear();
  heldRows_ = 0;
  heldKeys_.clear();
  heldUnfolded_ = false;
  carry_->dropAll();
}

MeterReadWriter::Counts MeterReadWriter::counts() {
  std::lock_guard lk(mu_);
  return carry_->counts;
}

void MeterReadWriter::SetCheck(bool on) {
  std::lock_guard lk(mu_);
  carry_->check = on;
}

Status MeterReadWriter::Flush(const Context& ctx) {
  std::lock_guard lk(mu_);
  return flushHeld(ctx);
}

Status MeterReadWriter::beforeLookup(const Context& ctx, const std::string& serial) {
  if (heldRows_ == 0) return {};
  const auto key = foldSerial(serial);
  if (!key || heldUnfolded_ || heldKeys_.contains(*key)) return flushHeld(ctx);
  return {};
}

Status MeterReadWriter::hold(const Context& ctx, const MeterRead& read) {
  appendRow(held_, read);
  ++heldRows_;
  if (auto key = foldSerial(read.SerialNumber)) heldKeys_.insert(std::move(*key));
  else heldUnfolded_ = true;
  if (heldRows_ >= kMaxHeldRows) return flushHeld(ctx);
  return {};
}

// Stores the held rows in order, in as few INSERTs of the fixed sizes as
// they fit. Every row is one of another meter, so none can collide with
// another held row: each INSERT IGNORE row fares as it would alone.
Status MeterReadWriter::flushHeld(const Context& ctx) {
  std::vector<Value> held = std::exchange(held_, {});
  const size_t rows = std::exchange(heldRows_, 0);
  const std::vector<Carry::Meter*> meters = std::exchange(carry_->heldMeters, {});
  heldKeys_.clear();
  heldUnfolded_ = false;
  std::vector<Value> args;
  for (size_t done = 0; done < rows;) {
    size_t n = kMaxRowsPerInsert;
    while (n > rows - done) n /= 2;
    const auto from = held.begin() + static_cast<std::ptrdiff_t>(done * kValuesPerRow);
    args.assign(std::make_move_iterator(from), std::make_move_iterator(from + static_cast<std::ptrdiff_t>(n * kValuesPerRow)));
    auto r = db_.ExecArgs(ctx, insertText(n), args);
    if (!r) return std::unexpected(r.error());
    // A row the table kept out (a read another transaction stored since
    // this one's snapshot) must not stay in a carried state.
    if (r->affected != n)
      for (size_t i = done; i < done + n; ++i)
        if (meters[i]) meters[i]->valid = false;
    done += n;
  }
  return {};
}

Status InsertFirstRead(Database& db, const MeterRead& read) {
  const Context ctx;
  auto r = db.Exec(ctx, kInsertFirstRead, read.Portal, read.Account, read.LocID, read.SerialNumber, read.DeviceID,
                   read.Source, read.BillingTimestamp, read.Multiplier, read.SumForwardActive, read.UsageDiff);
  if (!r) return std::unexpected(r.error());
  return {};
}

Result<MeterReads> GetAllMeterReads(Database& db, const Meter& meter) {
  const Context ctx;
  return scanReads(db.Query(ctx, kSelectReadsOfMeter, meter.Portal, meter.SerialNumber),
                   "failed to get all reads for meter: ");
}

Result<MeterReads> GetAllMeterReadsDateRange(Database& db, Time from, Time to, const Meter& meter) {
  const Context ctx;
  return scanReads(db.Query(ctx, kSelectReadsOfMeterInRange, meter.Portal, meter.SerialNumber, from, to),
                   "failed to get list of meter reads for date range: ");
}

}  // namespace vorla::database
