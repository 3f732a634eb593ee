#include "meter/readwriter.h"

#include <date/date.h>
#include <date/tz.h>

#include <charconv>
#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "clog/clog.h"
#include "common/timefmt.h"
#include "config/config.h"
#include "database/portals.h"

namespace vorla::meter {

namespace {

using database::Database;
using database::kReadSuspect;
using database::LastRead;
using database::MeterRead;
using database::ReadContext;
using database::Time;
using database::UsageAvgs;
using database::ZeroTime;

// Rows held by a MeterReadWriter before it stores them unasked.
constexpr size_t kMaxHeldRows = 256;

// ---- the read checks -----------------------------------------------------------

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
  } else if (auto a = database::GetUsageAvgs(ctx, db, read.SerialNumber); a) {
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
  auto newer = database::HasReadAtOrAfter(ctx, db, read.Portal, read.SerialNumber, read.BillingTimestamp);
  if (!newer) {
    clog::Get(&ctx).Error("failed checking for newer meter read in system",
                          {{"read", LogObject(read)}, {"error", newer.error().msg}});
    return false;
  }
  return *newer;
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

// ---- carried state: limits and the server's arithmetic ----------------------------

// A meter's state is loaded at most this often; after that its reads are looked up.
constexpr int kMaxLoads = 4;
// How far the server's clock may run ahead of the time measured here between
// two statements, and how old a reading of it may get before it is read again.
constexpr std::chrono::seconds kClockMargin{2};
constexpr std::chrono::seconds kClockRefresh{1};
// usagediff values that convert to BIGINT without change.
constexpr double kMaxUsageDiff = 4611686018427387904.0;  // 2^62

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

double meterMaxRead(int digits) { return std::pow(10.0, digits) - 1; }

// ---- carried state of a writer's meters ---------------------------------------

struct MeterReadWriter::Carry {
  struct Meter {
    std::string serial;  // its spelling in the batch
    bool mixed = false;  // spelt two ways in the batch: never carried
    bool valid = false;  // the fields below hold
    bool hereKnown = false;  // newestHere holds for portal
    int loads = 0;
    std::optional<date::local_seconds> newest;      // newest stored read, any status or portal
    std::optional<date::local_seconds> newestHere;  // newest stored read of portal
    std::optional<double> prev;                     // register of the newest good read
    std::string portal;                             // the portal of newestHere
    // Good reads that may count in the averages, oldest first from
    // recentFrom on, with usagediff (a vector: nothing allocated while empty).
    std::vector<std::pair<date::local_seconds, int64_t>> recent;
    size_t recentFrom = 0;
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
  // row of it moves the meter's state on (else the state is dropped); skip
  // when it is not newer than a stored read of its portal, so not stored.
  Meter* cur = nullptr;
  date::local_seconds curAt{};
  bool advance = false;
  bool skip = false;

  // For each held row, the meter whose state counts it as stored (nullptr:
  // none), so a row the table keeps out sends that state to be loaded again.
  std::vector<Meter*> heldMeters;

  // meterOf gives the meter of a folded serial number, marked mixed when
  // the batch spells it another way than it first did.
  Meter& meterOf(const std::string& key, const std::string& serial) {
    auto [it, fresh] = meters.try_emplace(key);
    Meter& m = it->second;
    if (fresh) {
      m.serial = serial;
    } else if (m.serial != serial) {
      m.mixed = true;
    }
    return m;
  }

  // begin answers a read from the meter's carried state, loading it first
  // when needed; nullopt when the read must be looked up.
  std::optional<ReadContext> begin(const Context& ctx, Database& db, const MeterRead& read) {
    cur = nullptr;
    advance = false;
    skip = false;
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
    Meter& m = meterOf(*key, read.SerialNumber);
    if (m.mixed) {
      m.valid = false;
      return std::nullopt;
    }
    cur = &m;
    if ((!read.Status.empty() && read.Status != kReadSuspect) || read.SerialNumber.size() > database::kReadSerialChars)
      return std::nullopt;
    const date::local_seconds at = zone->to_local(read.BillingTimestamp);
    const auto year = static_cast<int>(date::year_month_day{std::chrono::floor<date::days>(at)}.year());
    if (year < 1000 || year > 9999) return std::nullopt;
    curAt = at;
    if (!m.valid && (m.loads >= kMaxLoads || !load(ctx, db, m) || off)) return std::nullopt;
    if (m.hereKnown && m.newestHere && at <= *m.newestHere && read.Portal == m.portal) {
      // The newer-read test finds that read: nothing to work out or store.
      cur = nullptr;
      skip = true;
      ReadContext out;
      out.newer = true;
      return out;
    }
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
    if (m->hereKnown && read.Portal == m->portal) m->newestHere = curAt;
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

  // release forgets every meter (their memory given back); only with no row
  // held, as a later load must see every row.
  void release() {
    cur = nullptr;
    heldMeters.clear();
    meters = {};
  }

  // preload loads the state of the keys' meters in a few statements, each as
  // load would, with the newest read of the key's portal besides. A meter
  // that cannot be loaded so is left to load.
  void preload(const Context& ctx, Database& db, const std::vector<database::MeterKey>& keys) {
    if (off || keys.empty()) return;
    if (!db.InTx() || !db.Zone()) {
      off = true;
      return;
    }
    // Only meters this writer can carry, each once.
    std::vector<database::MeterKey> wanted;
    std::vector<Meter*> of;
    for (const auto& k : keys) {
      const auto key = foldSerial(k.serial);
      if (!key || k.serial.size() > database::kReadSerialChars || !foldSerial(k.portal)) continue;
      Meter& m = meterOf(*key, k.serial);
      if (m.mixed || m.valid || m.loads >= kMaxLoads) continue;
      wanted.push_back(k);
      of.push_back(&m);
    }
    if (wanted.empty()) return;
    const auto sent = std::chrono::steady_clock::now();
    auto session = database::GetSessionReadState(ctx, db);
    if (!session) return;
    if (!settingsChecked) {
      settingsChecked = true;
      if (session->isolation != "REPEATABLE-READ" || session->divPrecision != 4) off = true;
    }
    if (off || !session->now || !clock(db, *session->now, sent)) return;
    auto states = database::GetMeterReadStates(ctx, db, wanted);
    if (!states) return;
    auto recentReads = database::GetRecentGoodReadsOf(ctx, db, wanted);
    if (!recentReads) return;
    for (Meter* m : of) {
      m->recent.clear();
      m->recentFrom = 0;
    }
    for (const auto& [i, r] : *recentReads) of[i]->recent.emplace_back(r.at, r.usageDiff);
    for (size_t i = 0; i < wanted.size(); ++i) {
      Meter& m = *of[i];
      ++m.loads;
      ++counts.loads;
      const database::KeyReadState& st = (*states)[i];
      if (!st.ok) continue;
      m.newest = st.newest;
      m.newestHere = st.newestHere;
      m.prev = st.prev;
      m.portal = wanted[i].portal;
      m.hereKnown = true;
      m.valid = true;
    }
  }

  // load reads the meter's state from the table; false when it cannot be
  // carried (the state stays invalid).
  bool load(const Context& ctx, Database& db, Meter& m) {
    m.valid = false;
    ++m.loads;
    ++counts.loads;
    const auto sent = std::chrono::steady_clock::now();
    auto st = database::GetMeterReadState(ctx, db, m.serial);
    if (!st) return false;
    if (!settingsChecked) {
      // Only a snapshot keeps the table as this writer knows it; the averages
      // are worked out at the server's default scale only.
      settingsChecked = true;
      if (st->isolation != "REPEATABLE-READ" || st->divPrecision != 4) off = true;
    }
    if (off || !st->now || !clock(db, *st->now, sent)) return false;
    if (!st->readsOK) return false;
    m.newest = st->newest;
    m.prev = st->prev;
    m.hereKnown = false;
    auto recentReads = database::GetRecentGoodReads(ctx, db, m.serial);
    if (!recentReads) return false;
    m.recent.clear();
    m.recentFrom = 0;
    for (const auto& r : *recentReads) m.recent.emplace_back(r.at, r.usageDiff);
    m.valid = true;
    return true;
  }

  // clock takes the server's clock as read when sent; false when its NOW()
  // and epoch second are not what this zone makes of each other.
  bool clock(Database& db, const database::ServerClock& c, std::chrono::steady_clock::time_point sent) {
    const Time at{std::chrono::seconds{c.epoch}};
    if (db.Zone()->to_local(at) != c.local) {
      off = true;  // the session's zone and this one disagree
      return false;
    }
    if (at >= nowAt) {
      nowLocal = c.local;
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
      auto c = database::GetServerClock(ctx, db);
      if (!c || !clock(db, *c, now)) return std::nullopt;
      now = std::chrono::steady_clock::now();
    }
    const Time hiAt = nowAt + std::chrono::ceil<std::chrono::seconds>(now - sentAt) + kClockMargin;
    const date::time_zone* zone = db.Zone();
    if (zone->get_info(nowAt).offset != zone->get_info(hiAt).offset) return std::nullopt;
    const date::local_seconds loEdge = nowLocal - date::days{7};
    const date::local_seconds hiEdge = loEdge + (hiAt - nowAt);
    while (m.recentFrom < m.recent.size() && m.recent[m.recentFrom].first <= loEdge) ++m.recentFrom;
    if (m.recentFrom == m.recent.size()) {
      m.recent.clear();
      m.recentFrom = 0;
    } else if (m.recentFrom > 64 && m.recentFrom * 2 > m.recent.size()) {
      m.recent.erase(m.recent.begin(), m.recent.begin() + static_cast<std::ptrdiff_t>(m.recentFrom));
      m.recentFrom = 0;
    }
    if (m.recentFrom < m.recent.size() && m.recent[m.recentFrom].first <= hiEdge) return std::nullopt;
    int64_t sum = 0;
    for (size_t i = m.recentFrom; i < m.recent.size(); ++i)
      if (__builtin_add_overflow(sum, m.recent[i].second, &sum)) return std::nullopt;
    const auto count = static_cast<int64_t>(m.recent.size() - m.recentFrom);
    auto avg = serverAverage(sum, count);
    if (!avg) return std::nullopt;
    return UsageAvgs{count, *avg};
  }
};

// insertMeterRead is InsertMeterRead; with a writer, the row may be held by it
// instead of inserted at once.
Status insertMeterRead(const Context& ctx, Database& db, MeterRead& read, MeterReadWriter* w, bool* notNewer) {
  const auto log = clog::Get(&ctx);
  if (notNewer) *notNewer = false;

  if (read.Portal.empty()) read.Portal = database::getPortal(db, "", "", read.SerialNumber);
  std::optional<ReadContext> carried;
  if (w) {
    if (auto st = w->beforeLookup(ctx, read.SerialNumber); !st) return st;
    MeterReadWriter::Carry& carry = *w->carry_;
    carried = carry.begin(ctx, db, read);
    ++(carried ? carry.counts.carried : carry.counts.lookedUp);
    if (carry.skip) {
      // A stored read of its portal is at or after it: the read would not
      // be stored, so neither its usage nor its check is worked out.
      ++carry.counts.notNewer;
      if (notNewer) *notNewer = true;
      if (!carry.check) return {};
      if (auto st = w->flushHeld(ctx); !st) return st;
      auto looked = database::HasReadAtOrAfter(ctx, db, read.Portal, read.SerialNumber, read.BillingTimestamp);
      if (!looked) return std::unexpected(looked.error());
      if (!*looked)
        return Fail("carried read state differs from the lookup: " + read.SerialNumber + " at " +
                    timefmt::FormatRFC3339(read.BillingTimestamp, nullptr) + ": newer read carried, none looked up");
      return {};
    }
    if (carried && carry.check) {
      if (auto st = w->flushHeld(ctx); !st) return st;
      auto looked = database::GetReadContext(ctx, db, read);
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
  auto pre = carried ? Result<ReadContext>(std::move(*carried)) : database::GetReadContext(ctx, db, read);
  Result<LastRead> last = pre ? pre->last : database::GetLastGoodRead(ctx, db, read.SerialNumber, read.BillingTimestamp);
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
    if (w) {
      w->carry_->cur = nullptr;  // nothing stored: the meter's state holds
      ++w->carry_->counts.notNewer;
    }
    if (notNewer) *notNewer = true;
    return {};
  }

  if (w) {
    w->carry_->stored(read);
    return w->hold(ctx, read);
  }
  return database::InsertRead(ctx, db, read);
}

Status InsertMeterRead(const Context& ctx, Database& db, MeterRead& read, bool* notNewer) {
  return insertMeterRead(ctx, db, read, nullptr, notNewer);
}

MeterReadWriter::MeterReadWriter(Database& db) : db_(db), carry_(std::make_unique<Carry>()) {}

MeterReadWriter::~MeterReadWriter() = default;

Status MeterReadWriter::Insert(const Context& ctx, MeterRead& read, bool* notNewer) {
  std::lock_guard lk(mu_);
  auto st = insertMeterRead(ctx, db_, read, this, notNewer);
  if (!st) dropAll();
  return st;
}

void MeterReadWriter::Preload(const Context& ctx, const std::vector<database::MeterKey>& keys) {
  std::lock_guard lk(mu_);
  carry_->preload(ctx, db_, keys);
}

Status MeterReadWriter::EndBlock(const Context& ctx) {
  std::lock_guard lk(mu_);
  auto st = flushHeld(ctx);
  carry_->release();
  return st;
}

void MeterReadWriter::dropAll() {
  held_ = {};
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
  if (held_.size() == 0) return {};
  const auto key = foldSerial(serial);
  if (!key || heldUnfolded_ || heldKeys_.contains(*key)) return flushHeld(ctx);
  return {};
}

Status MeterReadWriter::hold(const Context& ctx, const MeterRead& read) {
  held_.Append(read);
  if (auto key = foldSerial(read.SerialNumber)) heldKeys_.insert(std::move(*key));
  else heldUnfolded_ = true;
  if (held_.size() >= kMaxHeldRows) return flushHeld(ctx);
  return {};
}

// Stores the held rows in order, in as few INSERTs of the fixed sizes as
// they fit. Every row is one of another meter, so none can collide with
// another held row: each INSERT IGNORE row fares as it would alone.
Status MeterReadWriter::flushHeld(const Context& ctx) {
  const std::vector<Carry::Meter*> meters = std::exchange(carry_->heldMeters, {});
  database::ReadRows rows = std::exchange(held_, {});
  heldKeys_.clear();
  heldUnfolded_ = false;
  const size_t given = rows.size();
  auto unsure = database::StoreReadRows(ctx, db_, std::move(rows), &carry_->counts.stored);
  carry_->counts.given += static_cast<int64_t>(given);
  if (!unsure) {
    // Which rows went in is not known: no state may count on any of them.
    for (Carry::Meter* m : meters)
      if (m) m->valid = false;
    return std::unexpected(unsure.error());
  }
  // A row the table kept out (a read another transaction stored since this
  // one's snapshot) must not stay in a carried state.
  for (size_t i : *unsure)
    if (meters[i]) meters[i]->valid = false;
  return {};
}

}  // namespace vorla::meter
