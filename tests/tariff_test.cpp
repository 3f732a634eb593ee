// Tariff administration against a real MariaDB: the default rate plans and
// charges of a new tariff (dates across 29 February included), the duplicate
// rules of a creation also when two race, its all-or-nothing transaction;
// the change of fixed and kVA charges with their life notes and the shared
// "*" rows; deleting an empty tariff; and moving meters between tariffs,
// with a location changed by someone else meanwhile kept.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <date/date.h>
#include <date/tz.h>

#include "database/database.h"
#include "database/tariffs.h"
#include "common/timefmt.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "systemusers/systemuser.h"
#include "tariff/tariff.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;

// Builds a user with just a portal, a login and the system flag. The flag defaults to false, so a
// caller has to ask for system rights explicitly.
std::shared_ptr<systemusers::SystemUser> User(const std::string& portal, const std::string& login,
                                              bool system = false) {
  auto u = std::make_shared<systemusers::SystemUser>();
  u->Portal = portal;
  u->Login = login;
  u->IsSystem = system;
  return u;
}

// The context shares ownership of the user, so a context kept as a fixture member keeps its user
// alive through the whole test.
Context As(const std::shared_ptr<systemusers::SystemUser>& u) {
  Context c;
  c.user = u;
  return c;
}

// Builds an instant from a UTC date and time, since sys_days is midnight UTC: At(2024, 3, 10, 20,
// 30) is 2024-03-10T20:30Z. Zone rules play no part here; a test applies them when it formats the
// result.
std::chrono::system_clock::time_point At(int y, unsigned m, unsigned d, int h, int mi) {
  return date::sys_days(date::year(y) / m / d) + std::chrono::hours(h) + std::chrono::minutes(mi);
}

// The zone and the current time are both passed in, so the dates can be checked exactly without a
// database or the real clock.
TEST(DefaultRatePlan, DatesServiceAndCodes) {
  const auto* jamaica = date::locate_zone("America/Jamaica");  // UTC-5 all year
  // 15:30 on 10 March 2024 in Jamaica is 20:30 UTC.
  auto p = tariff::newRatePlan("B1", "KWH", "Block 1", true, 0.25, jamaica, At(2024, 3, 10, 20, 30));
  // The start is cut back to local midnight, 05:00 UTC on that day, not to midnight UTC. The end
  // is the last second of the same calendar date twenty years later, so that whole day is still
  // covered.
  EXPECT_EQ(timefmt::FormatRFC3339(p.StartDate, jamaica), "2024-03-10T00:00:00-05:00");
  EXPECT_EQ(timefmt::FormatRFC3339(p.EndDate, jamaica), "2044-03-10T23:59:59-05:00");
  EXPECT_EQ(p.Service, "Electricity");
  // Units are stored in the spelling they came in. Only the choice of the service ignores case:
  // KWH here and kWh in the creation tests both give Electricity.
  EXPECT_EQ(p.Units, "KWH");
  EXPECT_EQ(p.Tier, "B1");
  EXPECT_EQ(p.RatePlanDesc, "Block 1");
  EXPECT_TRUE(p.Taxable);
  EXPECT_EQ(p.Rate, 0.25);
  EXPECT_EQ(p.COA, 4005);
  EXPECT_EQ(p.ArCOA, 1102);
  EXPECT_EQ(p.UsageBaseStart, 0);

  // "Today" is the date in the zone: 02:00 UTC on 1 March is still 29 February
  // in Jamaica.
  struct Case {
    std::chrono::system_clock::time_point now;
    std::string start, end;
  };
  // In the first case 02:00 UTC less five hours is 21:00 on 29 February, and 2044 has a 29
  // February, so the end keeps the day. In the second, 2080 plus twenty gives a date that does not
  // exist, and the end rolls forward to 1 March instead of back to 28 February.
  const Case cases[] = {
      {At(2024, 3, 1, 2, 0), "2024-02-29T00:00:00-05:00", "2044-02-29T23:59:59-05:00"},
      {At(2080, 2, 29, 12, 0), "2080-02-29T00:00:00-05:00", "2100-03-01T23:59:59-05:00"},  // 2100 is no leap year
  };
  for (const auto& c : cases) {
    auto q = tariff::newRatePlan("1", "kWh", "", false, 1, jamaica, c.now);
    EXPECT_EQ(timefmt::FormatRFC3339(q.StartDate, jamaica), c.start);
    EXPECT_EQ(timefmt::FormatRFC3339(q.EndDate, jamaica), c.end);
  }

  // Units that match no known service give an empty service, not an error and not a default of
  // Electricity. Empty units behave the same way.
  const std::pair<const char*, const char*> services[] = {
      {"kl", "Water"}, {"BTU", "Energy"}, {"kVA", "Electricity"}, {"kvar", "Electricity"}, {"m3", ""}, {"", ""}};
  for (const auto& [units, service] : services) {
    // Only the service is read from this plan, so a null zone is passed and the dates are left
    // unchecked.
    EXPECT_EQ(tariff::newRatePlan("1", units, "", false, 1, nullptr, At(2024, 1, 1, 0, 0)).Service, service) << units;
  }
}

