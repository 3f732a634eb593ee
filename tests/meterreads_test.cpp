// Meter reads against a real MariaDB: how a read's usage and status come out
// of the meter's stored history and the portal's thresholds, which reads are
// not stored, what the listings and the first-read insert give back, and the
// record's JSON and log forms.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "config/config.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "meter/readwriter.h"
#include "meter/read.h"
#include "support/failingdb.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::MeterRead;
using database::MeterReads;
using database::Time;
using namespace std::chrono_literals;

using testing::FailingDB;

// Cut to whole seconds so that a time read back from the table can be compared for equality with
// the one written, as the first-read test does, and so that offsets of one second between reads
// stay exact.
Time Now() { return std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()); }

// A stored read of the fixture.
struct Stored {
  std::string portal = "P1";
  // A negative value puts the stored read after the new one; the cases for reads older than a
  // stored one use -1h.
  std::chrono::seconds ago;  // before the new read's time
  double reg = 0;
  // Set independently of reg: the previous register gives the new read's usage, while this column
  // feeds the average the usage is checked against.
  int64_t usagediff = 0;
  // Empty means a good read; SUSPECT and INVALID reads count neither as base nor as history.
  std::string status;
};

// The thresholds of portal P1; nullopt: no AmiConfig entry.
struct Thresholds {
  // The usage limits are in kWh while reads are in Wh, so a usageThreshold of 5 is compared as
  // 5000 Wh. avgDaysMin is the number of good reads needed before the average is used.
  int usageThreshold = 0, avgDaysMin = 0, maxUsage = 0;
  // Bounds in percent of the average usage: with an average of 4000 Wh, a maxPerc of 300 allows up
  // to 12000 Wh.
  double maxPerc = 0, minPerc = 0;
};

// One row as stored, for comparison.
struct Row {
  // The members stand in the order of the SELECT in RowsOf, which fills them by position; change
  // both together.
  std::string portal;
  double sfa = 0;
  int64_t usagediff = 0;
  int64_t tou = 0;
  std::string status;
};

// One database serves the whole suite, and SetUp empties the tables between tests. GoogleTest
// builds a new fixture object for each test, so cfg_ starts without thresholds every time.
class MeterReadsTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, hence the static members; each SetUp then opens
  // its own pool on the same entry.
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("meterreads");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    Exec("DELETE FROM meterreads");
    Exec("DELETE FROM meters");
    // The context only points at cfg_, so a later SetThresholds takes effect on the next insert
    // without touching ctx_ again.
    ctx_.cfg = &cfg_;
  }

  // A failed ASSERT leaves only this helper: the test is marked failed, but its body runs on.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  void SetThresholds(const std::optional<Thresholds>& t) {
    // Cleared first so that thresholds of an earlier case in the same test don't carry over; with
    // nullopt P1 is left without an entry.
    cfg_.AmiConfig.clear();
    if (!t) return;
    config::AMIConfig a;
    a.ReadUsageThreshold = t->usageThreshold;
    a.ReadAvgDaysMin = t->avgDaysMin;
    a.ReadMaxUsage = t->maxUsage;
    a.ReadMaxPerc = t->maxPerc;
    a.ReadMinPerc = t->minPerc;
    cfg_.AmiConfig["P1"] = a;
  }

  // Writes the row directly, past InsertMeterRead, so a history can hold any status, portal or
  // time without being checked or skipped. Columns not named here take the table's defaults.
  void Store(const std::string& serial, Time at, const Stored& s) {
    auto r = pool_->Exec(ctx_,
                         "INSERT INTO meterreads (portal, serialnumber, billingtimestamp, sumforwardactive, "
                         "usagediff, status) VALUES (?, ?, ?, ?, ?, ?)",
                         s.portal, serial, at - s.ago, s.reg, s.usagediff, s.status);
    ASSERT_TRUE(r) << r.error().msg;
  }

  // Rows come oldest first, with uniq deciding between equal times, so back() is the newest read.
  // A failed query is reported as a test failure and gives an empty vector, so callers check the
  // size before they index.
  std::vector<Row> RowsOf(const std::string& serial) {
    auto rows = pool_->Query(ctx_,
                             "SELECT portal, sumforwardactive, usagediff, toubucket1wh, status FROM meterreads "
                             "WHERE serialnumber = ? ORDER BY billingtimestamp, uniq",
                             serial);
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<Row> out;
    if (!rows) return out;
    for (const auto& r : *rows) out.push_back({r.Str(0), r.Float(1), r.Int(2), r.Int(3), r.Str(4)});
    return out;
  }

  static std::string dbName_;
  static config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  config::Config cfg_;
  Context ctx_;
};

