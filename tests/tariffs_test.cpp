// The tariff store against a real MariaDB: the windows of current, future and
// historical rate plans, the three tariff listings and the single read with
// their NULL rules, the writers, the meter count, the removal of a tariff
// with its shared rows left alone, the fixed and kVA charges (own and shared
// rows), and the JSON forms and request bodies of the records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/tariffs.h"
#include "common/timefmt.h"
#include "http/envelope.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::RatePlan;
using database::Tariff;

// A JSON value as the envelope writes it.
std::string Enc(const nlohmann::ordered_json& j) {
  // A failed encoding comes back as its message in angle brackets, so a comparison in a test shows
  // the reason instead of reading a value that is not there.
  auto e = http::EncodeJSON(j);
  return e ? *e : "<" + e.error().msg + ">";
}

// Plans of demo/RES around the database's now: a current one (C), two
// future ones (F2 starts before F1, F1 ends before it starts), two
// historical ones (H2 ended before H1); a current plan of RES in portal
// other and of demo/OLD whose plans have all ended.
constexpr const char* kPlans = R"SQL(
  DELETE FROM rateplan; DELETE FROM tariff; DELETE FROM tarifffixed; DELETE FROM kvafixed;
  DELETE FROM meters; DELETE FROM locations;
  INSERT INTO rateplan (uniq, portal, tariff, service, tier, rate, startdate, enddate, lastmod, usagebasestart,
                        rateplandesc, units, taxable, coa, arcoa) VALUES
    (1, 'demo', 'RES', 'Electricity', 'B1', 0.25, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, 0,
     'Block 1', 'kWh', 1, 4005, 1102),
    (2, 'demo', 'RES', 'Electricity', 'B1', 0.30, NOW() + INTERVAL 3 DAY, NOW() + INTERVAL 2 DAY, NULL, 0, NULL,
     'kWh', 0, 0, 0),
    (3, 'demo', 'RES', 'Electricity', 'B1', 0.28, NOW() + INTERVAL 2 DAY, NOW() + INTERVAL 9 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (4, 'demo', 'RES', 'Electricity', 'B1', 0.20, NOW() - INTERVAL 3 DAY, NOW() - INTERVAL 2 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (5, 'demo', 'RES', 'Electricity', 'B1', 0.10, NOW() - INTERVAL 9 DAY, NOW() - INTERVAL 8 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (6, 'other', 'RES', 'Electricity', '1', 9.00, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (7, 'demo', 'OLD', 'Electricity', '1', 1.00, NOW() - INTERVAL 9 DAY, NOW() - INTERVAL 8 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (8, 'demo', 'COM', 'Electricity', '1', 2.00, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (9, 'demo', 'NOGRP', 'Electricity', '1', 2.00, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (10, 'demo', 'A_B', 'Electricity', '1', 2.00, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, 0, '',
     'kWh', 0, 0, 0),
    (11, 'demo', 'AXB', 'Electricity', '1', 2.00, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, NULL, 0, '',
     'kWh', 0, 0, 0);
  INSERT INTO tariff (portal, tariff, description, muni, tariffgroup) VALUES
    ('demo', 'RES', 'Residential', 'Kingston', 'G1'),
    ('demo', 'COM', 'Commercial', 'Kingston', 'G1'),
    ('demo', 'OLD', 'Old', 'Kingston', 'G1'),
    ('demo', 'NOGRP', 'No group', NULL, NULL),
    ('demo', 'A_B', 'Underscore', 'Spanish Town', 'G2'),
    ('demo', 'AXB', 'Letters', 'Spanish Town', 'G2'),
    ('other', 'RES', 'Other residential', 'Montego Bay', 'G9');
)SQL";

// One database serves the whole suite and each test starts from the same rows. kPlans empties the
// six tables before it fills three of them, so a test may change or delete rows freely, but a new
// test that writes to another table must clean up after itself or extend the DELETE list.
class TariffStoreTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Static, because gtest builds a new fixture object for each test while the database is made
    // once.
    dbName_ = testing::UniqueDBName("tariffs");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    // A fatal failure here makes gtest skip the test body, so the tests can dereference pool_
    // without a check of their own.
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // Plans get fixed ids 1 to 11, which the tests name directly. Tariffs get theirs from the
    // table, and DELETE does not restart that counter, so a tariff's id differs from test to test
    // and can only be checked as positive.
    testing::RunSQL(dbName_, kPlans);
  }
  // Sets just the two fields by which the store calls in these tests pick their rows; everything
  // else keeps its default.
  static Tariff T(const std::string& portal, const std::string& name) {
    Tariff t;
    t.Portal = portal;
    t.Tariff = name;
    return t;
  }
  static std::vector<int64_t> Ids(const Result<database::RatePlans>& plans) {
    // EXPECT rather than ASSERT, since a gtest ASSERT can't be used in a function that returns a
    // value. A failed call gives an empty list but has already failed the test, so a caller that
    // expects no rows can't mistake an error for an empty result.
    EXPECT_TRUE(plans) << plans.error().msg;
    std::vector<int64_t> out;
    if (plans)
      for (const auto& p : *plans) out.push_back(p.Uniq);
    return out;
  }
  static std::vector<std::string> Names(const Result<database::Tariffs>& ts) {
    // Fails the test on an error in the same way as Ids, and keeps the order of the listing so
    // that the sorting is compared too.
    EXPECT_TRUE(ts) << ts.error().msg;
    std::vector<std::string> out;
    if (ts)
      for (const auto& t : *ts) out.push_back(t.Tariff);
    return out;
  }
  // Gives the value as text, so numbers are compared in the form of their column, such as
  // "3.500000" for a rate.
  std::string One(const std::string& sql) { return testing::One(*pool_, sql); }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
};

// The plans are placed around NOW() when the fixture runs and their limits lie at least a day
// away, so the time a test takes can't move a plan from one window to another.
TEST_F(TariffStoreTest, PlanWindowsFollowTheDatabaseClock) {
  auto& db = *pool_;
  EXPECT_EQ(Ids(database::CurrentRatePlansForTariff(db, T("demo", "RES"))), (std::vector<int64_t>{1}));
  // Earliest start first; a plan ending before it starts is still future.
  EXPECT_EQ(Ids(database::FutureRatePlansForTariff(db, T("demo", "RES"))), (std::vector<int64_t>{3, 2}));
  // Oldest first: plan 5 ran from 9 to 8 days ago, plan 4 from 3 to 2 days ago. The order follows
  // the dates and not the ids.
  EXPECT_EQ(Ids(database::HistoricalRatePlansForTariff(db, T("demo", "RES"))), (std::vector<int64_t>{5, 4}));
  // Both portals have a tariff RES, so this fails if the portal is dropped from the match: plan 1
  // would come back as well.
  EXPECT_EQ(Ids(database::CurrentRatePlansForTariff(db, T("other", "RES"))), (std::vector<int64_t>{6}));
  // An unknown tariff gives an empty list and no error.
  EXPECT_TRUE(Ids(database::CurrentRatePlansForTariff(db, T("demo", "NONE"))).empty());

  auto current = database::CurrentRatePlansForTariff(db, T("demo", "RES"));
  ASSERT_TRUE(current && current->size() == 1);
  const RatePlan& p = current->front();
  EXPECT_EQ(p.Service, "Electricity");
  EXPECT_EQ(p.Rate, 0.25);
  EXPECT_EQ(p.RatePlanDesc, "Block 1");
  EXPECT_TRUE(p.Taxable);
  EXPECT_EQ(p.COA, 4005);
  EXPECT_EQ(p.ArCOA, 1102);
  // The fixture stores NULL in lastmod, which reads as the zero time.
  EXPECT_TRUE(database::IsZero(p.LastMod));

  // By exact start date, and at a moment written as text.
  auto start = timefmt::ParseDBTime(One("SELECT startdate FROM rateplan WHERE uniq = 3"), db.Zone());
  // The text holds no zone of its own, so it is parsed in the pool's zone; in another zone the
  // moment would be shifted and the exact match on the start date would find nothing.
  ASSERT_TRUE(start);
  EXPECT_EQ(Ids(database::GetRatePlansForTariffByStartDate(db, *start, T("demo", "RES"))), (std::vector<int64_t>{3}));
  // The moment is two and a half days ago. Plan 4 (3 to 2 days ago) covers it; plan 5 had ended 8
  // days ago and plan 1 started only yesterday. The database formats the text itself, so the clock
  // and zone of the test machine play no part.
  auto atMoment = database::GetRatePlansForTransaction(
      Context{}, db, One("SELECT DATE_FORMAT(NOW() - INTERVAL 2 DAY - INTERVAL 12 HOUR, '%Y-%m-%d %H:%i:%s')"),
      T("demo", "RES"));
  EXPECT_EQ(Ids(atMoment), (std::vector<int64_t>{4}));
  ASSERT_TRUE(atMoment && atMoment->size() == 1);
  EXPECT_TRUE(database::IsZero(atMoment->front().StartDate));  // not read for a transaction
  EXPECT_EQ(atMoment->front().Units, "kWh");
}

TEST_F(TariffStoreTest, PlanNullRulesAndReadById) {
  auto& db = *pool_;
  testing::RunSQL(dbName_, "UPDATE rateplan SET startdate = NULL, rateplandesc = NULL WHERE uniq = 5");
  auto p = database::GetRatePlanByID(db, 5);
  ASSERT_TRUE(p) << p.error().msg;
  EXPECT_TRUE(database::IsZero(p->StartDate));
  // A NULL date is written out as the zero time and the key is not dropped, so readers of the JSON
  // must expect this value.
  EXPECT_EQ(database::ToJSON(*p, nullptr)["start_date"], "0001-01-01T00:00:00Z");
  // By id alone, whatever the portal.
  auto other = database::GetRatePlanByID(db, 6);
  ASSERT_TRUE(other);
  EXPECT_EQ(other->Rate, 9.0);
  auto none = database::GetRatePlanByID(db, 999);
  ASSERT_FALSE(none);
  // A missing plan is reported as a failed query with the no-rows text, unlike GetTariff, which
  // has an error kind for it.
  EXPECT_EQ(none.error().msg, std::string("query failed: ") + database::kNoRows);
}

TEST_F(TariffStoreTest, FuelChargeAverageOfPlansStrictlyInForce) {
  auto& db = *pool_;
  // Portal demo has current plans at this point, yet there is no average: being in force is not
  // enough. The rows added below differ from them in having tier 'A' and no service.
  auto none = database::AllTariffFuelChargeAvg(db, "demo");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().msg.starts_with("failed to add fuel charge average to tariff: "));
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO rateplan (portal, tariff, tier, rate, startdate, enddate, units) VALUES
      ('demo', 'RES', 'A', 1.0, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, 'kWh'),
      ('demo', 'COM', 'A', 2.0, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, 'kWh'),
      ('demo', 'COM', 'A', 7.0, NOW() + INTERVAL 1 DAY, NOW() + INTERVAL 2 DAY, 'kWh'),
      ('other', 'RES', 'A', 7.0, NOW() - INTERVAL 1 DAY, NOW() + INTERVAL 1 DAY, 'kWh'))SQL");
  auto avg = database::AllTariffFuelChargeAvg(db, "demo");
  ASSERT_TRUE(avg) << avg.error().msg;
  // (1.0 + 2.0) / 2 = 1.5. The plan that starts tomorrow and the one of portal other both have
  // rate 7.0, so letting in just one of them would give 10 / 3, about 3.33.
  EXPECT_EQ(avg->Rate, 1.5);
  // The average belongs to no single plan, so id, portal, tariff and tier are empty and left out.
  // The rate, the three dates and usage_base_start are written even when they are zero.
  EXPECT_EQ(Enc(database::ToJSON(*avg, nullptr)),
            R"({"rate":1.5,"start_date":"0001-01-01T00:00:00Z","end_date":"0001-01-01T00:00:00Z",)"
            R"("last_mod":"0001-01-01T00:00:00Z","usage_base_start":0})");
}

TEST_F(TariffStoreTest, PlanWritersInsertAndRewriteById) {
  auto& db = *pool_;
  // Empty lists are valid input to both writers: the insert returns an empty list and the update a
  // count of 0.
  auto none = database::InsertNewTariffRatePlans(db, {}, T("demo", "NEW"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto zero = database::UpdateTariffRatePlans(db, {});
  ASSERT_TRUE(zero);
  EXPECT_EQ(*zero, 0);

  RatePlan p;
  p.Service = "Water";
  p.Tier = "1";
  p.Rate = 3.5;
  p.StartDate = database::ZeroTime() + std::chrono::hours(24 * 365 * 2030);
  p.EndDate = p.StartDate + std::chrono::hours(24);
  p.Units = "kl";
  p.COA = 4005;
  // The same record twice makes two rows. The ids and the time of the change are in the returned
  // copies, so a caller that wants to update the plans later must go on with the result and not
  // with its input.
  auto ins = database::InsertNewTariffRatePlans(db, {p, p}, T("demo", "NEW"));
  ASSERT_TRUE(ins) << ins.error().msg;
  ASSERT_EQ(ins->size(), 2u);
  // 11 is the highest id of the fixture.
  EXPECT_GT((*ins)[0].Uniq, 11);
  EXPECT_EQ((*ins)[1].Uniq, (*ins)[0].Uniq + 1);
  EXPECT_FALSE(database::IsZero((*ins)[0].LastMod));
  // The record p has no portal or tariff; both columns are filled from the tariff passed beside
  // the list.
  EXPECT_EQ(One("SELECT CONCAT(portal, '/', tariff, '/', rate, '/', lastmod IS NOT NULL) FROM rateplan WHERE uniq = " +
                std::to_string((*ins)[0].Uniq)),
            "demo/NEW/3.500000/1");

  // Matched by uniq alone; one row changed, one rewritten with its values.
  auto plans = *ins;
  plans[0].Rate = 4.0;
  auto changed = database::UpdateTariffRatePlans(db, plans);
  ASSERT_TRUE(changed) << changed.error().msg;
  // At least 1 and not exactly 2, because MariaDB by default does not count a row that an UPDATE
  // leaves as it was, and plans[1] is sent back with its old rate.
  EXPECT_GE(*changed, 1);
  EXPECT_EQ(One("SELECT rate FROM rateplan WHERE uniq = " + std::to_string(plans[0].Uniq)), "4.000000");
}

// NOGRP comes first in the full listing because its muni is NULL, and NULL sorts before any text.
// Within Spanish Town, AXB stands before A_B under the collation in use.
TEST_F(TariffStoreTest, ListingsKeepTariffsWithACurrentPlan) {
  auto& db = *pool_;
  // Ordered by muni, then name; OLD has no current plan.
  EXPECT_EQ(Names(database::CurrentTariffs(db, "demo")),
            (std::vector<std::string>{"NOGRP", "COM", "RES", "AXB", "A_B"}));
  // A NULL tariff group leaves NOGRP out of the muni listing only.
  EXPECT_EQ(Names(database::TariffsByMuni(db, "demo", "ingst")), (std::vector<std::string>{"COM", "RES"}));
  // The muni is looked for anywhere in the text, which is why "ingst" finds Kingston above. An
  // empty text therefore matches each muni, but NOGRP stays out although it has a current plan.
  EXPECT_EQ(Names(database::TariffsByMuni(db, "demo", "")), (std::vector<std::string>{"COM", "RES", "AXB", "A_B"}));

  struct Case {
    std::string muni, search;
    std::vector<std::string> want;
  };
  // Both patterns must match: muni Kingston with search "%" drops the two tariffs of Spanish Town.
  // The search is tried on the name and on the muni. OLD is in Kingston too but is in none of the
  // results, since a current plan is needed here as well.
  const Case cases[] = {
      {"%", "%", {"NOGRP", "COM", "RES", "AXB", "A_B"}},
      {"%", "RES", {"RES"}},           // a whole name, no wildcard added
      {"%", "RE", {}},                 // a part of a name is no match
      {"%", "Kingston", {"COM", "RES"}},  // a whole muni
      {"%", "A_B", {"AXB", "A_B"}},    // "_" is a wildcard in the search
      {"Kingston", "%", {"NOGRP", "COM", "RES"}},  // a NULL muni passes the muni pattern
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Names(database::SearchTariffs(db, "demo", c.muni, c.search)), c.want) << c.muni << " " << c.search;
  }

  auto others = database::CurrentTariffs(db, "other");
  ASSERT_TRUE(others && others->size() == 1);
  EXPECT_EQ(others->front().Portal, "other");
  // RES exists in both portals; the description proves that the row is the one of portal other.
  EXPECT_EQ(others->front().Desc, "Other residential");
  EXPECT_TRUE(Names(database::CurrentTariffs(db, "nobody")).empty());
}

TEST_F(TariffStoreTest, GetTariffReadsOneByWholeName) {
  auto& db = *pool_;
  auto old = database::GetTariff(db, "demo", "OLD");  // found without a current plan
  ASSERT_TRUE(old) << old.error().msg;
  EXPECT_EQ(old->Portal, "demo");
  EXPECT_EQ(old->Muni, "Kingston");
  EXPECT_EQ(old->TariffGroup, "G1");
  EXPECT_GT(old->Uniq, 0);

  // COM exists, but only in demo. The NotFound kind lets a caller tell a missing tariff from a
  // failed read.
  auto missing = database::GetTariff(db, "other", "COM");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "no tariff found");
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);

  // Wildcards in a name are plain characters here.
  for (const char* name : {"A%", "A_", "%"}) {
    auto w = database::GetTariff(db, "demo", name);
    ASSERT_FALSE(w) << name;
    EXPECT_EQ(w.error().msg, "no tariff found");
  }

  // The row exists but has NULL for its muni and group, which the single read does not accept,
  // while CurrentTariffs lists the same row. The error must not be NotFound, or a caller would
  // take the name for free.
  auto nullGroup = database::GetTariff(db, "demo", "NOGRP");
  ASSERT_FALSE(nullGroup);
  EXPECT_TRUE(nullGroup.error().msg.starts_with("failed to get tariff information: ")) << nullGroup.error().msg;
  EXPECT_NE(nullGroup.error().kind, ErrorKind::NotFound);
}

TEST_F(TariffStoreTest, InsertTariffRefusesASecondOfOneName) {
  auto& db = *pool_;
  Tariff t = T("demo", "NEW");
  t.Desc = "New";
  ASSERT_TRUE(database::InsertTariff(db, t));
  // "new" collides with "NEW": names are unique within a portal regardless of case. The server's
  // error code is kept in dbCode, so a caller can recognise a duplicate without reading the
  // message. The same name in another portal is accepted below.
  auto again = database::InsertTariff(db, T("demo", "new"));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().dbCode, database::kDuplicateKey);
  ASSERT_TRUE(database::InsertTariff(db, T("other", "NEW")));
  // Columns the insert leaves out take their defaults, so the row reads back.
  auto read = database::GetTariff(db, "demo", "NEW");
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_EQ(read->Desc, "New");
  // The default has to be empty text and not NULL, since GetTariff fails on a row like NOGRP.
  EXPECT_EQ(read->TariffGroup, "");
}