// Checks the two steps a request passes before any database work: the name is brought to its
// stored form, and the JSON body is parsed with strict types and ranges.
TEST(NewTariffRequest, NameAndBody) {
  // White space is removed inside the name too, not just trimmed at its ends, and letters become
  // upper case. The characters _ and % are kept, although SQL LIKE would treat them as wildcards.
  EXPECT_EQ(tariff::NormaliseName(" res 1\t\r\n\f"), "RES1");
  EXPECT_EQ(tariff::NormaliseName(" \t "), "");
  EXPECT_EQ(tariff::NormaliseName("a_b%"), "A_B%");

  // The values -128 and 127 are the two ends of a signed eight-bit integer, so both must parse.
  // The bad bodies below go past that range with 300 and -129.
  auto nt = tariff::NewTariffFromJSON(
      R"({"portal":"demo","name":"res","desc":"d","rate":1,"units":"kWh","type":-128,"fixed":127,"kva_fixed":0,)"
      R"("fuel_charge":true,"Levy_1":true})");
  ASSERT_TRUE(nt) << nt.error().msg;
  EXPECT_EQ(nt->Type, -128);
  EXPECT_EQ(nt->Fixed, 127);
  EXPECT_TRUE(nt->FuelCharge);
  EXPECT_TRUE(nt->Levy1);
  // No value is coerced: a fraction for an integer, a string for a number and a number for a
  // boolean each fail the whole body. So do an empty body and a top-level array.
  for (const char* bad : {R"({"type":300})", R"({"fixed":-129})", R"({"kva_fixed":1.5})", R"({"rate":"1"})",
                          R"({"taxable":1})", "", "[1]"}) {
    EXPECT_FALSE(tariff::NewTariffFromJSON(bad)) << bad;
  }
}

// Each suite gets its own database, and each test starts from emptied tables in it. Fixtures
// derived from this class inherit SetUpTestSuite, which GoogleTest runs once for each suite, so
// they too begin with a new database.
class TariffAdminTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("tariff");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  // The trigger has to be dropped along with the rows. DELETE would leave it in place, and any
  // later test that creates a tariff with a levy plan would then fail on it.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    testing::RunSQL(dbName_, R"SQL(
      DROP TRIGGER IF EXISTS rateplan_fault;
      DELETE FROM rateplan; DELETE FROM tariff; DELETE FROM tarifffixed; DELETE FROM kvafixed; DELETE FROM life;
      DELETE FROM meters; DELETE FROM locations; DELETE FROM portals;
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD');
    )SQL");
  }

  // A valid request for the smallest usual tariff: Type 1 gives a single plan of tier 1, and no
  // fixed or kVA charges are asked for. Tests change just the fields they are about.
  tariff::NewTariff New(const std::string& name, const std::string& portal = "demo") {
    tariff::NewTariff nt;
    nt.Portal = portal;
    nt.Name = name;
    nt.Desc = "Residential";
    nt.Muni = "Kingston";
    nt.Rate = 0.5;
    nt.Units = "kWh";
    nt.Type = 1;
    return nt;
  }
  std::string One(const std::string& sql) { return testing::One(*pool_, sql); }
  // Waits until another connection runs a statement whose text is like
  // pattern: one that has to wait for a row the test holds.
  bool WaitForStatement(const std::string& pattern) { return testing::WaitForStatements(*pool_, pattern); }

  // Static, because SetUpTestSuite runs before any test object exists. Derived fixtures share
  // these same two variables and overwrite them when their own suite starts.
  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  // Three kinds of caller: one with the system flag, an ordinary user of one portal, and a user
  // whose portal is "*". The tests of shared charges depend on the difference between them.
  Context system_ = As(User("demo", "system", true));
  Context alice_ = As(User("demo", "alice"));
  Context root_ = As(User("*", "root"));
};

