// The rate-plan lifecycle against a real MariaDB: scheduling, changing and
// removing plans across the current, future and historical windows of the
// database's clock, with their life notes; two schedules of one window at
// once (one wins); the fuel-charge average and change; and the request body
// of a plan.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>

#include "common/timefmt.h"
#include "database/database.h"
#include "database/tariffs.h"
#include "support/rows.h"
#include "support/tenancy.h"
#include "support/testdb.h"
#include "systemusers/systemuser.h"
#include "tariff/tariff.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using database::Time;

database::Tariff Res() {
  database::Tariff t;
  t.Portal = "demo";
  t.Tariff = "RES";
  return t;
}

database::RatePlan StoredPlan(const std::string& tier, double rate, Time start, Time end) {
  database::RatePlan p;
  p.Service = "Electricity";
  p.Tier = tier;
  p.Rate = rate;
  p.StartDate = start;
  p.EndDate = end;
  return p;
}

Context As(const std::string& portal, const std::string& login) {
  auto u = std::make_shared<systemusers::SystemUser>();
  u->Portal = portal;
  u->Login = login;
  Context c;
  c.user = u;
  return c;
}

// RES: current "1" (id 1) and "A" (id 2) plans, an ended "1" (id 4), a future
// "A" (id 5) that follows the current one. COM: only an ended plan (id 6).
// FUEL: a current "A" of rate 2 (id 9). Portal other: OTH with current and
// ended plans (ids 7, 8).
constexpr const char* kFixture = R"SQL(
  DELETE FROM rateplan; DELETE FROM tariff; DELETE FROM life; DELETE FROM portals;
  INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD');
  INSERT INTO tariff (portal, tariff, description, muni, tariffgroup) VALUES
    ('demo', 'RES', 'Residential', 'Kingston', 'G'), ('demo', 'COM', 'Commercial', 'Kingston', 'G'),
    ('demo', 'FUEL', 'Fuel', 'Kingston', 'G'), ('other', 'OTH', 'Theirs', 'MoBay', 'G');
  SET @now = NOW();
  INSERT INTO rateplan (uniq, portal, tariff, service, tier, rate, startdate, enddate, units, rateplandesc) VALUES
    (1, 'demo', 'RES', 'Electricity', '1', 0.5, @now - INTERVAL 1 YEAR, @now + INTERVAL 1 YEAR, 'kWh', 'Single'),
    (2, 'demo', 'RES', 'Electricity', 'A', 1.0, @now - INTERVAL 1 YEAR, @now + INTERVAL 1 YEAR, 'kWh', 'Fuel'),
    (4, 'demo', 'RES', 'Electricity', '1', 0.4, '2019-01-01 00:00:00', '2020-12-31 23:59:59', 'kWh', 'Old'),
    (5, 'demo', 'RES', 'Electricity', 'A', 1.2, @now + INTERVAL 1 YEAR + INTERVAL 1 SECOND,
        @now + INTERVAL 2 YEAR, 'kWh', 'Fuel next'),
    (6, 'demo', 'COM', 'Electricity', '1', 0.9, '2019-01-01 00:00:00', '2020-12-31 23:59:59', 'kWh', ''),
    (7, 'other', 'OTH', 'Electricity', '1', 0.9, @now - INTERVAL 1 YEAR, @now + INTERVAL 1 YEAR, 'kWh', ''),
    (8, 'other', 'OTH', 'Electricity', '1', 0.8, '2019-01-01 00:00:00', '2020-12-31 23:59:59', 'kWh', ''),
    (9, 'demo', 'FUEL', 'Electricity', 'A', 2.0, @now - INTERVAL 1 DAY, @now + INTERVAL 1 YEAR, 'kWh', '');
)SQL";

class RatePlanTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("rateplan");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    Reset();
  }
  void Reset() {
    testing::RunSQL(dbName_, kFixture);
    auto row = pool_->QueryRow(Context{}, "SELECT NOW()");
    ASSERT_TRUE(row);
    now_ = row->TimeAt(0);
  }
  std::string One(const std::string& sql) { return testing::One(*pool_, sql); }
  database::RatePlan Plan(int64_t id) {
    auto p = database::GetRatePlanByID(*pool_, id);
    EXPECT_TRUE(p) << id;
    return p ? *p : database::RatePlan{};
  }
  tariff::RatePlan Request(const std::string& tier, Time start, Time end, double rate = 0.75) {
    tariff::RatePlan rp;
    rp.Portal = "demo";
    rp.Login = "alice";
    rp.Tariff = "RES";
    rp.Service = "Electricity";
    rp.Tier = tier;
    rp.Rate = rate;
    rp.StartDate = start;
    rp.EndDate = end;
    rp.Units = "kWh";
    rp.RatePlanDesc = "New";
    return rp;
  }
  static std::string Stamp(Time t) { return date::format("%F %T", t); }
  static std::string Day(Time t) { return date::format("%F", t); }
  // Waits until n other connections run a statement like pattern (they are
  // waiting for a row the test holds).
  bool WaitForStatements(const std::string& pattern, int n) { return testing::WaitForStatements(*pool_, pattern, n); }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Time now_;
  Context alice_ = As("demo", "alice");
};