std::string MeterReadsTest::dbName_;
config::Database MeterReadsTest::entry_;

// Seven good reads of the last week whose usage averages avg (each a day apart).
std::vector<Stored> WeekOfReads(int64_t avg, int n = 7) {
  std::vector<Stored> out;
  // The reads lie 20 hours apart, so the oldest of seven is 140 hours old and still inside the
  // seven-day history. Registers climb from 0 by 1000 to 1000 * (n - 1): the last is 6000 for
  // seven reads and 2000 for three, which is why the cases write the new register as 6000 + usage
  // or 2000 + usage.
  for (int i = n; i >= 1; --i) out.push_back({"P1", std::chrono::hours(20 * i), 1000.0 * (n - i), avg, ""});
  return out;
}

// Each case stores a history under its own serial number, sends one read through InsertMeterRead
// and then checks both the changed record and the row in the table.
TEST_F(MeterReadsTest, UsageStatusAndStorageFollowHistoryAndThresholds) {
  // Against an average of 4000 Wh these bounds allow 400 to 12000 Wh: 6000 passes and 13000 is
  // suspect. A usage of 4500 is not above the threshold of 5000 and passes without regard to the
  // average.
  const Thresholds t5{5, 3, 0, 300, 10};  // T = 5000 Wh, 3 reads needed; maxUsage set per case
  auto withMax = [&](int maxUsage) {
    Thresholds t = t5;
    t.maxUsage = maxUsage;
    return t;
  };
  // History whose last good register is `reg`, an hour before the new read.
  auto prevAt = [](double reg) { return std::vector<Stored>{{"P1", 1h, reg, 0, ""}}; };
  auto append = [](std::vector<Stored> a, const std::vector<Stored>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };

  struct Case {
    const char* name;
    // nullopt leaves the portal without an entry, which turns off the limits but not the test for
    // negative usage.
    std::optional<Thresholds> thresholds;
    std::vector<Stored> history;
    double reg;                    // the new read's register (Wh, before rounding)
    std::string inStatus = "";
    // Matters when reg is 0: then no difference is taken and this value is kept, as with 42 and -3
    // below.
    double inUsage = 0;
    // When false the insert must still succeed; only the number of rows stays as it was.
    bool stored = true;            // whether a row for the new read appears
    // Also expected for reads that are not stored, since the usage is filled in even when the row
    // is skipped.
    double wantUsage = 0;          // the record's Usage afterwards
    std::string wantStatus = "";
  };
  const int64_t big = 1000000;
  // A rollover adds one full turn of a six-digit register: from 999999 to 5 gives 5 - 999999 +
  // 1000000 = 6. From 99999 to 10 nothing is added, so the usage is -99989 and the read suspect.
  // The rolled-over value goes through the limits like any other: 20001 Wh is above a maxUsage of
  // 10 kWh. With the lower bound at 200 % of 4000, that is 8000 Wh, a usage of 6000 is too low.
  const std::vector<Case> cases = {
      {"first read of a meter: usage 0, not checked", withMax(0), {}, 5000, "", 0, true, 0, ""},
      {"plain usage against the previous good read", std::nullopt, prevAt(1000), 1500, "", 0, true, 500, ""},
      {"register rounded half away from zero before use", std::nullopt, prevAt(1000), 1234.5, "", 0, true, 235, ""},
      {"five-digit register going backwards is suspect", std::nullopt, prevAt(12345), 12000, "", 0, true, -345,
       "SUSPECT"},
      {"99999 to 10 is not a rollover", std::nullopt, prevAt(99999), 10, "", 0, true, -99989, "SUSPECT"},
      {"999999 to 5 rolls over", std::nullopt, prevAt(999999), 5, "", 0, true, 6, ""},
      {"999999 to 10 rolls over", std::nullopt, prevAt(999999), 10, "", 0, true, 11, ""},
      {"a rolled-over usage is still checked", withMax(10), prevAt(999999), 20000, "", 0, true, 20001, "SUSPECT"},
      {"suspect and invalid reads are no base for usage", std::nullopt,
       {{"P1", 3h, 1000, 0, ""}, {"P1", 2h, 9000, 0, "SUSPECT"}, {"P1", 1h, 8000, 0, "INVALID"}}, 1600, "", 0, true,
       600, ""},
      {"the previous read may be of another portal", std::nullopt, {{"P9", 1h, 700, 0, ""}}, 1000, "", 0, true, 300,
       ""},
      {"a register of 0 keeps the caller's usage", std::nullopt, prevAt(1000), 0, "", 42, true, 42, ""},
      {"a caller's negative usage with no register is suspect", std::nullopt, prevAt(1000), 0, "", -3, true, -3,
       "SUSPECT"},
      {"a read that comes suspect stays so without a check", std::nullopt, prevAt(1000), 2000, "SUSPECT", 0, true,
       1000, "SUSPECT"},
      // Plausibility, short history (two good reads < 3).
      {"short history: above max usage is suspect", withMax(5), append(prevAt(0), {{"P1", 2h, 0, 10, ""}}), 6000,
       "", 0, true, 6000, "SUSPECT"},
      {"short history: at most max usage is good", withMax(6), append(prevAt(0), {{"P1", 2h, 0, 10, ""}}), 6000, "",
       0, true, 6000, ""},
      // Counted, these would make an average of 4000 that 6000 stays inside.
      {"old reads don't count as history", withMax(5),
       {{"P1", 9 * 24h, 0, 4000, ""}, {"P1", 8 * 24h, 0, 4000, ""}, {"P1", 7 * 24h + 1h, 0, 4000, ""},
        {"P1", 1h, 0, 4000, ""}},
       6000, "", 0, true, 6000, "SUSPECT"},
      {"suspect reads don't count as history", withMax(5),
       append(WeekOfReads(4000, 2), {{"P1", 3h, 0, 4000, "SUSPECT"}, {"P1", 1h, 0, 4000, "INVALID"}}), 7000, "", 0,
       true, 6000, "SUSPECT"},
      // Plausibility, enough history (average 4000 Wh, then 6000 Wh).
      {"exactly as many reads as needed is enough history", withMax(5), WeekOfReads(4000, 3), 2000 + 6000, "", 0,
       true, 6000, ""},
      {"not above the threshold is good", withMax(0), WeekOfReads(4000), 6000 + 4500, "", 0, true, 4500, ""},
      {"above threshold, inside the bounds of the average", withMax(0), WeekOfReads(4000), 6000 + 6000, "", 0, true,
       6000, ""},
      {"above 300 % of the average", withMax(0), WeekOfReads(4000), 6000 + 13000, "", 0, true, 13000, "SUSPECT"},
      {"an average above the threshold flags everything above it", withMax(0), WeekOfReads(6000), 6000 + 5500, "",
       0, true, 5500, "SUSPECT"},
      {"below the lower bound of the average", Thresholds{5, 3, 0, 300, 200}, WeekOfReads(4000), 6000 + 6000, "", 0,
       true, 6000, "SUSPECT"},
      {"no AmiConfig: a huge usage is good", std::nullopt, prevAt(1000), 1000 + big, "", 0, true, big, ""},
      // Reads that are not stored.
      {"older than a stored read", std::nullopt, {{"P1", 2h, 1000, 0, ""}, {"P1", -1h, 3000, 0, ""}}, 2000, "", 0,
       false, 1000, ""},
      {"older than a stored suspect read", std::nullopt,
       {{"P1", 2h, 1000, 0, ""}, {"P1", -1h, 3000, 0, "SUSPECT"}}, 2000, "", 0, false, 1000, ""},
      {"same time as a stored read", std::nullopt, {{"P1", 0s, 1000, 0, ""}}, 2000, "", 0, false, 1000, ""},
  };

  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The tables are not emptied between cases, so a fresh serial number keeps one case's reads
    // out of the next one's history.
    const std::string serial = "S" + std::to_string(++n);
    SetThresholds(c.thresholds);
    const Time at = Now();
    for (const auto& s : c.history) Store(serial, at, s);
    // Counted before the insert, because the history differs in length from case to case.
    const size_t before = RowsOf(serial).size();

    MeterRead r;
    r.Portal = "P1";
    r.SerialNumber = serial;
    r.BillingTimestamp = at;
    r.SumForwardActive = c.reg;
    r.Status = c.inStatus;
    r.Usage = c.inUsage;
    // Changes r in place: usage, status and the rounded register are read from it below. A read
    // that is skipped as not newer is a success too.
    auto st = meter::InsertMeterRead(ctx_, *pool_, r);
    ASSERT_TRUE(st) << st.error().msg;

    EXPECT_EQ(r.Usage, c.wantUsage);
    EXPECT_EQ(r.Status, c.wantStatus);
    // The record itself is rounded, not just the stored column: 1234.5 becomes 1235, hence the
    // usage of 235 over 1000.
    EXPECT_EQ(r.SumForwardActive, std::round(c.reg));
    auto rows = RowsOf(serial);
    if (!c.stored) {
      EXPECT_EQ(rows.size(), before);
      continue;
    }
    // Fatal, because rows.back() below needs at least one row.
    ASSERT_EQ(rows.size(), before + 1);
    // The new read is the newest row of the meter.
    const Row& got = rows.back();
    EXPECT_EQ(got.portal, "P1");
    EXPECT_EQ(got.sfa, std::round(c.reg));
    EXPECT_EQ(got.usagediff, static_cast<int64_t>(c.wantUsage));
    // The first time-of-use bucket receives the whole register, not the usage.
    EXPECT_EQ(got.tou, static_cast<int64_t>(std::round(c.reg)));
    EXPECT_EQ(got.status, c.wantStatus);
  }
}