TEST_F(TariffAdminTest, CreateMakesDefaultPlansAndChargesReadableAtOnce) {
  auto nt = New("  res 1 ");
  // Type 0 asks for the time-of-use tiers T1 to T5. The fuel charge and the levy are separate
  // switches that add the tiers A and L around them.
  nt.Type = 0;
  nt.FuelCharge = true;
  nt.Levy1 = true;
  nt.Taxable = true;
  nt.Fixed = 3;
  nt.KvaFixed = 2;
  auto t = tariff::CreateNewTariff(system_, *pool_, nt);
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(t->Tariff, "RES1");
  // The returned tariff does not carry the id of its stored row, while its plans do carry theirs,
  // as the loop below checks. A caller must not use this Uniq to find the row.
  EXPECT_EQ(t->Uniq, 0);
  EXPECT_EQ(t->MeterCount, 0);
  std::vector<std::string> tiers;
  for (const auto& p : t->Rate) {
    tiers.push_back(p.Tier);
    EXPECT_GT(p.Uniq, 0);
    EXPECT_EQ(p.Rate, 0.5);
    EXPECT_EQ(p.Service, "Electricity");
  }
  // The order is part of what is checked: the fuel charge first, then the tiers the type asks for,
  // then the levy.
  EXPECT_EQ(tiers, (std::vector<std::string>{"A", "T1", "T2", "T3", "T4", "T5", "L"}));
  ASSERT_EQ(t->Fixed.size(), 3u);
  // Index 1 is the second charge. The first one has no number in its description, as the stored
  // rows below show, so the numbering starts with 2.
  EXPECT_EQ(t->Fixed[1].Desc, "Fixed Charge 2");
  ASSERT_EQ(t->KVAFixed.size(), 2u);
  EXPECT_EQ(t->KVAFixed[0].Levy[2].Desc, "Levy 3");

  // The new tariff is read at once (its tariff group took the default) and
  // is current through its default plans.
  tariff::Tariff q{"demo", "", "RES1"};
  auto read = tariff::GetTariff(system_, *pool_, q, tariff::kCurrentPlans);
  ASSERT_TRUE(read) << read.error().msg;
  EXPECT_EQ(read->Rate.size(), 7u);
  EXPECT_EQ(read->Fixed.size(), 3u);
  EXPECT_EQ(read->KVAFixed.size(), 2u);
  auto listed = tariff::GetCurrentTariffs(system_, *pool_, {"demo", "", ""});
  ASSERT_TRUE(listed && listed->size() == 1);
  // Sorting by uniq shows the order of insertion. Amounts start at zero whatever the plan rate is
  // (0.5 here), and the taxable flag is taken from the request.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(CONCAT_WS('/', description, amount, taxable, coa, arcoa) ORDER BY uniq "
                "SEPARATOR '|') FROM tarifffixed"),
            "Fixed Charge/0.0000/1/4900/1102|Fixed Charge 2/0.0000/1/4900/1102|Fixed Charge 3/0.0000/1/4900/1102");
  // Both rows are expected to be identical, so the query needs no ORDER BY to give a stable
  // result.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(CONCAT_WS('/', voltage, phases, l1desc, l2desc, l3desc, l3coa, l3arcoa)) "
                "FROM kvafixed"),
            "120/1/Levy 1/Levy 2/Levy 3/4900/1110,120/1/Levy 1/Levy 2/Levy 3/4900/1110");
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), "0");  // no note for a new tariff

  // Blocks, the single rate, and none at all.
  struct Case {
    int8_t type;
    std::vector<std::string> tiers;
  };
  // A type of 3 gives the blocks B1 to B3, while 1 gives one plan of tier 1 and not a single block
  // B1. With -1 the tariff is still created, but has no plans.
  const Case cases[] = {{3, {"B1", "B2", "B3"}}, {1, {"1"}}, {-1, {}}};
  int i = 0;
  for (const auto& c : cases) {
    // The counter makes the names T0, T1 and T2, so that no case is refused as a duplicate of the
    // one before it.
    auto n = New("T" + std::to_string(i++));
    n.Type = c.type;
    auto made = tariff::CreateNewTariff(system_, *pool_, n);
    ASSERT_TRUE(made) << made.error().msg;
    std::vector<std::string> got;
    for (const auto& p : made->Rate) got.push_back(p.Tier + ":" + p.RatePlanDesc);
    std::vector<std::string> want;
    // Builds the expected "tier:description" text: B2 becomes "B2:Block 2", while the single rate
    // has no description and becomes "1:".
    for (const auto& tier : c.tiers)
      want.push_back(tier + ":" + (tier == "1" ? "" : "Block " + tier.substr(1)));
    EXPECT_EQ(got, want);
    EXPECT_TRUE(made->Fixed.empty() && made->KVAFixed.empty());
  }
}

