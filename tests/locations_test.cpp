// The location store against a real MariaDB (NULL rules, the placeholder,
// what a rewrite writes), the link rules, and the prepayment commands as a
// fake head-end connector receives them.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "connector/pipes.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/meters.h"
#include "fakes/connector.h"
#include "common/tasks.h"
#include "location/hooks.h"
#include "meter/coms.h"
#include "location/location.h"
#include "support/countingdb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using database::Location;
using location::LinkMode;
using testing::CountingDB;
using namespace std::chrono_literals;

// Pipe directories of this binary live in a TMPDIR of its own.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("locations"));

// Fixture on one real database per suite. Each test opens its own pool and starts from emptied
// tables with the same three location rows, so tests may change rows freely and in any order.
class LocationsTest : public ::testing::Test {
 protected:
  // Runs once per suite, so again for HooksTest, which inherits it. The name and entry are kept in
  // statics because the fixture object is rebuilt for every test, while the database has to
  // outlive it.
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("locations");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The database is shared by the suite's tests, so leftovers go first. The portals table is not
    // in this list, which is why HooksTest inserts its portal with ON DUPLICATE KEY.
    for (const char* t : {"locations", "meters", "customers", "mq", "unitwallet", "setcredits"}) Exec(std::string("DELETE FROM ") + t);
    // Row 1 fills every listed column, mostly with distinct values, so that a swapped column
    // shows. Row 2 is NULL wherever the tests need a NULL read. Row 3 carries the placeholder word
    // as its locid, with serial M3 and account A3 to tell it from the built-in placeholder.
    Exec(R"SQL(INSERT INTO locations (uniq, portal, locid, serialnumber, account, locname, locaddress1, locaddress2,
        loccity, locstate, loczip, loclat, loclong, locx, locy, substation, transformer, module, socket, route,
        correlative, svcbldgtype, svcaddress1, svcaddress2, svclat, svclong, svcx, svcy, landlordid, meterinstalled,
        securityseal, lastcontract, comments, buildingconstruction, created, lastmod, voltage, kva, tariff,
        subtariff, type, formfactor, wiring, currentperphase, feeder, unit, displayid, controlgroup1,
        controlgroup2, controlgroup3, expectedusage, book, cycle, locservicecenter, locdistrict) VALUES
        (1, 'demo', 'L1', 'M1', 'A1', 'Shop & Home', 'a1', 'a2', 'city', 'st', 'zip', '18.0', '-76.8', 'x', 'y',
         'sub', 'tr', 'mod', 4, 'rt', 'cor', 'bt', 's1', 's2', 'slat', 'slong', 'sx', 'sy', 9,
         '2019-02-03 04:05:06', 'SEAL-1', 'lc', 'note', 'brick', '2018-01-01 00:00:00', '2018-06-01 00:00:00', '240',
         12.5, 'RES', 'PrePaid', 'type', 'ff', 'wire', 100, 'feed', 'unit', 'disp', 'cg1', 'cg2', 'cg3', 350.25,
         'bk', 'cy', 'sc', 'dist'),
        (2, 'demo', 'L2', NULL, 'unassigned', 'Empty', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL,
         '', '', '', ''),
        (3, 'demo', 'unassigned', 'M3', 'A3', 'A row named unassigned', '', '', '', '', '', '', '', '', '', '', '',
         '', 0, '', '', '', '', '', '', '', '', '', 0, NULL, '', '', '', '', NULL, NULL, '', 0, '', '', '', '', '',
         0, '', '', '', '', '', '', 0, '', '', '', ''))SQL");
  }

  // The assertion returns from this helper only. A failed statement is recorded as a test failure,
  // but the calling test carries on.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Reads all columns as text for whole-row comparison. NULL becomes the word NULL, so it stays
  // distinct from an empty string. A failed read yields an empty vector; two of those would
  // compare equal, but the expectation has already failed the test by then.
  std::vector<std::string> RowOf(int64_t uniq) {
    auto r = pool_->QueryRow(ctx_, "SELECT * FROM locations WHERE uniq = ?", uniq);
    EXPECT_TRUE(r);
    std::vector<std::string> out;
    if (!r) return out;
    for (size_t i = 0; i < r->size(); ++i) out.push_back(r->IsNull(i) ? "NULL" : r->Str(i));
    return out;
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

// Covers three kinds of read: a full row, a row whose NULLs turn into empty values, and reads that
// must fail.
TEST_F(LocationsTest, ReadsEveryFieldWithItsNullRule) {
  auto full = database::GetLocationByID(*pool_, "demo", "L1");
  ASSERT_TRUE(full) << full.error().msg;
  EXPECT_EQ(full->Uniq, 1);
  EXPECT_EQ(full->LocX, "x");
  EXPECT_EQ(full->Route, "rt");
  EXPECT_EQ(full->LandlordID, 9);
  EXPECT_EQ(full->SecuritySeal, "SEAL-1");
  EXPECT_EQ(full->ExpectedUsage, 350.25);
  EXPECT_EQ(full->LocDistrict, "dist");
  // Comparing the dumped text also pins the key order, the date format and what is left out: Uniq,
  // Route, LandlordID, SecuritySeal and LocDistrict were read above but do not appear here.
  EXPECT_EQ(database::ToJSON(*full, nullptr).dump(),
            R"({"portal":"demo","loc_id":"L1","serial_number":"M1","account":"A1","loc_name":"Shop & Home",)"
            R"("loc_address_1":"a1","loc_address_2":"a2","loc_city":"city","loc_state":"st","loc_zip":"zip",)"
            R"("loc_lat":"18.0","loc_long":"-76.8","substation":"sub","transformer":"tr","module":"mod","socket":4,)"
            R"("meter_installed":"2019-02-03T04:05:06Z","created":"2018-01-01T00:00:00Z",)"
            R"("last_mod":"2018-06-01T00:00:00Z","voltage":"240","kva":12.5,"tariff":"RES","subtariff":"PrePaid",)"
            R"("type":"type","form_factor":"ff","wiring":"wire","current_per_phase":100,"feeder":"feed","unit":"unit"})");
  // The log form is much narrower: four identifying keys, with the location id spelled locid here
  // and loc_id in the full JSON.
  EXPECT_EQ(database::LogObject(*full).dump(),
            R"({"portal":"demo","locid":"L1","serial_number":"M1","account":"A1"})");

  // Row 2 holds NULL for the serial number, kva, socket and installation date. They read as an
  // empty string, zero, zero and the zero time, which JSON prints as year 1 and not as null.
  auto bare = database::GetLocationByID(*pool_, "demo", "L2");
  ASSERT_TRUE(bare) << bare.error().msg;
  EXPECT_EQ(bare->SerialNumber, "");
  EXPECT_EQ(bare->KVA, 0);
  EXPECT_EQ(bare->Socket, 0);
  EXPECT_TRUE(database::IsZero(bare->MeterInstalled));
  EXPECT_EQ(database::ToJSON(*bare, nullptr)["meter_installed"], "0001-01-01T00:00:00Z");

  struct Bad {
    std::string portal, locid, prefix;
  };
  // The name is the exception to the NULL rule: a NULL here fails the whole read. The index in the
  // expected message counts from zero: uniq 0, portal 1, locid 2, serialnumber 3, account 4,
  // locname 5.
  Exec("UPDATE locations SET locname = NULL WHERE uniq = 2");
  // The last two cases show that both keys take part in the lookup: L9 is unknown in demo, and L1
  // exists but not under the portal other.
  for (const Bad& b : std::vector<Bad>{
           {"demo", "L2", "failed to lookup location information: sql: Scan error on column index 5, name \"locname\""},
           {"demo", "L9", "failed to lookup location information: sql: no rows in result set"},
           {"other", "L1", "failed to lookup location information: sql: no rows in result set"}}) {
    SCOPED_TRACE(b.locid);
    auto got = database::GetLocationByID(*pool_, b.portal, b.locid);
    ASSERT_FALSE(got);
    // rfind with start position 0 is a starts-with test. Only the prefix is fixed; whatever detail
    // follows it in the message is left open.
    EXPECT_EQ(got.error().msg.rfind(b.prefix, 0), 0u) << got.error().msg;
  }
}

TEST_F(LocationsTest, PlaceholderNeedsNoQueryAndIsNeverStored) {
  // Passes the lookup through a wrapper that counts statements, so a query that happened to return
  // the right values would still be noticed.
  CountingDB db(*pool_);
  auto p = database::GetLocationByID(db, "demo", "unassigned");
  ASSERT_TRUE(p);
  EXPECT_EQ(db.statements, 0) << "a row named unassigned exists but is not read";
  // Row 3 would have given Uniq 3, serial M3 and account A3. Zero here and the three unassigned
  // values below show that the record was built without it.
  EXPECT_EQ(p->Uniq, 0);
  EXPECT_EQ(database::ToJSON(*p, nullptr).dump(),
            R"({"portal":"demo","loc_id":"unassigned","serial_number":"unassigned","account":"unassigned",)"
            R"("loc_name":"","loc_address_1":"","loc_address_2":"","loc_city":"","loc_state":"","loc_zip":"",)"
            R"("loc_lat":"","loc_long":"","substation":"","transformer":"","module":"","socket":0,)"
            R"("meter_installed":"0001-01-01T00:00:00Z","created":"0001-01-01T00:00:00Z",)"
            R"("last_mod":"0001-01-01T00:00:00Z","voltage":"","kva":0.0,"tariff":"","subtariff":"","type":"",)"
            R"("form_factor":"","wiring":"","current_per_phase":0,"feeder":"","unit":""})");

  // Updating the placeholder reports success and writes nothing. Row 3 is the one a write keyed on
  // portal and locid would hit, and its lastmod is NULL, so even a bare time stamp would show in
  // the comparison.
  const auto before = RowOf(3);
  EXPECT_TRUE(database::UpdateLocation(*pool_, *p));
  EXPECT_EQ(RowOf(3), before);
}

TEST_F(LocationsTest, RewriteKeepsKeysAndStampsLastMod) {
  // Row 1 proves that a read followed by a write loses nothing; row 2 shows what happens to NULLs
  // on the same path.
  for (int64_t uniq : {1, 2}) {
    SCOPED_TRACE(uniq);
    auto before = RowOf(uniq);
    auto l = database::GetLocationByID(*pool_, "demo", uniq == 1 ? "L1" : "L2");
    ASSERT_TRUE(l) << l.error().msg;
    // Never written, whatever the record says.
    l->Portal = "other";
    l->LocID = "moved";
    // A date well away from row 1's 2018 creation date, so that writing it would break the
    // whole-row comparison below.
    l->Created = database::ZeroTime() + std::chrono::hours(24 * 365 * 2000);
    ASSERT_TRUE(database::UpdateLocation(*pool_, *l));
    auto after = RowOf(uniq);
    // The exact stamp cannot be predicted, so an hour of slack is allowed. The old values, 2018 in
    // row 1 and NULL in row 2, could not pass this check.
    auto row = pool_->QueryRow(ctx_, "SELECT lastmod >= NOW() - INTERVAL 1 HOUR FROM locations WHERE uniq = ?", uniq);
    ASSERT_TRUE(row);
    EXPECT_TRUE(row->Bool(0)) << "lastmod is the time of the rewrite";
    // RowOf selects the same columns in the same order, so a position found by name here is valid
    // in its vectors. Which row is fetched does not matter.
    auto lastmod = pool_->QueryRow(ctx_, "SELECT * FROM locations LIMIT 1")->Index("lastmod");
    // Puts the old stamp back, so that the one column expected to change does not upset the
    // comparison.
    after[lastmod] = before[lastmod];
    // Row 2 cannot be compared as a whole, because a NULL text column comes back as an empty
    // string after the rewrite.
    if (uniq == 2) {
      // NULLs read as empty values go back as those values; the unset
      // installation date stays NULL.
      auto i = pool_->QueryRow(ctx_, "SELECT * FROM locations LIMIT 1")->Index("meterinstalled");
      EXPECT_EQ(after[i], "NULL");
      continue;
    }
    // Equality here also proves that the changed Portal, LocID and Created were ignored, since all
    // three columns are part of the row.
    EXPECT_EQ(after, before);
  }

  // The changeable columns are stored.
  auto l = database::GetLocationByID(*pool_, "demo", "L1");
  ASSERT_TRUE(l);
  // The placeholder word and the empty seal are values to store like any other. Neither may be
  // taken as a sign to keep the old M1 and SEAL-1.
  l->SerialNumber = "unassigned";
  l->SecuritySeal = "";
  l->Tariff = "COM";
  l->LocDistrict = "d2";
  ASSERT_TRUE(database::UpdateLocation(*pool_, *l));
  auto again = database::GetLocationByID(*pool_, "demo", "L1");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->SerialNumber, "unassigned");
  EXPECT_EQ(again->SecuritySeal, "");
  EXPECT_EQ(again->Tariff, "COM");
  EXPECT_EQ(again->LocDistrict, "d2");
}