TEST_F(MeterReadsTest, DuplicateOfAnotherPortalsReadIsSkippedByTheUniqueKey) {
  // The portal's newer-read test sees nothing; the unique key on serial
  // number and billing time keeps the second row out without an error.
  const Time at = Now();
  // An offset of 0s gives both reads the same serial number and time, and only the portal differs.
  Store("D1", at, {"P9", 0s, 5000, 0, ""});
  MeterRead r;
  r.Portal = "P1";
  r.SerialNumber = "D1";
  r.BillingTimestamp = at;
  r.SumForwardActive = 6000;
  auto st = meter::InsertMeterRead(ctx_, *pool_, r);
  ASSERT_TRUE(st) << st.error().msg;
  auto rows = RowsOf("D1");
  ASSERT_EQ(rows.size(), 1u);
  // The stored row is left as it was; neither the portal nor the register of the new read
  // overwrites it.
  EXPECT_EQ(rows[0].portal, "P9");
  EXPECT_EQ(rows[0].sfa, 5000);
}

TEST_F(MeterReadsTest, EmptyPortalTakesTheMetersPortal) {
  Exec("INSERT INTO meters (portal, serialnumber) VALUES ('P2', 'M1')");
  // M1 has a row in meters and takes its portal P2. M404 has none, so its portal stays empty, and
  // the read is stored all the same.
  for (const auto& [serial, want] : std::vector<std::pair<std::string, std::string>>{{"M1", "P2"}, {"M404", ""}}) {
    MeterRead r;
    r.SerialNumber = serial;
    r.BillingTimestamp = Now();
    r.SumForwardActive = 10;
    ASSERT_TRUE(meter::InsertMeterRead(ctx_, *pool_, r));
    // The portal found is written back to the caller's record as well as to the row.
    EXPECT_EQ(r.Portal, want);
    auto rows = RowsOf(serial);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].portal, want);
  }
}