// 127 is the largest value an eight-bit count can hold. A loop that counted up to and including it
// in the same type would wrap round and never end, so all three counts are tried at their limit.
TEST_F(TariffAdminTest, CreateMostCharges) {
  auto nt = New("BIG");
  nt.Type = 127;
  nt.Fixed = 127;
  nt.KvaFixed = 127;
  auto t = tariff::CreateNewTariff(system_, *pool_, nt);
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(t->Rate.size(), 127u);
  EXPECT_EQ(t->Rate.back().Tier, "B127");
  EXPECT_EQ(One("SELECT COUNT(*) FROM tarifffixed"), "127");
  // The inner query picks the last inserted row. MAX(description) over the whole table would
  // compare text and give "Fixed Charge 99", because 9 sorts after 1.
  EXPECT_EQ(One("SELECT MAX(description) FROM tarifffixed WHERE uniq = (SELECT MAX(uniq) FROM tarifffixed)"),
            "Fixed Charge 127");
  EXPECT_EQ(One("SELECT COUNT(*) FROM kvafixed"), "127");
}

TEST_F(TariffAdminTest, CreateRefusesDuplicatesAndEmptyNames) {
  ASSERT_TRUE(tariff::CreateNewTariff(system_, *pool_, New("RES1")));
  // The name differs in case and spacing but normalises to RES1. The duplicate check must
  // therefore use the normalised name, which is also the one the message shows.
  auto dup = tariff::CreateNewTariff(system_, *pool_, New("Res 1"));
  ASSERT_FALSE(dup);
  EXPECT_EQ(dup.error().msg, "tariff RES1 already exists");
  // Names are unique within a portal, so the same name in another portal is accepted.
  EXPECT_TRUE(tariff::CreateNewTariff(system_, *pool_, New("Res 1", "other")));

  auto blank = tariff::CreateNewTariff(system_, *pool_, New(" \t\n "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().msg, "tariff name is required");
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff WHERE tariff = ''"), "0");

  // A look-up that fails for another reason than a missing tariff is no
  // absence: nothing is created.
  testing::RunSQL(dbName_, "INSERT INTO tariff (portal, tariff, description) VALUES ('demo', 'BROKEN', NULL)");
  auto broken = tariff::CreateNewTariff(system_, *pool_, New("broken"));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().msg.starts_with("failed to add new tariff: failed to get tariff information: "))
      << broken.error().msg;
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE tariff = 'BROKEN'"), "0");
}

TEST_F(TariffAdminTest, ConcurrentCreationsOfOneNameMakeOneTariff) {
  // A creation that passed the look-up before the other committed: the
  // unique key refuses its row, and its plans go with its transaction.
  auto tx = pool_->BeginTx(Context{});
  ASSERT_TRUE(tx) << tx.error().msg;
  ASSERT_TRUE((*tx)->Exec(Context{}, "INSERT INTO tariff (portal, tariff) VALUES ('demo', 'RACE')"));
  // The async policy is needed to start the call on its own thread now. A deferred call would not
  // run before get(), and the wait below would never see its insert.
  auto second = std::async(std::launch::async, [&] { return tariff::CreateNewTariff(system_, *pool_, New("race")); });
  // Once the insert is waiting, the look-up is known to be over, so the commit tests the unique
  // key and not the earlier check. The space before % keeps inserts into tarifffixed from
  // matching.
  ASSERT_TRUE(WaitForStatement("INSERT INTO tariff %"));
  ASSERT_TRUE((*tx)->Commit());
  auto r = second.get();
  ASSERT_FALSE(r);
  // The key violation is turned into the same message as a duplicate found by the look-up, so
  // callers see one error for both.
  EXPECT_EQ(r.error().msg, "tariff RACE already exists");
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff WHERE tariff = 'RACE'"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan"), "0");

  // Many at once: one tariff, every other creation told it exists.
  std::vector<std::future<Result<database::Tariff>>> all;
  // All six calls are started before any result is fetched; fetching inside this loop would run
  // them one after another and there would be no race.
  for (int i = 0; i < 6; ++i)
    all.push_back(std::async(std::launch::async, [&] { return tariff::CreateNewTariff(system_, *pool_, New("many")); }));
  int made = 0;
  for (auto& f : all) {
    auto res = f.get();
    if (res) ++made;
    else EXPECT_EQ(res.error().msg, "tariff MANY already exists");
  }
  EXPECT_EQ(made, 1);
  // The request makes exactly one plan, so a count of 1 shows that the five refused creations left
  // none behind.
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan WHERE tariff = 'MANY'"), "1");
}

TEST_F(TariffAdminTest, FailedStepRollsBackTheWholeCreation) {
  // DELIMITER is a command of the client, not SQL. It lets the semicolons inside the trigger body
  // pass without ending the CREATE TRIGGER statement early. The trigger refuses just the levy
  // tier, so the other plan of this request is acceptable by itself.
  testing::RunSQL(dbName_, R"SQL(
    DELIMITER //
    CREATE TRIGGER rateplan_fault BEFORE INSERT ON rateplan FOR EACH ROW
      IF NEW.tier = 'L' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'no levies today'; END IF //
    DELIMITER ;
  )SQL");
  auto nt = New("ROLLED");
  nt.Levy1 = true;
  nt.Fixed = 1;
  auto t = tariff::CreateNewTariff(system_, *pool_, nt);
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().msg.starts_with("failed to insert tariff rate plan(s): failed to add new rate plan "
                                        "information to tariff: "))
      << t.error().msg;
  // These are strings, so + joins them: three counts of "0" give "000". A row left in any one of
  // the tables would change its digit.
  EXPECT_EQ(One("SELECT COUNT(*) FROM tariff") + One("SELECT COUNT(*) FROM rateplan") +
                One("SELECT COUNT(*) FROM tarifffixed"),
            "000");
}