// ---------------------------------------------------------------------------
// Link rules

database::Meter StubMeter(std::string serial, std::string locid, std::string account) {
  database::Meter m;
  m.Uniq = 1;
  m.SerialNumber = std::move(serial);
  m.LocID = std::move(locid);
  m.Account = std::move(account);
  // Wallet, server and creation date are the three things checkForStubMeter asks for, so despite
  // its name this helper returns a meter that passes. Tests clear a field to make it fail.
  m.AMIWallet = "units";
  m.Server = "srv";
  m.Created = database::ZeroTime() + std::chrono::hours(24 * 365 * 2020);
  return m;
}

// Mind the argument order: location id first, then serial, while StubMeter takes the serial first.
// All are strings, so a swap compiles.
Location Loc(std::string locid, std::string serial, std::string account) {
  Location l;
  l.Portal = "demo";
  l.LocID = std::move(locid);
  l.SerialNumber = std::move(serial);
  l.Account = std::move(account);
  return l;
}

TEST(LinkRules, VerifyLocMeter) {
  auto noWallet = StubMeter("M1", "unassigned", "unassigned");
  noWallet.AMIWallet.clear();
  const auto placeholder = database::PlaceholderMeter();
  // An empty err means that the pair must be accepted; otherwise the message has to match exactly.
  struct Case {
    const char* name;
    LinkMode mode;
    Location loc;
    database::Meter meter;
    std::string err;
  };
  const std::string outOfSync = "location and meter records do not match or are out of sync";
  // For moves, one match among serial, location and account is enough: L1/M1/unassigned passes
  // against M1/L7/B but not against M2/L7/B. Add has no such check, since L1/unassigned/A and
  // M1/unassigned/B differ in all three and pass. Remove is stricter: M2 is refused although
  // location and account match. Where two rules are broken, as with an occupied location and a
  // meter without a wallet, the occupied message wins.
  const std::vector<Case> cases = {
      {"in: free location and meter", LinkMode::MoveIn, Loc("L1", "M1", "unassigned"), StubMeter("M1", "L1", "unassigned"), ""},
      {"in: same serial only passes", LinkMode::MoveIn, Loc("L1", "M1", "unassigned"), StubMeter("M1", "L7", "B"), ""},
      {"in: all three differ", LinkMode::MoveIn, Loc("L1", "M1", "unassigned"), StubMeter("M2", "L7", "B"), outOfSync},
      {"out: all three differ", LinkMode::MoveOut, Loc("L1", "M1", "A"), StubMeter("M2", "L7", "B"), outOfSync},
      {"in: occupied", LinkMode::MoveIn, Loc("L1", "M1", "A"), StubMeter("M1", "L1", "A"),
       "location and meter currently assigned to another account"},
      {"in: occupied beats a stub meter", LinkMode::MoveIn, Loc("L1", "M1", "A"), noWallet,
       "location and meter currently assigned to another account"},
      {"in: stub meter", LinkMode::MoveIn, Loc("L1", "M1", "unassigned"), noWallet,
       "meter M1 does not have a valid wallet set"},
      {"in: no meter", LinkMode::MoveIn, Loc("L1", "unassigned", "unassigned"), placeholder, ""},
      {"out: occupied", LinkMode::MoveOut, Loc("L1", "M1", "A"), StubMeter("M1", "L1", "A"), ""},
      {"out: nobody there", LinkMode::MoveOut, Loc("L1", "M1", "unassigned"), StubMeter("M1", "L1", "unassigned"),
       "location and meter already unassigned"},
      {"remove: that meter", LinkMode::Remove, Loc("L1", "M1", "A"), StubMeter("M1", "L1", "A"), ""},
      {"remove: another meter", LinkMode::Remove, Loc("L1", "M1", "A"), StubMeter("M2", "L1", "A"),
       "location either has no meter or has a different meter attached"},
      {"remove: no meter", LinkMode::Remove, Loc("L1", "unassigned", "A"), placeholder,
       "location either has no meter or has a different meter attached"},
      {"add: both free", LinkMode::Add, Loc("L1", "unassigned", "A"), StubMeter("M1", "unassigned", "B"), ""},
      {"add: location holds a meter", LinkMode::Add, Loc("L1", "M9", "A"), StubMeter("M1", "unassigned", "unassigned"),
       "location/meter already attached to another entity"},
      {"add: meter elsewhere", LinkMode::Add, Loc("L1", "unassigned", "A"), StubMeter("M1", "L2", "unassigned"),
       "location/meter already attached to another entity"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = location::verifyLocMeter(c.mode, c.loc, c.meter);
    if (c.err.empty()) EXPECT_TRUE(st) << st.error().msg;
    else {
      // Stops at a wrongly accepted pair, so that error() is not read from a success.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.err);
    }
  }
}

TEST(LinkRules, CheckForStubMeterFirstFailureWins) {
  auto ok = StubMeter("M1", "unassigned", "unassigned");
  // Each copy lacks one thing except the last, which lacks all three. Its expected message names
  // the wallet, which fixes that check as coming before server and date.
  auto noWallet = ok, noServer = ok, noCreated = ok, nothing = ok;
  noWallet.AMIWallet.clear();
  noServer.Server.clear();
  noCreated.Created = database::ZeroTime();
  nothing.AMIWallet.clear();
  nothing.Server.clear();
  nothing.Created = database::ZeroTime();
  const std::vector<std::pair<database::Meter, std::string>> cases = {
      {ok, ""},
      {database::PlaceholderMeter(), ""},
      {noWallet, "meter M1 does not have a valid wallet set"},
      {noServer, "meter M1 does not have a valid server set"},
      {noCreated, "meter M1 does not have a valid created date"},
      {nothing, "meter M1 does not have a valid wallet set"},
  };
  for (const auto& [m, err] : cases) {
    auto st = location::checkForStubMeter(m);
    // Success is mapped to an empty string, so one comparison covers accepted and refused meters.
    // The placeholder meter is among the accepted ones.
    EXPECT_EQ(st ? "" : st.error().msg, err);
  }
}

// ---------------------------------------------------------------------------
// Prepayment commands

class HooksTest : public LocationsTest {
 protected:
  void SetUp() override {
    LocationsTest::SetUp();
    // The configuration must be filled in before PipeDir reads it below. The test's name serves as
    // the prefix to keep tests apart.
    cfg_.FifoPrefix = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    cfg_.Svc.PipeOpenTimeoutMs = 2000;
    // The context holds a pointer, not a copy, so a test may still change cfg_ afterwards, as the
    // delay test does.
    ctx_.cfg = &cfg_;
    // The fake also listens for the two com types that should get no commands. Without them, a
    // line sent there by mistake would go unseen.
    fake_ = std::make_unique<fakes::FakeConnector>(fakes::FakeConnector::Options{
        .dir = connector::PipeDir(&cfg_), .comTypes = {"MultiSpeak_MLPP", "multispeak_mlpp", "MultiSpeak"}});
    ASSERT_TRUE(fake_->Start());
    Exec("INSERT INTO portals (portal, portalname) VALUES ('demo', 'Demo') ON DUPLICATE KEY UPDATE portalname = 'Demo'");
    // NOWALLET is a customer without a wallet row, needed for the case where the credit has no
    // balance to report.
    Exec("INSERT INTO customers (portal, account, name) VALUES ('demo', 'A1', 'Ann'), ('demo', 'NOWALLET', 'No')");
    // Two wallets for one account, so a credit has to pick by the meter's units: kWh gives 42.5,
    // and a 7 would mean the wrong wallet was read.
    Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A1', 'kWh', 42.5), "
         "('demo', 'A1', 'm3', 7)");
  }
  void TearDown() override {
    // Background tasks may still be writing to the pipes, so they have to finish before the fake
    // stops reading.
    EXPECT_TRUE(tasks::WaitIdle(10s));
    fake_->Stop();
  }
  // A complete meter at L1. Its com type decides whether commands are sent at all, and its account
  // and units choose the wallet for the credit.
  database::Meter Mlpp(std::string com = "MultiSpeak_MLPP", std::string account = "A1") {
    auto m = StubMeter("M1", "L1", std::move(account));
    m.Portal = "demo";
    m.Com = std::move(com);
    m.ID = "DEV1";
    m.Units = "kWh";
    return m;
  }
  // Gives com type and command for each line in the order recorded, so one comparison checks
  // content, order and count together.
  std::vector<std::string> Commands() {
    std::vector<std::string> out;
    for (const auto& l : fake_->Lines()) out.push_back(l.comType + ":" + l.Command());
    return out;
  }
  int64_t MQRows() { return testing::Count(*pool_, "SELECT COUNT(*) FROM mq"); }
  // The hooks in a transaction of their own, as a link change runs them.
  Status Hooks(LinkMode mode, const database::Meter& m) {
    // The status returned by the hooks is the result of the transaction function, so a failing
    // hook rolls the change back. The hooks get the pool besides the transaction.
    return database::WithTx(ctx_, *pool_, [&](database::Tx& tx) {
      return location::postMoveHooks(ctx_, tx, pool_, "demo", mode, m);
    });
  }

  config::Config cfg_;
  std::unique_ptr<fakes::FakeConnector> fake_;
};