// Shows which statements of the insert are essential: a failed lookup of the previous read or a
// failed insert is returned as an error, while a failed history query or newer-read test is passed
// over and the read is still stored.
TEST_F(MeterReadsTest, FailingStatements) {
  SetThresholds(Thresholds{5, 3, 5, 300, 10});
  struct Case {
    const char* name;
    const char* failOn;  // text of the statement that fails
    double reg;
    bool wantErr;
    bool wantStored;
    std::string wantStatus;
  };
  const std::vector<Case> cases = {
      // The previous read can't be found: nothing is stored.
      {"previous read lookup", "ORDER BY billingtimestamp DESC", 9000, true, false, ""},
      // ... unless the register is 0, which doesn't use it.
      {"previous read lookup, register 0", "ORDER BY billingtimestamp DESC", 0, false, true, ""},
      // No history: short-history rule, 8000 > 5000 max usage.
      {"history query", "AVG(usagediff)", 9000, false, true, "SUSPECT"},
      // Counted as no newer read: stored.
      {"newer-read test", "SELECT uniq FROM meterreads", 9000, false, true, ""},
      {"insert", "INSERT IGNORE", 9000, true, false, ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string serial = "F" + std::to_string(++n);
    const Time at = Now();
    Store(serial, at, {"P1", 1h, 1000, 0, ""});
    // These reads are 22 to 142 hours old, so the one an hour ago stays the base and the usage is
    // 9000 - 1000 = 8000. With the history readable that is good: even counting the read of usage
    // 0, the average is 28000 / 8 = 3500 and 300 % of it is 10500. Only when the history query
    // fails does the 5000 Wh limit make the read suspect.
    for (const auto& s : WeekOfReads(4000)) Store(serial, at - 2h, s);
    const size_t before = RowsOf(serial).size();
    // Only the insert under test goes through this wrapper; storing the history and reading the
    // rows back use the pool directly and are not affected.
    FailingDB db(*pool_, c.failOn);
    MeterRead r;
    r.Portal = "P1";
    r.SerialNumber = serial;
    r.BillingTimestamp = at;
    r.SumForwardActive = c.reg;
    auto st = meter::InsertMeterRead(ctx_, db, r);
    EXPECT_EQ(!st, c.wantErr);
    if (!st) {
      // The database's message comes through without a prefix, unlike in the listings, which put
      // their own text in front.
      EXPECT_EQ(st.error().msg, "boom");
    }
    auto rows = RowsOf(serial);
    EXPECT_EQ(rows.size(), before + (c.wantStored ? 1 : 0));
    // The check for empty guards back() in case RowsOf itself failed.
    if (c.wantStored && !rows.empty()) {
      EXPECT_EQ(rows.back().status, c.wantStatus);
    }
  }
}

TEST_F(MeterReadsTest, NoConfigurationSwitchesTheCheckOff) {
  // Thresholds that would flag everything, but the context carries none.
  SetThresholds(Thresholds{1, 1, 0, 1, 0});
  // Left without a cfg, unlike ctx_, so the thresholds just set can't be reached through it.
  Context bare;
  const Time at = Now();
  Store("N1", at, {"P1", 1h, 1000, 0, ""});
  MeterRead r;
  r.Portal = "P1";
  r.SerialNumber = "N1";
  r.BillingTimestamp = at;
  r.SumForwardActive = 900000;
  ASSERT_TRUE(meter::InsertMeterRead(bare, *pool_, r));
  EXPECT_EQ(r.Status, "");
  // The same read through the configured context is suspect.
  r.BillingTimestamp = at + 1s;
  // Cleared so that the result can only come from the check; a read that arrives suspect would
  // stay so anyway.
  r.Status.clear();
  // The base is now the 900000 just stored as good, so the usage is 900000 Wh. The two stored
  // reads average 449500 Wh, and 1 % of that is far below it.
  r.SumForwardActive = 1800000;
  ASSERT_TRUE(meter::InsertMeterRead(ctx_, *pool_, r));
  EXPECT_EQ(r.Status, "SUSPECT");
}

TEST_F(MeterReadsTest, FirstReadIsStoredAsGivenAndIsTheBaseOfTheNext) {
  // An hour back, so that the following read at 30 minutes later is still in the past.
  const Time at = Now() - 1h;
  MeterRead first;
  first.Portal = "P1";
  first.Account = "A1";
  first.LocID = "L1";
  first.SerialNumber = "FR1";
  first.DeviceID = "D-FR1";
  first.Source = "import";
  first.BillingTimestamp = at;
  first.Multiplier = 2.5;
  first.SumForwardActive = 1234.4;  // not rounded
  first.UsageDiff = 17;
  first.Usage = 99;     // not written
  first.Status = "SUSPECT";  // not written: the table's default makes it good
  ASSERT_TRUE(database::InsertFirstRead(*pool_, first));

  // Portal and serial number are what the listings select by.
  database::Meter m;
  m.Portal = "P1";
  m.SerialNumber = "FR1";
  auto reads = database::GetAllMeterReads(*pool_, m);
  ASSERT_TRUE(reads) << reads.error().msg;
  ASSERT_EQ(reads->size(), 1u);
  const auto& got = reads->front();
  EXPECT_EQ(got.Account, "A1");
  EXPECT_EQ(got.LocID, "L1");
  EXPECT_EQ(got.DeviceID, "D-FR1");
  EXPECT_EQ(got.Source, "import");
  EXPECT_EQ(got.BillingTimestamp, at);
  EXPECT_EQ(got.Multiplier, 2.5);
  EXPECT_EQ(got.SumForwardActive, 1234.4);
  EXPECT_EQ(got.UsageDiff, 17);
  // Being good is what lets this read serve as the base below; a suspect one would be passed over.
  EXPECT_EQ(got.Status, "");

  // Measured against the first read; the fraction it left is rounded off.
  MeterRead next;
  next.Portal = "P1";
  next.SerialNumber = "FR1";
  next.BillingTimestamp = at + 30min;
  next.SumForwardActive = 2000;
  ASSERT_TRUE(meter::InsertMeterRead(ctx_, *pool_, next));
  // The record keeps the exact difference of 765.6, while the whole-number column below holds 766.
  EXPECT_DOUBLE_EQ(next.Usage, 2000 - 1234.4);
  auto rows = RowsOf("FR1");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].usagediff, 766);

  // A second first read at the same time is refused by the unique key.
  EXPECT_FALSE(database::InsertFirstRead(*pool_, first));
}