TEST_F(RatePlanTest, ScheduleAcrossTheWindows) {
  struct Case {
    std::string what;
    std::function<tariff::RatePlan()> request;
    std::string error;  // empty: succeeds
  };
  const Time in30 = now_ + 24h * 30, in60 = now_ + 24h * 60;
  const std::vector<Case> refused = {
      {"a time-of-use tier", [&] { return Request("T1", in30, in60); }, "unsupported tier T1 given"},
      {"a tier in lower case", [&] { return Request("b1", in30, in60); }, "unsupported tier b1 given"},
      {"a block above 8", [&] { return Request("B9", in30, in60); }, "unsupported tier B9 given"},
      {"no service", [&] { auto r = Request("1", in30, in60); r.Service = ""; return r; },
       "unsupported service  given"},
      {"an end equal to the start", [&] { return Request("1", in30, in30); }, "end date is not after start date"},
      {"a tariff with no plan in force", [&] { auto r = Request("1", in30, in60); r.Tariff = "COM"; return r; },
       "failed finding tariff"},
      {"another portal's tariff", [&] { auto r = Request("1", in30, in60); r.Tariff = "OTH"; return r; },
       "failed finding tariff"},
      // The future fuel charge runs from a year on to two years on.
      {"a window over a future plan of the tier",
       [&] { return Request("A", now_ + 24h * 400, now_ + 24h * 1000); },
       "rate plan for tier A from "},
      {"a window that holds a future plan of the tier",
       [&] { return Request("A", now_ + 24h * 30, now_ + 24h * 3000); }, "rate plan for tier A from "},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    Reset();
    const auto before = testing::SnapshotTables(*pool_);
    auto r = tariff::CreateNewRatePlan(alice_, *pool_, c.request());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg.substr(0, c.error.size()), c.error);
    EXPECT_EQ(testing::ChangedTables(before, testing::SnapshotTables(*pool_)), std::vector<std::string>{});
  }

  // A future start: the tier's current plan ends a second before it, the
  // other current plans keep their values, the note names what differs.
  Reset();
  const Time fuelEnd = Plan(2).EndDate;
  const std::string wasStart = Stamp(Plan(1).StartDate), wasEnd = Stamp(Plan(1).EndDate);
  auto r = tariff::CreateNewRatePlan(alice_, *pool_, Request("1", in30, in60));
  ASSERT_TRUE(r) << r.error().msg;
  ASSERT_EQ(r->size(), 1u);
  const auto added = r->front();
  EXPECT_GT(added.Uniq, 9);
  EXPECT_EQ(Plan(added.Uniq).Rate, 0.75);
  EXPECT_EQ(Plan(1).EndDate, in30 - 1s);
  EXPECT_EQ(Plan(2).EndDate, fuelEnd);
  EXPECT_EQ(One("SELECT rate FROM rateplan WHERE uniq = 2"), "1.000000");
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE portal = 'demo' AND tariff = 'RES' AND startdate > NOW()"),
            "2");
  EXPECT_EQ(Plan(4).Rate, 0.4);  // untouched
  EXPECT_EQ(One("SELECT CONCAT_WS('|', portal, login, account, locid, serialnumber, lifeevent, description) "
                "FROM life"),
            "demo|alice|alice|RES|RES|tariff|RES new rate scheduled for tier 1: rate: 0.500000 &rarr; 0.750000, "
            "description: Single &rarr; New, start date: " +
                wasStart + " &rarr; " + Stamp(in30) + ", end date: " + wasEnd + " &rarr; " + Stamp(in60));

  // After a future plan of the tier: the current plan already hands over to
  // that one and keeps its end.
  Reset();
  const auto nextFuel = Plan(5);
  const Time fuelEndNow = Plan(2).EndDate;  // the reset seeds from the clock anew
  r = tariff::CreateNewRatePlan(alice_, *pool_, Request("A", now_ + 24h * 800, now_ + 24h * 900));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Plan(2).EndDate, fuelEndNow);
  EXPECT_EQ(Plan(5).StartDate, nextFuel.StartDate);
  EXPECT_EQ(Plan(5).EndDate, nextFuel.EndDate);

  // A tier without a current plan is compared with an empty plan.
  Reset();
  r = tariff::CreateNewRatePlan(alice_, *pool_, Request("L", in30, in60));
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(One("SELECT description FROM life"),
            "RES new rate scheduled for tier L: service:  &rarr; Electricity, rate: 0.000000 &rarr; 0.750000, "
            "description:  &rarr; New, start date: 0001-01-01 00:00:00 &rarr; " +
                Stamp(in30) + ", end date: 0001-01-01 00:00:00 &rarr; " + Stamp(in60));

  // A start in the past: the old plan is historical at once, the new current.
  Reset();
  r = tariff::CreateNewRatePlan(alice_, *pool_, Request("1", now_ - 24h, in60));
  ASSERT_TRUE(r) << r.error().msg;
  auto current = database::CurrentRatePlansForTariff(*pool_, Res());
  ASSERT_TRUE(current);
  std::vector<int64_t> ids;
  for (const auto& p : *current) ids.push_back(p.Uniq);
  EXPECT_EQ(ids, (std::vector<int64_t>{2, r->front().Uniq}));
  EXPECT_EQ(Plan(1).EndDate, now_ - 24h - 1s);

  // The name is no pattern: R_S is one tariff beside RES, and R% none.
  Reset();
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO tariff (portal, tariff, description, muni, tariffgroup) VALUES ('demo', 'R_S', 'x', 'Kingston', 'G');
    INSERT INTO rateplan (uniq, portal, tariff, service, tier, rate, startdate, enddate, units) VALUES
      (20, 'demo', 'R_S', 'Electricity', '1', 0.5, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 YEAR, 'kWh');
  )SQL");
  const Time resEnd = Plan(1).EndDate;
  auto rs = Request("1", in30, in60);
  rs.Tariff = "R_S";
  r = tariff::CreateNewRatePlan(alice_, *pool_, rs);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(One("SELECT tariff FROM rateplan WHERE uniq = " + std::to_string(r->front().Uniq)), "R_S");
  EXPECT_EQ(Plan(20).EndDate, in30 - 1s);
  EXPECT_EQ(Plan(1).EndDate, resEnd);  // RES keeps its plan
  rs.Tariff = "R%";
  r = tariff::CreateNewRatePlan(alice_, *pool_, rs);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "failed finding tariff");
}