// A credit waiting for its delay is a stored row, not a waiting task: a stop
// leaves it in place, nothing is sent before it is due, and once due the
// next pass of a sender sends it, once.
TEST_F(HooksTest, DelayedCreditIsStoredAndSentOnceWhenDue) {
  // The delay is in minutes: the stored due time is checked below to lie more than 29 minutes
  // ahead, the missing minute being slack for the time the test itself takes.
  cfg_.AmiConfig["demo"].MlppSetcreditDelay = 30;
  EXPECT_TRUE(Hooks(LinkMode::MoveIn, Mlpp()));
  ASSERT_TRUE(fake_->WaitForLines(1));
  EXPECT_TRUE(tasks::WaitIdle(10s)) << "no task waits for the delay";
  auto pending = [&] {
    return testing::Count(*pool_,
                          "SELECT COUNT(*) FROM setcredits WHERE sent IS NULL AND due > NOW() + INTERVAL 29 MINUTE");
  };
  EXPECT_EQ(pending(), 1);
  // The return value is the number of credits sent in this pass, so zero means that the stored row
  // was looked at and left alone.
  EXPECT_EQ(meter::SendDueCredits(ctx_, *pool_), 0) << "not due yet";
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM"}));

  // Moves the due time into the past instead of waiting half an hour.
  Exec("UPDATE setcredits SET due = NOW() - INTERVAL 1 SECOND");
  EXPECT_EQ(meter::SendDueCredits(ctx_, *pool_), 1);
  // The row is not deleted after sending; its sent column is filled in, and that keeps a second
  // pass from picking it up.
  EXPECT_EQ(meter::SendDueCredits(ctx_, *pool_), 0) << "sent once";
  ASSERT_TRUE(fake_->WaitForLines(2));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM", "MultiSpeak_MLPP:SETCREDIT"}));
  EXPECT_EQ(fake_->Lines()[1].json["units"], 42.5);
  // One queue row for the enrolment and one for the credit.
  EXPECT_EQ(MQRows(), 2);
  EXPECT_EQ(testing::Count(*pool_, "SELECT COUNT(*) FROM setcredits WHERE sent IS NOT NULL"), 1);
}