TEST_F(MeterReadsTest, Listings) {
  // Midnight UTC, so that the date part of the formatted time followed by 00:00:00 in the SQL text
  // names exactly this moment.
  const Time day = std::chrono::floor<std::chrono::days>(Now()) - std::chrono::days(10);
  // Written as raw SQL because Store fills only a few columns, and here every listed field needs a
  // value of its own so that swapped columns show up.
  Exec("INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, status, billingtimestamp, "
       "multiplier, sumforwardactive, sumreverseactive, sumforwardreactive, sumreversereactive, usagediff, "
       "toubucket1wh, timezoneindex, demandpeakw, est, xml) VALUES "
       "('P1', 'A1', 'L1', 'LS1', 'D1', 'src', 'SUSPECT', '" + timefmt::FormatRFC3339(day, nullptr).substr(0, 10) +
       " 00:00:00', 1.5, 100, 2, 3.25, 4, 50, 100, 7, 900, 11, '<r/>')");
  Store("LS1", day, {"P1", -24h, 200, 100, ""});        // day + 1
  Store("LS1", day, {"P1", -48h - 1s, 300, 100, ""});   // just after day + 2
  // The extra 5 seconds keep this row clear of the LS1 read at day + 1: the unique key covers
  // serial number and time but not the portal.
  Store("LS1", day, {"P2", -24h - 5s, 999, 0, ""});     // another portal
  Store("LS2", day, {"P1", -24h - 7s, 999, 0, ""});     // another meter

  database::Meter m;
  m.Portal = "P1";
  m.SerialNumber = "LS1";
  auto all = database::GetAllMeterReads(*pool_, m);
  ASSERT_TRUE(all) << all.error().msg;
  ASSERT_EQ(all->size(), 3u);
  MeterReads sorted = *all;
  // Sorted here, so the test does not depend on the order in which the listing returns its rows.
  std::sort(sorted.begin(), sorted.end(),
            [](const MeterRead& a, const MeterRead& b) { return a.BillingTimestamp < b.BillingTimestamp; });
  const MeterRead& full = sorted[0];
  EXPECT_GT(full.Uniq, 0);
  EXPECT_EQ(full.Portal, "P1");
  EXPECT_EQ(full.Account, "A1");
  EXPECT_EQ(full.LocID, "L1");
  EXPECT_EQ(full.SerialNumber, "LS1");
  EXPECT_EQ(full.DeviceID, "D1");
  EXPECT_EQ(full.Source, "src");
  EXPECT_EQ(full.Status, "SUSPECT");
  EXPECT_EQ(full.BillingTimestamp, day);
  // Not given in the INSERT, so the value comes from the table itself.
  EXPECT_FALSE(database::IsZero(full.LastMod));
  EXPECT_EQ(full.Multiplier, 1.5);
  EXPECT_EQ(full.SumForwardActive, 100);
  EXPECT_EQ(full.SumReverseActive, 2);
  EXPECT_EQ(full.SumForwardReactive, 3.25);
  EXPECT_EQ(full.SumReverseReactive, 4);
  EXPECT_EQ(full.UsageDiff, 50);
  EXPECT_EQ(full.TOUBucket1Wh, 100);
  EXPECT_EQ(full.TimezoneIndex, 7);
  EXPECT_EQ(full.DemandPeakW, 900);
  EXPECT_EQ(full.Estimate, 11);
  EXPECT_EQ(full.XML, std::optional<std::string>("<r/>"));
  // A listing leaves Usage at 0; the stored figure arrives in UsageDiff, 50 here.
  EXPECT_EQ(full.Usage, 0);
  // A column without a value gives an empty optional, distinct from an empty text.
  EXPECT_FALSE(sorted[1].XML.has_value());

  struct Range {
    Time from, to;
    size_t want;
  };
  // The three reads lie at day, day + 24h and day + 48h + 1s. The second range starts a second
  // after the first read and ends a second before the last, so only the middle one is left.
  for (const auto& rg : std::vector<Range>{
           {day, day + 24h, 2},                // both ends included
           {day + 1s, day + 48h, 1},           // the read just after day + 2 is out
           {day, day + 48h + 1s, 3},
           {day + 49h, day + 72h, 0}}) {
    auto got = database::GetAllMeterReadsDateRange(*pool_, rg.from, rg.to, m);
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->size(), rg.want) << timefmt::FormatRFC3339(rg.from, nullptr) << " .. "
                                    << timefmt::FormatRFC3339(rg.to, nullptr);
  }

  // The text occurs in the query of both listings, so one wrapper makes each of them fail.
  FailingDB failing(*pool_, "FROM meterreads");
  auto e1 = database::GetAllMeterReads(failing, m);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().msg, "failed to get all reads for meter: boom");
  auto e2 = database::GetAllMeterReadsDateRange(failing, day, day, m);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().msg, "failed to get list of meter reads for date range: boom");

  // A text column without a value fails the whole listing.
  Exec("ALTER TABLE meterreads MODIFY account VARCHAR(64) NULL");
  Exec("UPDATE meterreads SET account = NULL WHERE serialnumber = 'LS1' AND sumforwardactive = 200");
  auto e3 = database::GetAllMeterReads(*pool_, m);
  // Rows and column are restored before the assertions, since a failed ASSERT would end the test
  // and leave the altered table to those that follow. The rows go first because a NULL in the
  // column conflicts with NOT NULL.
  Exec("DELETE FROM meterreads");
  Exec("ALTER TABLE meterreads MODIFY account VARCHAR(64) NOT NULL DEFAULT ''");
  ASSERT_FALSE(e3);
  // rfind with position 0 tests for the prefix only; the rest of the message is left open.
  EXPECT_EQ(e3.error().msg.rfind("failed to parse meter read information: ", 0), 0u) << e3.error().msg;
}