// Each seeded row is one case of ownership. Among the fixed charges, 1 belongs to demo's T1, 2 is
// shared under portal "*", 3 is another tariff's and 4 another portal's. Among the kVA charges, 7
// is demo's own and 8 is shared.
class ChargeUpdateTest : public TariffAdminTest {
 protected:
  // The base set-up must run first: it opens the pool and empties the tables, and would delete
  // these rows if it ran after them.
  void SetUp() override {
    TariffAdminTest::SetUp();
    testing::RunSQL(dbName_, R"SQL(
      INSERT INTO tariff (portal, tariff, description) VALUES ('demo', 'T1', 'One'), ('demo', 'T2', 'Two'),
                                                              ('other', 'T1', 'Theirs');
      INSERT INTO tarifffixed (uniq, portal, tariff, description, amount, comment, taxable, coa, arcoa) VALUES
        (1, 'demo', 'T1', 'Rent', 10, 'monthly', 0, '4900', '1102'),
        (2, '*', 'T1', 'Shared', 5, '', 0, '4900', '1102'),
        (3, 'demo', 'T2', 'Other tariff', 1, '', 0, '4900', '1102'),
        (4, 'other', 'T1', 'Other portal', 1, '', 0, '4900', '1102');
      INSERT INTO kvafixed (uniq, portal, tariff, voltage, phases, l1desc, l2desc, l3desc, l1coa) VALUES
        (7, 'demo', 'T1', 120, 1, 'Levy 1', 'Levy 2', 'Levy 3', '4900'),
        (8, '*', 'T1', 120, 1, 'Levy 1', 'Levy 2', 'Levy 3', '4900');
    )SQL");
  }
  // Builds a request as a demo user would send it. The portal is "demo" even when the id is that
  // of a shared row, taxable is left at its default, and the codes are not set.
  database::TariffFixed Fixed(int64_t id, const std::string& desc, double amount, const std::string& comment) {
    database::TariffFixed f;
    f.Uniq = id;
    f.Portal = "demo";
    f.Tariff = "T1";
    f.Desc = desc;
    f.Amount = amount;
    f.Comment = comment;
    return f;
  }
  // Repeats the seeded values of rows 7 and 8 that an update compares, so sending it unchanged
  // counts as no change. The seeded code of levy 1 is left out, because codes are not compared.
  database::KVAFixed Kva(int64_t id) {
    database::KVAFixed k;
    k.Uniq = id;
    k.Portal = "demo";
    k.Tariff = "T1";
    k.Voltage = 120;
    k.Phases = 1;
    k.Levy[0].Desc = "Levy 1";
    k.Levy[1].Desc = "Levy 2";
    k.Levy[2].Desc = "Levy 3";
    return k;
  }
  // login|account|locid|serial|event|description of every note.
  std::string Notes() {
    // GROUP_CONCAT over no rows is NULL, so IFNULL turns "no notes" into an empty string that
    // tests can compare with.
    return One("SELECT IFNULL(GROUP_CONCAT(CONCAT_WS('|', login, account, locid, serialnumber, lifeevent, "
               "description) ORDER BY uniq SEPARATOR '\n'), '') FROM life");
  }
};