TEST_F(HooksTest, CommandsByModeAndComType) {
  EXPECT_TRUE(Hooks(LinkMode::MoveIn, Mlpp()));
  // Lines arrive through a pipe after the hooks have returned, so the test waits for them before
  // looking.
  ASSERT_TRUE(fake_->WaitForLines(2));
  auto lines = fake_->Lines();
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM", "MultiSpeak_MLPP:SETCREDIT"}));
  const auto& enroll = lines[0].json;
  // Account, location and meter are sent as arrays even when there is just one of each.
  EXPECT_EQ(enroll["account"], nlohmann::json::array({"A1"}));
  EXPECT_EQ(enroll["locid"], nlohmann::json::array({"L1"}));
  EXPECT_EQ(enroll["meter"], nlohmann::json::parse(R"([{"serial_number":"M1","id":"DEV1","server":"srv"}])"));
  EXPECT_FALSE(enroll.contains("units"));
  EXPECT_EQ(lines[1].json["units"], 42.5);
  EXPECT_NE(lines[0].ReqID(), lines[1].ReqID());
  // Each line has its queue row, written before the line.
  auto rows = pool_->Query(ctx_, "SELECT reqid, command, login, id, deviceid FROM mq ORDER BY uniq");
  ASSERT_TRUE(rows);
  // Must hold before the rows are indexed. They are ordered by uniq, so the first belongs to the
  // enrolment, which was queued first.
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ(rows->rows[0].Str(0), lines[0].ReqID());
  EXPECT_EQ(rows->rows[0].Str(1), "ENROLLPPM");
  // The test's context is given no login, and the row then names system. The next two checks tell
  // the columns apart: id holds the meter's serial number, deviceid its ID.
  EXPECT_EQ(rows->rows[0].Str(2), "system");
  EXPECT_EQ(rows->rows[0].Str(3), "M1");
  EXPECT_EQ(rows->rows[0].Str(4), "DEV1");

  // Move-out and remove withdraw; other com types, letter case included, get nothing.
  EXPECT_TRUE(Hooks(LinkMode::MoveOut, Mlpp("MultiSpeak_MLPP", "unassigned")));
  EXPECT_TRUE(Hooks(LinkMode::Add, Mlpp("multispeak_mlpp")));
  EXPECT_TRUE(Hooks(LinkMode::MoveIn, Mlpp("MultiSpeak")));
  EXPECT_TRUE(Hooks(LinkMode::Remove, Mlpp()));
  // Two lines from the move-in, one from the move-out, none for the two other com types and one
  // from the remove: 2 + 1 + 0 + 0 + 1 = 4.
  ASSERT_TRUE(fake_->WaitForLines(4));
  // Waiting for four lines does not rule out a fifth on its way. Only once the tasks are idle does
  // the exact comparison mean that nothing extra was sent.
  ASSERT_TRUE(tasks::WaitIdle(10s));
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM", "MultiSpeak_MLPP:SETCREDIT",
                                                  "MultiSpeak_MLPP:UNENROLLPPM", "MultiSpeak_MLPP:UNENROLLPPM"}));
  // The withdrawal carries the account of the meter record passed to the hooks, here already
  // unassigned, and not the account that moved out.
  EXPECT_EQ(fake_->Lines()[2].json["account"], nlohmann::json::array({"unassigned"}));
  EXPECT_EQ(MQRows(), 4);
}