TEST(MeterReadForms, JSONAndLogForms) {
  MeterRead r;
  r.Uniq = 3;
  r.Portal = "P1";
  r.SerialNumber = "S1";
  r.BillingTimestamp = database::Time{std::chrono::sys_days{std::chrono::year{2024} / 3 / 15}.time_since_epoch()} +
                       8h + 30min;
  r.SumForwardActive = 12500;
  r.Status = "SUSPECT";
  // Compared as text, so the order of the keys counts too. Unset fields such as account, usage and
  // xml are left out, but lastmod is written even when unset, as the year 1.
  EXPECT_EQ(database::ToJSON(r, nullptr).dump(),
            R"({"uniq":3,"portal":"P1","serialnumber":"S1","datetime":"2024-03-15T08:30:00Z","status":"SUSPECT",)"
            R"("lastmod":"0001-01-01T00:00:00Z","sumforwardactive":12500.0})");
  // A set but empty XML is written as an empty string; only an optional without a value is left
  // out.
  r.XML = "";
  r.MeterState = "connected";
  r.Usage = -1;
  auto j = database::ToJSON(r, nullptr);
  EXPECT_EQ(j["xml"], "");
  EXPECT_EQ(j["usage"], -1.0);
  EXPECT_EQ(j["meterstate"], "connected");

  auto log = database::LogObject(r);
  std::vector<std::string> keys;
  for (const auto& [k, v] : log.items()) keys.push_back(k);
  // The log form differs from the JSON one: empty fields such as account are listed, the time is
  // called billingtimestamp, and usage and xml are missing although both are set here. The order
  // can be compared because the log object keeps its keys in the order of insertion.
  EXPECT_EQ(keys, (std::vector<std::string>{"uniq", "portal", "account", "locid", "metername", "serialnumber",
                                            "billingtimestamp", "multiplier", "deviceid", "source", "status",
                                            "timezoneindex", "sumforwardactive", "sumreverseactive",
                                            "sumforwardreactive", "sumreversereactive", "usagediff", "toubucket1wh",
                                            "demandpeakw", "estimate", "meterstate"}));
  EXPECT_EQ(database::LogArray({r, r}).size(), 2u);
}