TEST_F(TariffStoreTest, MeterCountAndRemovalOfATariff) {
  auto& db = *pool_;
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO meters (portal, serialnumber, account, locid, tariff, vendable) VALUES
      ('demo', 'M1', 'A1', 'L1', 'RES', 1),
      ('demo', 'M2', 'unassigned', 'unassigned', 'RES', 1),
      ('demo', 'M3', '', 'unassigned', 'RES', 1),
      ('demo', 'M4', 'A4', 'unassigned', 'RES', 0),
      ('other', 'M5', 'B5', 'unassigned', 'RES', 1);
    INSERT INTO locations (portal, locid, tariff) VALUES ('demo', 'L1', 'RES'), ('other', 'LO', 'RES');
    INSERT INTO tarifffixed (portal, tariff, description) VALUES ('demo', 'RES', 'own'), ('*', 'RES', 'shared');
    INSERT INTO kvafixed (portal, tariff, l1desc) VALUES ('demo', 'RES', 'own'), ('*', 'RES', 'shared');
  )SQL");
  // Only M1 counts, with a real account, a location and vendable set. M2 has the account
  // "unassigned", M3 an empty one, M4 neither a location nor vending, and M5 is in the other
  // portal.
  auto n = database::CountMetersOnTariff(db, T("demo", "RES"));
  ASSERT_TRUE(n) << n.error().msg;
  EXPECT_EQ(*n, 1);

  // The links ignore the conditions of the count and hold each demo meter on the tariff. These are
  // the same four that the removal moves to "unassigned", so a count of 0 does not mean that no
  // meter refers to the tariff.
  auto links = database::GetMeterLinksOnTariff(db, T("demo", "RES"));
  ASSERT_TRUE(links) << links.error().msg;
  std::vector<std::string> serials;
  for (const auto& m : *links) serials.push_back(m.SerialNumber);
  EXPECT_EQ(serials, (std::vector<std::string>{"M1", "M2", "M3", "M4"}));

  ASSERT_TRUE(database::DeleteTariff(db, T("demo", "RES")));
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE portal = 'demo' AND tariff = 'RES'"), "0");
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff WHERE tariff = 'RES'"), "1");  // other's stays
  // A lone "*" shows two things at once: the row of demo is gone and the shared row, which other
  // portals may rely on, is still there.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(portal) FROM tarifffixed"), "*");
  EXPECT_EQ(One("SELECT GROUP_CONCAT(portal) FROM kvafixed"), "*");
  // Meters and locations are kept and only lose their tariff. M5 and LO still have RES because
  // they belong to portal other.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(tariff ORDER BY serialnumber) FROM meters"),
            "unassigned,unassigned,unassigned,unassigned,RES");
  EXPECT_EQ(One("SELECT GROUP_CONCAT(tariff ORDER BY locid) FROM locations"), "unassigned,RES");
}