TEST_F(RatePlanTest, TwoSchedulesOfOneWindowAtOnceOneWins) {
  // The test holds the tariff row, so both schedules pass their checks and
  // then wait at the same lock; the second to get it sees the first's plan.
  auto hold = database::Begin(Context{}, *pool_);
  ASSERT_TRUE(hold);
  ASSERT_TRUE((*hold)->Query(Context{}, "SELECT uniq FROM tariff WHERE portal = 'demo' AND tariff = 'RES' FOR UPDATE"));
  const Time start = now_ + 24h * 30, end = now_ + 24h * 60;
  auto run = [&](double rate) {
    return std::async(std::launch::async,
                      [&, rate] { return tariff::CreateNewRatePlan(alice_, *pool_, Request("1", start, end, rate)); });
  };
  auto a = run(0.6);
  auto b = run(0.7);
  ASSERT_TRUE(WaitForStatements("%FROM tariff WHERE portal = %FOR UPDATE%", 2));
  ASSERT_TRUE((*hold)->Commit());
  auto ra = a.get();
  auto rb = b.get();
  EXPECT_NE(static_cast<bool>(ra), static_cast<bool>(rb));
  const auto& lost = ra ? rb : ra;
  if (!lost) {
    EXPECT_NE(lost.error().msg.find("overlaps future rate plan"), std::string::npos) << lost.error().msg;
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE tariff = 'RES' AND tier = '1' AND startdate > NOW()"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), "1");
  EXPECT_EQ(Plan(1).EndDate, start - 1s);
}

TEST_F(RatePlanTest, ChangeTheCurrentPlan) {
  // Only a current plan of the tariff can be changed.
  for (int64_t id : {4, 5, 7, 999}) {
    SCOPED_TRACE(id);
    auto rp = Request("1", now_ - 24h, now_ + 24h * 10);
    rp.ID = id;
    const auto before = testing::SnapshotTables(*pool_);
    auto r = tariff::UpdateCurrentRatePlan(alice_, *pool_, rp);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, "rate plan does not exist");
    EXPECT_EQ(testing::ChangedTables(before, testing::SnapshotTables(*pool_)), std::vector<std::string>{});
  }

  // The stored values again, the dates written at another offset: nothing
  // is written.
  const auto stored = Plan(1);
  tariff::RatePlan same = Request("1", stored.StartDate, stored.EndDate, stored.Rate);
  same.ID = 1;
  same.RatePlanDesc = stored.RatePlanDesc;
  same.StartOffset = 120min;
  same.EndOffset = -300min;
  const std::string lastMod = One("SELECT IFNULL(lastmod, 'none') FROM rateplan WHERE uniq = 1");
  auto r = tariff::UpdateCurrentRatePlan(alice_, *pool_, same);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Uniq, 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), "0");
  EXPECT_EQ(One("SELECT IFNULL(lastmod, 'none') FROM rateplan WHERE uniq = 1"), lastMod);

  // A new end for the fuel charge moves the start of the future fuel charge;
  // the request's tier counts, the plan keeps its own.
  const Time newEnd = now_ + 24h * 100;
  auto rp = Request("A", Plan(1).StartDate, newEnd, 0.55);
  rp.ID = 1;
  rp.RatePlanDesc = "Single";
  rp.Units = "MWh";
  r = tariff::UpdateCurrentRatePlan(alice_, *pool_, rp);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Tier, "1");
  EXPECT_EQ(r->Units, "kWh");
  EXPECT_EQ(r->Rate, 0.55);
  EXPECT_EQ(Plan(1).EndDate, newEnd);
  EXPECT_EQ(Plan(1).Tier, "1");
  EXPECT_EQ(Plan(5).StartDate, newEnd + 1s);
  EXPECT_EQ(Plan(2).EndDate, stored.EndDate);  // the current fuel charge is not this plan
  EXPECT_EQ(One("SELECT description FROM life"),
            "RES updated current rate for tier A: rate: 0.500000 &rarr; 0.550000, end date: " +
                Stamp(stored.EndDate) + " &rarr; " + Stamp(newEnd));

  // The checks come first.
  rp.Tier = "T2";
  r = tariff::UpdateCurrentRatePlan(alice_, *pool_, rp);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().msg, "unsupported tier T2 given");
}