TEST(MeterReadForms, DecodingJSON) {
  struct Case {
    const char* json;
    bool ok;
    // The error must name the offending field. The empty default is found in any message, so for
    // the array only the failure itself counts.
    const char* errPart = "";
  };
  // The good case shows that keys match in any letter case, that an unknown key is ignored and
  // that a null xml leaves the optional empty. 9223372036854775808 is one more than a signed
  // 64-bit integer can hold and must be refused, not wrapped.
  const std::vector<Case> cases = {
      {R"({"SerialNumber":"S9","DATETIME":"2024-03-15T08:30:00+02:00","sumForwardActive":12.5,"nope":1,)"
       R"("usagediff":7,"xml":null,"meterstate":"On"})",
       true},
      {R"({"serialnumber":5})", false, "serialnumber"},
      {R"({"sumforwardactive":"12"})", false, "sumforwardactive"},
      {R"({"usagediff":1.5})", false, "usagediff"},
      {R"({"usagediff":9223372036854775808})", false, "usagediff"},
      {R"({"datetime":"2024-03-15 08:30:00"})", false, "datetime"},
      {R"({"datetime":"2024-02-30T08:30:00Z"})", false, "datetime"},
      {R"([1])", false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    MeterRead r;
    // Neither field occurs in the good case's JSON, so both must survive: decoding fills in what
    // is present and does not reset the record.
    r.Portal = "preset";
    r.Source = "src";
    // parse throws on malformed text, so every case is valid JSON and the refusals come from
    // FromJSON.
    auto st = database::FromJSON(nlohmann::json::parse(c.json), r);
    ASSERT_EQ(static_cast<bool>(st), c.ok) << (st ? "" : st.error().msg);
    if (!c.ok) {
      EXPECT_NE(st.error().msg.find(c.errPart), std::string::npos) << st.error().msg;
      continue;
    }
    EXPECT_EQ(r.Portal, "preset");
    EXPECT_EQ(r.Source, "src");
    EXPECT_EQ(r.SerialNumber, "S9");
    EXPECT_EQ(timefmt::FormatRFC3339(r.BillingTimestamp, nullptr), "2024-03-15T06:30:00Z");
    EXPECT_EQ(r.SumForwardActive, 12.5);
    EXPECT_EQ(r.UsageDiff, 7);
    EXPECT_FALSE(r.XML.has_value());
    EXPECT_EQ(r.MeterState, "On");
  }
}

TEST(MeterReadForms, RFC3339) {
  struct Case {
    const char* text;
    const char* want;  // nullptr: refused
  };
  // Times are converted to UTC, which can change the year: half past midnight on 1 January at
  // +01:00 is 23:30 on 31 December. A fraction is dropped, not rounded up, but a point without
  // digits is refused, as are a missing zone, an offset without a colon and hour 24.
  for (const auto& c : std::vector<Case>{
           {"2024-03-15T08:30:00Z", "2024-03-15T08:30:00Z"},
           {"2024-03-15T08:30:00.999-05:00", "2024-03-15T13:30:00Z"},
           {"2024-01-01T00:30:00+01:00", "2023-12-31T23:30:00Z"},
           {"2024-03-15T08:30:00", nullptr},
           {"2024-03-15T24:00:00Z", nullptr},
           {"2024-3-15T08:30:00Z", nullptr},
           {"2024-03-15T08:30:00.Z", nullptr},
           {"2024-03-15T08:30:00+0200", nullptr},
           {"2024-03-15T08:30:00Zjunk", nullptr},
           {"", nullptr}}) {
    auto t = timefmt::ParseRFC3339(c.text);
    if (!c.want) {
      EXPECT_FALSE(t) << c.text;
      continue;
    }
    ASSERT_TRUE(t) << c.text;
    EXPECT_EQ(timefmt::FormatRFC3339(*t, nullptr), c.want) << c.text;
  }
}

TEST(MeterReadForms, KWhToWhRoundsHalvesAwayFromZero) {
  struct Case {
    double kwh, wh;
  };
  // 0.0125 kWh is 12.5 Wh and becomes 13, its negative -13, while 0.0004999 stays below half a Wh
  // and gives 0.
  for (const auto& c : std::vector<Case>{{12.5, 12500},
                                         {0.0125, 13},
                                         {-0.0125, -13},
                                         {0.0005, 1},
                                         {-0.0005, -1},
                                         {0.0004999, 0},
                                         {1.0005, 1001},  // just below 1.0005 as a double
                                         {2.0015, 2002},
                                         {1234.5678, 1234568},
                                         {123456789012.3456, 123456789012346},
                                         {1e-9, 0},
                                         {0, 0},
                                         {1e3, 1e6}}) {
    EXPECT_EQ(meter::read::ToWh(c.kwh), c.wh) << c.kwh;
  }
  // A tiny negative value must give plain zero. EXPECT_EQ could not tell, because -0.0 compares
  // equal to 0, so the sign bit is tested.
  EXPECT_FALSE(std::signbit(meter::read::ToWh(-1e-9)));
  // The argument is the number of digits: six give 999999, the register from which the rollover
  // cases above start.
  EXPECT_EQ(meter::meterMaxRead(6), 999999);
  EXPECT_EQ(meter::meterMaxRead(0), 0);
}

}  // namespace
}  // namespace vorla