TEST_F(TariffStoreTest, FixedChargesOwnAndSharedRows) {
  auto& db = *pool_;
  // Row 3 is inserted before row 1, so the order checked below comes from the query and not from
  // the insertion.
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO tarifffixed (uniq, portal, tariff, description, amount, comment, taxable, coa, arcoa) VALUES
      (3, 'demo', 'RES', 'Meter rent', 10, NULL, 1, '4900', '1102'),
      (1, '*', 'RES', 'Shared', 2.5, 'everyone', 0, '4901', '1103'),
      (2, 'other', 'RES', 'Not ours', 1, '', 0, '1', '2'),
      (4, 'demo', 'COM', 'Another tariff', 1, '', 0, '1', '2');
    INSERT INTO kvafixed (uniq, portal, tariff, voltage, phases, stspowermax, kvademandrating, currentperphase,
                          l1desc, l1amount, l1coa, l1arcoa, l2desc, l2amount, l2coa, l2arcoa, l3desc, l3amount,
                          l3coa, l3arcoa, lastmod) VALUES
      (7, 'demo', 'RES', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
       NULL, NULL, NULL),
      (8, '*', 'RES', 240, 3, 1.5, 2.5, 3.5, 'L1', 1, 'c1', 'a1', 'L2', 2, 'c2', 'a2', 'L3', 3, 'c3', 'a3',
       '2024-03-10 08:00:00');
  )SQL");
  EXPECT_TRUE(database::HasFixedCharge(db, T("nobody", "RES")));  // any portal answers the gate
  EXPECT_FALSE(database::HasFixedCharge(db, T("demo", "OLD")));

  auto fixed = database::GetFixedChargeForTariff(db, T("demo", "RES"));
  ASSERT_TRUE(fixed) << fixed.error().msg;
  ASSERT_EQ(fixed->size(), 2u);
  // The shared row comes back under the portal that was asked for, "demo", although it is stored
  // under "*". False for taxable is left out of the JSON.
  EXPECT_EQ(Enc(database::ToJSON((*fixed)[0])),
            R"({"id":1,"portal":"demo","tariff":"RES","desc":"Shared","amount":2.5,"comment":"everyone",)"
            R"("coa":"4901","ar_coa":"1103"})");
  // The NULL comment of this row reads as empty and is left out, unlike a NULL description, which
  // is an error further down.
  EXPECT_EQ(Enc(database::ToJSON((*fixed)[1])),
            R"({"id":3,"portal":"demo","tariff":"RES","desc":"Meter rent","amount":10,"taxable":true,)"
            R"("coa":"4900","ar_coa":"1102"})");
  // The list hides which rows are shared, so this lookup by id is the way to learn the stored
  // portal before a change that would affect others.
  auto shared = database::FixedChargePortal(db, 1);
  ASSERT_TRUE(shared);
  EXPECT_EQ(*shared, "*");

  auto kva = database::GetKVAFixedForTariff(db, T("demo", "RES"));
  ASSERT_TRUE(kva) << kva.error().msg;
  ASSERT_EQ(kva->size(), 2u);
  // The order of the kVA rows is not checked; each row is recognised by its id.
  for (const auto& k : *kva) {
    EXPECT_EQ(k.Portal, "demo");
    if (k.Uniq == 7) {
      // Each NULL number reads as 0 and is left out. The three levies stay as empty objects,
      // because their place in the array tells which levy is meant.
      EXPECT_EQ(Enc(database::ToJSON(k, nullptr)),
                R"({"id":7,"portal":"demo","tariff":"RES","levy":[{},{},{}],"last_mod":"0001-01-01T00:00:00Z"})");
    } else {
      EXPECT_EQ(Enc(database::ToJSON(k, nullptr)),
                R"({"id":8,"portal":"demo","tariff":"RES","voltage":240,"phases":3,"sts_power_max":1.5,)"
                R"("kva_demand_rating":2.5,"current_per_phase":3.5,"levy":[{"desc":"L1","amount":1,"coa":"c1",)"
                R"("ar_coa":"a1"},{"desc":"L2","amount":2,"coa":"c2","ar_coa":"a2"},{"desc":"L3","amount":3,)"
                R"("coa":"c3","ar_coa":"a3"}],"last_mod":"2024-03-10T08:00:00Z"})");
    }
  }

  // A NULL description fails the whole list.
  testing::RunSQL(dbName_, "UPDATE tarifffixed SET description = NULL WHERE uniq = 1");
  // Row 1 is the shared one, and the sound row 3 of demo is not returned either: no partial list
  // is given.
  auto broken = database::GetFixedChargeForTariff(db, T("demo", "RES"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().msg.starts_with("failed to parse tariff fixed charge information: "));
}