TEST_F(ChargeUpdateTest, FixedChargeChangeAndItsNote) {
  auto same = tariff::UpdateFixedCharge(alice_, *pool_, Fixed(1, "Rent", 10, "monthly"));
  ASSERT_TRUE(same) << same.error().msg;
  EXPECT_EQ(Notes(), "");

  // Changed codes are not compared: still nothing to write.
  auto codes = Fixed(1, "Rent", 10, "monthly");
  codes.COA = "1";
  ASSERT_TRUE(tariff::UpdateFixedCharge(alice_, *pool_, codes));
  EXPECT_EQ(Notes(), "");

  auto amount = tariff::UpdateFixedCharge(alice_, *pool_, Fixed(1, "Rent", 12.5, "monthly"));
  ASSERT_TRUE(amount) << amount.error().msg;
  EXPECT_EQ(amount->Amount, 12.5);
  // The tariff has no account or meter of its own, so the note puts the login in the account field
  // and the tariff name in both the location and serial number fields. Amounts are printed with
  // six decimals.
  EXPECT_EQ(Notes(), "alice|alice|T1|T1|tariff|T1 updated monthly fixed charge: amount: 10.000000 &rarr; 12.500000");

  // A comment left out is cleared; every change is one phrase.
  testing::RunSQL(dbName_, "DELETE FROM life");
  // The amount repeats the 12.5 stored by the step before. With the seeded 10 the note would carry
  // an amount phrase as well.
  auto all = Fixed(1, "Meter rent", 12.5, "");
  all.Taxable = true;
  ASSERT_TRUE(tariff::UpdateFixedCharge(alice_, *pool_, all));
  EXPECT_EQ(Notes(), "alice|alice|T1|T1|tariff|T1 updated monthly fixed charge: description: Rent &rarr; Meter rent, "
                     "comment: monthly &rarr; , taxable: false &rarr; true");
  // The code is still 4900 although this request left it empty and an earlier one sent another
  // value: the update does not write codes.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', description, amount, comment, taxable, coa) FROM tarifffixed WHERE uniq = 1"),
            "Meter rent|12.5000||1|4900");
}

TEST_F(ChargeUpdateTest, ChargesOfOtherTariffsAndSharedRows) {
  struct Case {
    int64_t id;
    std::string tariff, want;
  };
  const Case cases[] = {
      {3, "T1", "fixed charge does not exist"},  // another tariff's
      {4, "T1", "fixed charge does not exist"},  // another portal's
      {0, "T1", "fixed charge does not exist"},
      {1, "NONE", "no tariff found"},
  };
  for (const auto& c : cases) {
    auto f = Fixed(c.id, "x", 1, "");
    f.Tariff = c.tariff;
    // The system user is used so that a refusal can come only from the look-up of the tariff or
    // the charge, not from missing rights.
    auto r = tariff::UpdateFixedCharge(system_, *pool_, f);
    ASSERT_FALSE(r) << c.id;
    EXPECT_EQ(r.error().msg, c.want);
  }

  // The shared row is one of T1's charges, but a user of one portal cannot
  // change what every portal sees.
  auto refused = tariff::UpdateFixedCharge(alice_, *pool_, Fixed(2, "Shared", 6, ""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ErrorKind::Unauthorized);
  auto kvaRefused = tariff::UpdateKVAFixed(alice_, *pool_, Kva(8));
  ASSERT_FALSE(kvaRefused);
  EXPECT_EQ(kvaRefused.error().kind, ErrorKind::Unauthorized);
  EXPECT_EQ(One("SELECT amount FROM tarifffixed WHERE uniq = 2"), "5.0000");
  // Either right is enough: root_ has the portal "*" without the system flag, and system_ has the
  // flag but the portal demo. The amounts 6 and 7 differ so that each call is a real change and
  // writes its own note.
  for (const Context* who : {&root_, &system_}) {
    auto ok = tariff::UpdateFixedCharge(*who, *pool_, Fixed(2, "Shared", who == &root_ ? 6 : 7, ""));
    ASSERT_TRUE(ok) << ok.error().msg;
  }
  // The request said portal demo, yet the row is still under "*". An update must not turn a shared
  // charge into one portal's own.
  EXPECT_EQ(One("SELECT CONCAT(portal, amount) FROM tarifffixed WHERE uniq = 2"), "*7.0000");
  EXPECT_EQ(Notes(), "root|root|T1|T1|tariff|T1 updated monthly fixed charge: amount: 5.000000 &rarr; 6.000000\n"
                     "system|system|T1|T1|tariff|T1 updated monthly fixed charge: amount: 6.000000 &rarr; 7.000000");
}

TEST_F(ChargeUpdateTest, KvaChargeChangeAndItsNote) {
  auto k = Kva(7);
  k.LastMod = database::ZeroTime();
  auto same = tariff::UpdateKVAFixed(alice_, *pool_, k);
  ASSERT_TRUE(same) << same.error().msg;
  EXPECT_EQ(Notes(), "");

  k.Levy[1].Desc = "Street lights";
  k.Levy[0].COA = "changed codes are not compared";
  auto r = tariff::UpdateKVAFixed(alice_, *pool_, k);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_TRUE(database::IsZero(r->LastMod));  // the request's, not the time written
  EXPECT_EQ(Notes(), "alice|alice|T1|T1|tariff|T1 updated KVA monthly fixed charge: levy 2 description: Levy 2 "
                     "&rarr; Street lights");
  // The update set the modification time itself, although the request sent a zero time, and the
  // changed code of levy 1 was not written.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', l1coa, l2desc, lastmod IS NOT NULL) FROM kvafixed WHERE uniq = 7"),
            "4900|Street lights|1");

  testing::RunSQL(dbName_, "DELETE FROM life");
  // This starts again from the seeded values, so the description stored above has to be repeated.
  // Otherwise the note would also report levy 2 going back to its old text.
  auto more = Kva(7);
  more.Levy[1].Desc = "Street lights";
  more.Voltage = 240;
  more.Phases = 3;
  more.STSPowerMax = 1.5;
  more.Levy[2].Amount = 2;
  ASSERT_TRUE(tariff::UpdateKVAFixed(alice_, *pool_, more));
  EXPECT_EQ(Notes(), "alice|alice|T1|T1|tariff|T1 updated KVA monthly fixed charge: voltage: 120 &rarr; 240, "
                     "phases: 1 &rarr; 3, STS max power: 0.000000 &rarr; 1.500000, levy 3: amount: 0.000000 &rarr; "
                     "2.000000");

  auto missing = tariff::UpdateKVAFixed(alice_, *pool_, Kva(99));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "kVa fixed charge does not exist");
}