TEST_F(HooksTest, CreditWithoutABalanceLeavesUnitsOut) {
  // A customer without a wallet gets an empty one; one that does not exist gets nothing.
  EXPECT_TRUE(Hooks(LinkMode::Add, Mlpp("MultiSpeak_MLPP", "NOWALLET")));
  EXPECT_TRUE(Hooks(LinkMode::Add, Mlpp("MultiSpeak_MLPP", "GHOST")));
  // Both calls send an enrolment and a credit, 2 x 2 = 4 lines, even for the account with no
  // customer.
  ASSERT_TRUE(fake_->WaitForLines(4));
  ASSERT_TRUE(tasks::WaitIdle(10s));
  int credits = 0;
  for (const auto& l : fake_->Lines()) {
    if (l.Command() != "SETCREDIT") continue;
    ++credits;
    // The key is absent rather than zero, so the receiver can tell an unknown balance from an
    // empty one.
    EXPECT_FALSE(l.json.contains("units")) << l.line;
  }
  // Without this count the loop would also pass if no credit had been sent at all.
  EXPECT_EQ(credits, 2);
  EXPECT_EQ(testing::Count(*pool_, "SELECT COUNT(*) FROM unitwallet WHERE account = 'NOWALLET' AND units = 'kWh'"), 1);
}