TEST_F(TariffStoreTest, ChargeWritersTouchOnlyTheirColumns) {
  auto& db = *pool_;
  database::TariffFixed f;
  f.Portal = "demo";
  f.Tariff = "RES";
  f.Desc = "Fixed Charge";
  f.COA = "4900";
  f.ArCOA = "1102";
  ASSERT_TRUE(database::InsertFixedChargeForTariff(db, {f, f}));
  database::KVAFixed k;
  k.Portal = "demo";
  k.Tariff = "RES";
  k.Voltage = 120;
  k.Phases = 1;
  k.Levy[0] = {"Levy 1", 0, "4900", "1110"};
  // 2020 years of 365 days from year 1 miss the leap days and end in 2019. That is before the 2021
  // limit checked after the update, so the time left in the row can't be this one.
  k.LastMod = database::ZeroTime() + std::chrono::hours(24 * 365 * 2020);
  ASSERT_TRUE(database::InsertKvaFixedCharge(db, {k}));

  // The ids go on counting from earlier tests, so they are read back and not assumed.
  const std::string fid = One("SELECT MIN(uniq) FROM tarifffixed");
  f.Uniq = std::stoll(fid);
  // Portal, tariff and COA are changed in the record only to show that the update ignores them:
  // the row must still say demo, RES and 4900.
  f.Portal = "other";
  f.Tariff = "X";
  f.Desc = "Rent";
  f.Amount = 12.5;
  f.Comment = "c";
  f.Taxable = true;
  f.COA = "9";
  ASSERT_TRUE(database::UpdateFixedChargeForTariff(db, f));
  EXPECT_EQ(One("SELECT CONCAT_WS('|', portal, tariff, description, amount, comment, taxable, coa, arcoa) "
                "FROM tarifffixed WHERE uniq = " + fid),
            "demo|RES|Rent|12.5000|c|1|4900|1102");

  // Works because the fixture emptied kvafixed and this test added a single row.
  const std::string kid = One("SELECT uniq FROM kvafixed");
  k.Uniq = std::stoll(kid);
  k.Tariff = "X";
  k.Phases = 3;
  k.Levy[1] = {"Street lights", 2, "c", "a"};
  ASSERT_TRUE(database::UpdateKvaFixedCharge(db, k));
  // The update writes the levy's description and amount but not its accounts, so the "c" of the
  // second levy is missing. CONCAT_WS skips NULL but keeps empty text, so the "||" also shows that
  // l2coa is empty and not NULL.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', portal, tariff, phases, l1desc, l1coa, l2desc, l2amount, l2coa, "
                "lastmod > '2021-01-01') FROM kvafixed WHERE uniq = " + kid),
            "demo|RES|3|Levy 1|4900|Street lights|2.0000||1");
}