// The meters cover the states that deleting and moving treat differently. M1 has an account and is
// vendable, M2 has neither account nor location, M3 is not vendable, and M4 is on another tariff.
// M5 is in another portal on a tariff also named RES, which must not be touched.
class TariffMetersTest : public TariffAdminTest {
 protected:
  void SetUp() override {
    TariffAdminTest::SetUp();
    testing::RunSQL(dbName_, R"SQL(
      INSERT INTO tariff (portal, tariff, description) VALUES ('demo', 'RES', 'r'), ('demo', 'COM', 'c'),
                                                              ('demo', 'EMPTY', 'e'), ('other', 'RES', 'o');
      INSERT INTO rateplan (portal, tariff, tier, rate, units) VALUES ('demo', 'RES', '1', 1, 'kWh'),
                                                                      ('other', 'RES', '1', 1, 'kWh');
      INSERT INTO tarifffixed (portal, tariff, description) VALUES ('demo', 'RES', 'own'), ('*', 'RES', 'shared');
      INSERT INTO meters (portal, serialnumber, id, account, locid, tariff, vendable) VALUES
        ('demo', 'M1', 'D1', 'A1', 'L1', 'RES', 1),
        ('demo', 'M2', 'D2', 'unassigned', 'unassigned', 'RES', 1),
        ('demo', 'M3', 'D3', 'A3', 'L3', 'RES', 0),
        ('demo', 'M4', 'D4', 'A4', 'unassigned', 'COM', 1),
        ('other', 'M5', 'D5', 'B5', 'LO', 'RES', 1);
      INSERT INTO locations (portal, locid, locname, account, serialnumber, tariff, subtariff) VALUES
        ('demo', 'L1', 'One', 'A1', 'M1', 'RES', 'PrePaid'),
        ('demo', 'L3', 'Three', 'A3', 'M3', 'RES', 'PrePaid'),
        ('other', 'LO', 'Other', 'B5', 'M5', 'RES', '');
    )SQL");
  }
  // Gives the tariff of every meter and then of every location in one string, so a single
  // comparison also shows the rows that should have stayed as they were.
  std::string Tariffs() {
    return One("SELECT CONCAT((SELECT GROUP_CONCAT(CONCAT(serialnumber, '=', tariff) ORDER BY serialnumber) "
               "FROM meters), ' ', (SELECT GROUP_CONCAT(CONCAT(locid, '=', tariff) ORDER BY locid) FROM locations))");
  }
};

TEST_F(TariffMetersTest, DeleteOnlyAnEmptyTariff) {
  auto busy = tariff::DeleteEmptyTariff(alice_, *pool_, {"demo", "", "RES"});
  ASSERT_FALSE(busy);
  // Three of demo's meters are on RES, but only M1 blocks the deletion: M2 has no account and M3
  // is not vendable.
  EXPECT_EQ(busy.error().msg, "cannot delete requested tariff, found 1 meter(s) on tariff");
  EXPECT_EQ(One("SELECT COUNT(*) FROM rateplan"), "2");

  auto missing = tariff::DeleteEmptyTariff(alice_, *pool_, {"demo", "", "NONE"});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "failed deleting tariff: no tariff found");

  // M1 leaves its account: what stays on RES is not counted, and gets unassigned.
  testing::RunSQL(dbName_, "UPDATE meters SET account = 'unassigned' WHERE serialnumber = 'M1'");
  ASSERT_TRUE(tariff::DeleteEmptyTariff(alice_, *pool_, {"demo", "", "RES"}));
  EXPECT_EQ(Tariffs(), "M1=unassigned,M2=unassigned,M3=unassigned,M4=COM,M5=RES "
                       "L1=unassigned,L3=unassigned,LO=RES");
  // The plan of the other portal's RES remains, and so does the shared fixed charge, since other
  // portals with a tariff of that name still use it.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(portal ORDER BY portal) FROM rateplan"), "other");
  EXPECT_EQ(One("SELECT GROUP_CONCAT(portal) FROM tarifffixed"), "*");
}