TEST_F(RatePlanTest, RemoveEndedAndFuturePlans) {
  struct Case {
    std::string what, tariff;
    int64_t id;
    std::string error;
  };
  const Case refused[] = {
      {"a current plan", "RES", 1, "can not remove current or future rate plans"},
      {"a future plan", "RES", 5, "can not remove current or future rate plans"},
      {"another tariff's ended plan", "RES", 6, "rate plan does not exist"},
      {"another portal's ended plan", "RES", 8, "rate plan does not exist"},
      {"another portal's current plan", "RES", 7, "rate plan does not exist"},
      {"an id no plan has", "RES", 999,
       "failed to get rate plan matching the given ID: query failed: sql: no rows in result set"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    const auto before = testing::SnapshotTables(*pool_);
    auto st = tariff::DeleteRatePlan(alice_, *pool_, "demo", c.tariff, c.id);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.error);
    EXPECT_EQ(testing::ChangedTables(before, testing::SnapshotTables(*pool_)), std::vector<std::string>{});
  }

  ASSERT_TRUE(tariff::DeleteRatePlan(alice_, *pool_, "demo", "RES", 4));
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE uniq = 4"), "0");
  EXPECT_EQ(One("SELECT CONCAT_WS('|', login, account, locid, description) FROM life"),
            "alice|alice|RES|RES historical tier 1 for 0.400000 start date 2019-01-01 end date 2020-12-31 removed");

  // The future plans go all together, of every tier; none is no failure.
  Reset();
  auto more = database::InsertNewTariffRatePlans(
      *pool_, {StoredPlan("B1", 3, now_ + 24h * 5, now_ + 24h * 50)},
      Res());
  ASSERT_TRUE(more);
  ASSERT_TRUE(tariff::DeleteFutureRatePlans(alice_, *pool_, "demo", "RES"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE tariff = 'RES' AND startdate > NOW()"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE tariff = 'RES'"), "3");
  EXPECT_EQ(One("SELECT description FROM life"), "RES future rates scheduled for " + Day(now_ + 24h * 5) + " removed");

  Reset();
  ASSERT_TRUE(tariff::DeleteFutureRatePlans(alice_, *pool_, "demo", "COM"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), "0");
  for (const auto& [portal, name] : {std::pair{"demo", "NONE"}, std::pair{"demo", "OTH"}}) {
    auto st = tariff::DeleteFutureRatePlans(alice_, *pool_, portal, name);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, "failed to get tariff information: no tariff found");
  }
}

TEST_F(RatePlanTest, FuelChargeAverageAndChange) {
  // RES's current fuel charge is 1, FUEL's 2; the future one does not count.
  auto avg = tariff::AllTariffFuelChargeAvg(alice_, *pool_, "demo");
  ASSERT_TRUE(avg) << avg.error().msg;
  EXPECT_EQ(avg->Rate, 1.5);
  auto none = tariff::AllTariffFuelChargeAvg(alice_, *pool_, "other");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg.substr(0, 32), "failed to get fuel charge averag");

  // An ended fuel charge keeps the rate it was in force with.
  testing::RunSQL(dbName_,
                  "INSERT INTO rateplan (uniq, portal, tariff, service, tier, rate, startdate, enddate, units) VALUES "
                  "(10, 'demo', 'RES', 'Electricity', 'A', 0.9, '2019-01-01 00:00:00', '2020-12-31 23:59:59', 'kWh'),"
                  "(11, 'other', 'OTH', 'Electricity', 'A', 0.9, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, 'kWh')");
  auto rates = [&] {
    return One("SELECT GROUP_CONCAT(CONCAT(uniq, '=', rate) ORDER BY uniq) FROM rateplan WHERE tier = 'A'");
  };
  ASSERT_TRUE(tariff::UpdateFuelChargeForAllTariffs(alice_, *pool_, {"demo", "", -0.5}, "adjprice"));
  EXPECT_EQ(rates(), "2=0.500000,5=1.200000,9=1.500000,10=0.900000,11=0.900000");
  ASSERT_TRUE(tariff::UpdateFuelChargeForAllTariffs(alice_, *pool_, {"demo", "", 1.25}, "setprice"));
  EXPECT_EQ(rates(), "2=1.250000,5=1.200000,9=1.250000,10=0.900000,11=0.900000");
  ASSERT_TRUE(tariff::UpdateFuelChargeForAllTariffs(alice_, *pool_, {"demo", "", 7}, "SetPrice"));
  EXPECT_EQ(rates(), "2=1.250000,5=1.200000,9=1.250000,10=0.900000,11=0.900000");
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), "0");
  // What the change wrote is what the average reads.
  avg = tariff::AllTariffFuelChargeAvg(alice_, *pool_, "demo");
  ASSERT_TRUE(avg);
  EXPECT_EQ(avg->Rate, 1.25);
}