// The hooks are part of the link change: when it rolls back nothing is
// queued, stored or sent, and a credit that cannot be stored fails the
// change instead of leaving the meter enrolled without it.
TEST_F(HooksTest, NothingOutlivesAChangeThatFails) {
  auto st = database::WithTx(ctx_, *pool_, [&](database::Tx& tx) -> Status {
    // The hooks succeed here and the failure comes after them, so everything they did has to be
    // undone by the rollback.
    if (auto h = location::postMoveHooks(ctx_, tx, pool_, "demo", LinkMode::MoveIn, Mlpp()); !h) return h;
    return Fail("the change fails");
  });
  EXPECT_FALSE(st);
  // With the table gone, storing the credit fails. The rename is done outside the transaction
  // because MariaDB commits implicitly on such statements.
  Exec("RENAME TABLE setcredits TO setcredits_away");
  // An expectation and not an assertion: the test must go on to the rename back, or later tests
  // would fail when they empty setcredits.
  EXPECT_FALSE(Hooks(LinkMode::Add, Mlpp()));
  Exec("RENAME TABLE setcredits_away TO setcredits");
  // An absence can only be checked after the tasks have finished; otherwise a late line would slip
  // past the checks below.
  ASSERT_TRUE(tasks::WaitIdle(10s));
  EXPECT_TRUE(fake_->Lines().empty());
  EXPECT_EQ(MQRows(), 0);
  EXPECT_EQ(testing::Count(*pool_, "SELECT COUNT(*) FROM setcredits"), 0);
}

TEST_F(HooksTest, NoQueueRowNoCommand) {
  Exec("RENAME TABLE mq TO mq_away");
  // Calls the sender directly on the pool, without a transaction. The queue row is written before
  // the line, so a failed insert has to stop the command.
  EXPECT_FALSE(meter::sendCmd(ctx_, *pool_, "demo", "UNENROLLPPM", Mlpp()));
  Exec("RENAME TABLE mq_away TO mq");
  // The next command arrives alone: nothing went out for the first.
  EXPECT_TRUE(meter::sendCmd(ctx_, *pool_, "demo", "ENROLLPPM", Mlpp()));
  ASSERT_TRUE(fake_->WaitForLines(1));
  // The two commands differ on purpose: had the first one gone out, UNENROLLPPM would show up
  // here.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM"}));
  EXPECT_EQ(MQRows(), 1);
}

}  // namespace
}  // namespace vorla