TEST(TariffRecords, TariffJSONForms) {
  Tariff empty;
  // Without plans the rate is null and the meter count is still written, while the two charge
  // lists and the empty message of the envelope are left out.
  EXPECT_EQ(http::EncodeResponse({0, "", database::ToJSON(empty, nullptr)}),
            R"({"error":0,"data":{"rate":null,"meter_count":0}})");
  Tariff t;
  t.Uniq = 4;
  t.Portal = "demo";
  t.Tariff = "RES";
  t.Desc = "Residential & small";
  RatePlan p;
  p.Tier = "1";
  p.Rate = 0.1;
  t.Rate = {p};
  database::TariffFixed f;
  f.Desc = "Fixed Charge";
  t.Fixed = {f};
  t.KVAFixed = {database::KVAFixed{}};
  t.MeterCount = 2;
  EXPECT_EQ(http::EncodeResponse({0, "", database::ToJSON(t, nullptr)}),
            R"({"error":0,"data":{"id":4,"portal":"demo","tariff":"RES","desc":"Residential \u0026 small",)"
            R"("rate":[{"tier":"1","rate":0.1,"start_date":"0001-01-01T00:00:00Z","end_date":"0001-01-01T00:00:00Z",)"
            R"("last_mod":"0001-01-01T00:00:00Z","usage_base_start":0}],"fixed":[{"desc":"Fixed Charge"}],)"
            R"("kva_fixed":[{"levy":[{},{},{}],"last_mod":"0001-01-01T00:00:00Z"}],"meter_count":2}})");
  // An empty list becomes null and not [], so clients have to accept null for a listing.
  EXPECT_TRUE(database::ToJSON(database::Tariffs{}, nullptr).is_null());

  // The log form has its own keys and order. It keeps fields that are empty, such as muni, and
  // leaves out the kVA charges even though t has one.
  auto log = database::LogObject(t);
  std::vector<std::string> keys;
  for (const auto& [k, v] : log.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"uniq", "portal", "tariff", "desc", "muni", "tariff group", "rate",
                                            "fixed", "meter_count"}));
  EXPECT_EQ(log["rate"][0]["state date"], "0001-01-01T00:00:00Z");
  auto kvaLog = database::LogObject(database::KVAFixed{});
  // The array of levies is spread over numbered keys, 0 to 2.
  EXPECT_TRUE(kvaLog.contains("levy_0") && kvaLog.contains("levy_2") && !kvaLog.contains("levy_3"));
}