TEST(RatePlanBody, ReadDefaultEndAndNotes) {
  auto rp = tariff::RatePlanFromJSON(
      R"({"id":3,"portal":"demo","login":"mallory","tariff":"RES","start_date":"2024-03-10T08:00:00.5+02:00",)"
      R"("service":"Electricity","tier":"1","rate":0.25,"usage_base_start":7,"taxable":true,"ar_coa":1102})");
  ASSERT_TRUE(rp) << rp.error().msg;
  EXPECT_EQ(rp->ID, 3);
  EXPECT_EQ(rp->Login, "");
  EXPECT_EQ(rp->StartOffset, 120min);
  EXPECT_TRUE(database::IsZero(rp->EndDate));
  EXPECT_EQ(tariff::ToJSON(*rp)["start_date"], "2024-03-10T08:00:00+02:00");
  for (const char* bad : {R"({"start_date":"2024-03-10"})", R"({"end_date":"2024-03-10 08:00:00"})",
                          R"({"id":1.5})", R"({"rate":"1"})", R"({"usage_base_start":1e30})", "", "[]"}) {
    EXPECT_FALSE(tariff::RatePlanFromJSON(bad)) << bad;
  }

  // Twenty years on, at the offset the start was written with.
  struct Case {
    std::string start, end;
  };
  const Case cases[] = {
      {"2024-03-10T08:00:00+02:00", "2044-03-10T06:00:00Z"},
      {"2080-02-29T23:00:00-05:00", "2100-03-02T04:00:00Z"},  // 1 March 2100 at -05:00
      {"2080-02-29T23:00:00Z", "2100-03-01T23:00:00Z"},
  };
  for (const auto& c : cases) {
    auto body = tariff::RatePlanFromJSON(R"({"start_date":")" + c.start + R"("})");
    ASSERT_TRUE(body);
    EXPECT_EQ(timefmt::FormatRFC3339(tariff::TwentyYearsOn(body->StartDate, body->StartOffset), nullptr), c.end)
        << c.start;
  }

  // Phrases: old value first; dates compared as instants and printed in the
  // zone they carry.
  auto old = StoredPlan("1", 0.5, *timefmt::ParseRFC3339("2024-01-01T00:00:00Z"),
                        *timefmt::ParseRFC3339("2025-01-01T00:00:00Z"));
  old.UsageBaseStart = 1;
  tariff::RatePlan req;
  req.Service = "Water";
  req.UsageBaseStart = 2;
  req.Rate = 0.5;
  req.Taxable = true;
  req.RatePlanDesc = "d";
  req.StartDate = old.StartDate;
  req.StartOffset = 120min;
  req.EndDate = *timefmt::ParseRFC3339("2025-06-01T05:00:00Z");
  req.EndOffset = -300min;
  EXPECT_EQ(tariff::newRateLifeNotes(old, req, nullptr),
            (std::vector<std::string>{"service: Electricity &rarr; Water", "start: 1 &rarr; 2",
                                      "taxable: false &rarr; true", "description:  &rarr; d",
                                      "end date: 2025-01-01 00:00:00 &rarr; 2025-06-01 00:00:00"}));
}

}  // namespace
}  // namespace vorla