TEST_F(TariffMetersTest, MoveMetersAndTheirLocations) {
  // The source name is given in lower case. It still finds the tariff, and the notes below show
  // the stored spelling RES, not the one passed in.
  auto moved = tariff::MoveMetersToTariff(alice_, *pool_, "demo", "res", "COM");
  ASSERT_TRUE(moved) << moved.error().msg;
  // Counts M1, M2 and M3. Unlike the check before a deletion, a move includes meters without an
  // account and meters that are not vendable. M4 was on COM already and is not counted.
  EXPECT_EQ(*moved, 3);
  EXPECT_EQ(Tariffs(), "M1=COM,M2=COM,M3=COM,M4=COM,M5=RES L1=COM,L3=COM,LO=RES");
  EXPECT_EQ(One("SELECT GROUP_CONCAT(CONCAT_WS('|', login, account, locid, serialnumber, lifeevent, description) "
                "ORDER BY serialnumber SEPARATOR '\n') FROM life"),
            "alice|A1|L1|M1|tariff|tariff updated RES &rarr; COM\n"
            "alice|unassigned|unassigned|M2|tariff|tariff updated RES &rarr; COM\n"
            "alice|A3|L3|M3|tariff|tariff updated RES &rarr; COM");
  // Only the tariff changed.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', account, serialnumber, subtariff, locname) FROM locations WHERE locid = 'L1'"),
            "A1|M1|PrePaid|One");

  // An existing tariff without meters is a successful move of zero, unlike an unknown name, which
  // is an error below.
  auto none = tariff::MoveMetersToTariff(alice_, *pool_, "demo", "EMPTY", "COM");
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_EQ(*none, 0);

  // Both names are looked up, so an unknown source and an empty target each fail, with the failing
  // name in the message.
  for (const auto& [from, to, want] : {std::tuple{"NONE", "COM", "failed to lookup tariff NONE: no tariff found"},
                                       std::tuple{"COM", "", "failed to lookup tariff : no tariff found"}}) {
    auto r = tariff::MoveMetersToTariff(alice_, *pool_, "demo", from, to);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, want);
  }
}

TEST_F(TariffMetersTest, AMeterOnAMissingLocationFailsTheWholeMove) {
  // An empty locid is not the same as 'unassigned'. M2, which is unassigned, moves without a
  // location, while the empty value is looked up as a location and not found.
  testing::RunSQL(dbName_, "UPDATE meters SET locid = '' WHERE serialnumber = 'M3'");
  auto r = tariff::MoveMetersToTariff(alice_, *pool_, "demo", "RES", "COM");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().msg.starts_with("failed to lookup location information: ")) << r.error().msg;
  // M1 and M2 are valid by themselves but keep their tariff as well, so the move is all or
  // nothing, its notes included.
  EXPECT_EQ(Tariffs(), "M1=RES,M2=RES,M3=RES,M4=COM,M5=RES L1=RES,L3=RES,LO=RES");
  EXPECT_EQ(One("SELECT COUNT(*) FROM life"), "0");
}

TEST_F(TariffMetersTest, MoveKeepsALocationChangedMeanwhile) {
  // Another change holds location L1 (a customer moves out) while the move
  // runs: the move waits for it and then changes only the tariff.
  auto tx = pool_->BeginTx(Context{});
  ASSERT_TRUE(tx) << tx.error().msg;
  ASSERT_TRUE((*tx)->Exec(Context{}, "UPDATE locations SET account = 'unassigned', lastmod = NOW() WHERE locid = 'L1'"));
  auto move = std::async(std::launch::async,
                         [&] { return tariff::MoveMetersToTariff(alice_, *pool_, "demo", "RES", "COM"); });
  // The pattern contains literal question marks because the server lists the statement with its
  // placeholders. Seeing it wait shows that the move reads the location with a lock, and so gets
  // the row as it is after the commit.
  ASSERT_TRUE(WaitForStatement("%FROM locations WHERE portal = ? AND locid = ? LIMIT 1 FOR UPDATE"));
  ASSERT_TRUE((*tx)->Commit());
  auto moved = move.get();
  ASSERT_TRUE(moved) << moved.error().msg;
  EXPECT_EQ(*moved, 3);
  // The new account is kept beside the new tariff. Had the move written back a copy of the row
  // read before the commit, the account would be A1 again.
  EXPECT_EQ(One("SELECT CONCAT_WS('|', account, tariff) FROM locations WHERE locid = 'L1'"), "unassigned|COM");
}

}  // namespace
}  // namespace vorla