TEST(TariffRecords, ChargeBodies) {
  struct Case {
    const char* body;
    bool ok;
  };
  // Unknown keys are skipped, keys match in any case and reading stops after the first value. A
  // bare null is accepted, but an empty body or an array is not, and values are not converted:
  // "12" is no amount and 1.5 no id.
  const Case fixedCases[] = {
      {R"({"id":3,"portal":"demo","tariff":"RES","desc":"d","amount":12.5,"taxable":true,"extra":[1]})", true},
      {R"({"ID":3,"Portal":"demo"}  trailing text is not read)", true},
      {"null", true},
      {"", false},
      {"[]", false},
      {R"({"taxable":"yes"})", false},
      {R"({"id":1.5})", false},
      {R"({"amount":"12"})", false},
  };
  for (const auto& c : fixedCases) {
    auto f = database::TariffFixedFromJSON(c.body);
    EXPECT_EQ(f.has_value(), c.ok) << c.body;
  }
  // "Tariff" comes after "tariff" and still does not replace it, so the result does not depend on
  // the order of the keys.
  auto f = database::TariffFixedFromJSON(R"({"ID":3,"tariff":"RES","Tariff":"other","amount":7})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Uniq, 3);
  EXPECT_EQ(f->Tariff, "RES");  // the exact key wins
  EXPECT_EQ(f->Amount, 7);

  // 32767 is the largest value of a signed 16-bit number, and 40000 is refused instead of
  // wrapping. The time needs a full date, clock and offset. A fourth levy has no place in the
  // record, but its types are checked all the same.
  const Case kvaCases[] = {
      {R"({"phases":32767,"last_mod":"2024-03-10T08:00:00+02:00"})", true},
      {R"({"phases":40000})", false},
      {R"({"last_mod":"2024-03-10"})", false},
      {R"({"levy":{}})", false},
      {R"({"levy":[{"amount":"1"}]})", false},
      {R"({"levy":[{},{},{},{"desc":5}]})", false},
  };
  for (const auto& c : kvaCases) {
    auto k = database::KVAFixedFromJSON(c.body);
    EXPECT_EQ(k.has_value(), c.ok) << c.body;
  }
  // A null levy leaves its place empty and does not shift the next one, so "c" stays third. The
  // fourth is well formed this time and is dropped without an error.
  auto k = database::KVAFixedFromJSON(
      R"({"levy":[{"desc":"a","amount":1},null,{"desc":"c"},{"desc":"ignored"}],"last_mod":"2024-03-10T08:00:00+02:00"})");
  ASSERT_TRUE(k) << k.error().msg;
  EXPECT_EQ(k->Levy[0].Desc, "a");
  EXPECT_EQ(k->Levy[1].Desc, "");
  EXPECT_EQ(k->Levy[2].Desc, "c");
  // 08:00 at two hours ahead of UTC is 06:00 UTC: the offset is applied when the body is read.
  EXPECT_EQ(timefmt::FormatRFC3339(k->LastMod, nullptr), "2024-03-10T06:00:00Z");
}

}  // namespace
}  // namespace vorla
