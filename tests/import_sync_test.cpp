// The trinity link synchroniser of the bulk import against a real MariaDB and
// a fake head-end connector: what each link wish writes, that everything stays
// inside the import's portal, and that the prepayment commands of an MLPP
// meter go out once per meter and file, only after the file commits, and only
// when the meter's customer changed.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "common/tasks.h"
#include "config/config.h"
#include "connector/pipes.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/meters.h"
#include "fakes/connector.h"
#include "import/engine.h"
#include "import/sync.h"
#include "support/importfixture.h"
#include "support/testdb.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using import::LinkSession;
using import::TrinityMap;

// Registration runs as this constant is initialised, before the tests start. The constant is there
// to carry that call, and googletest takes ownership of the environment, so nothing here deletes
// it.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("importsync"));

// Portal demo: customers A1 (contract K1, 7.5 kWh) and B1 (contract K2);
// location L1 "Shop" of A1 without a meter, L2 "Depot" holding MLPP meter
// M-AT2, L3 "Empty"; MLPP meter M-PP and MultiSpeak meter M-MS unlinked.
// Portal other: customer X1 (KX), location LX "Theirs", meter M-OTHER.
constexpr const char* kFixture = R"SQL(
  DELETE FROM customers; DELETE FROM locations; DELETE FROM meters; DELETE FROM mq; DELETE FROM unitwallet;
  DELETE FROM life;
  INSERT INTO customers (portal, account, contract, name) VALUES
    ('demo', 'A1', 'K1', 'Ann'), ('demo', 'B1', 'K2', 'Bob'), ('other', 'X1', 'KX', 'Xavier');
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A1', 'kWh', 7.5);
  INSERT INTO locations (portal, locid, locname, account, serialnumber) VALUES
    ('demo', 'L1', 'Shop', 'A1', 'unassigned'), ('demo', 'L2', 'Depot', 'unassigned', 'M-AT2'),
    ('demo', 'L3', 'Empty', 'unassigned', 'unassigned'), ('other', 'LX', 'Theirs', 'X1', 'M-OTHER');
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, created) VALUES
    ('demo', 'M-PP', 'D-PP', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', 'srv1', NOW()),
    ('demo', 'M-AT2', 'D-AT2', 'unassigned', 'L2', 'MultiSpeak_MLPP', 'srv1', NOW()),
    ('demo', 'M-MS', 'D-MS', 'unassigned', 'unassigned', 'MultiSpeak', 'srv1', NOW()),
    ('other', 'M-OTHER', 'D-O', 'X1', 'LX', 'MultiSpeak_MLPP', 'srv9', NOW());
)SQL";

// A meters parser for the engine that only links: the meter of the
// serialnum cell to the contract and locname cells.
Status linkMeterRow(import::FileRun& run, import::Record& row, int) {
  // Cell 0 is the serial number, looked up within the run's own portal. The details below hold a
  // pointer into this local result, so m has to outlive the trinityFromMeter call.
  auto m = import::getMeter(run.ctx, run.tx, run.portal, row[0]);
  if (!m) return std::unexpected(m.error());
  import::TrinityDetails d{nullptr, nullptr, &*m, {{"account", row[14]}, {"locid", row[15]}}};
  // The row only records its wishes in run.links, the session shared by the rows of a file. That
  // sharing is what lets two rows for one meter end in a single set of commands.
  if (auto st = import::trinityFromMeter(run.ctx, run.tx, run.links, d); !st) return st;
  run.data.Updated += 1;
  return {};
}

// One function fills both row slots, so the parser links in the same way whichever slot the engine
// calls. The tests below run it in Update mode only.
constexpr import::TableParser kLinkMeters{import::kMeters, import::meterHeader, import::verifyMeterRow, nullptr,
                                          linkMeterRow, linkMeterRow, "failed importing new meters into Vorla",
                                          "failed updating meters in Vorla"};

// The helpers are public because the case lambdas call them through an ImportSyncTest reference. A
// TEST_F body is a derived class and could not reach protected members that way.
class ImportSyncTest : public testing::ImportConnectorTest {
 public:
  static void SetUpTestSuite() { StartSuite("importsync", kFixture); }

  // A meter row: the meter as stored, linked by the wishes.
  Status MeterRow(database::Tx& tx, LinkSession& links, const std::string& serial, TrinityMap keys) {
    // Reads the meter through the open transaction, so a second row in the same file sees the
    // links written by the first. The portal is fixed to demo, the same one File gives its
    // session.
    auto m = import::getMeter(ctx_, tx, "demo", serial);
    if (!m) return std::unexpected(m.error());
    import::TrinityDetails d{nullptr, nullptr, &*m, std::move(keys)};
    return import::trinityFromMeter(ctx_, tx, links, d);
  }
  // A location row: the location as stored, its meter the sn wish.
  Status LocationRow(database::Tx& tx, LinkSession& links, const std::string& locid, TrinityMap keys) {
    auto l = import::getLocation(tx, "demo", locid);
    if (!l) return std::unexpected(l.error());
    // The wished serial is put on the in-memory location, not in the database, before the
    // synchroniser sees it. Callers must supply sn, and this has to come before keys is moved from
    // in the next statement.
    if (keys["sn"] != "unassigned") l->SerialNumber = keys["sn"];
    import::TrinityDetails d{nullptr, &*l, nullptr, std::move(keys)};
    return import::trinityFromLocation(ctx_, tx, links, d);
  }
  // Runs rows as one file: the session's commands are decided at its end;
  // fail rolls the file back after its rows.
  Status File(const std::function<Status(database::Tx&, LinkSession&)>& rows, bool fail = false) {
    // WithTx commits when the lambda returns success and rolls back when it returns an error, so
    // each early return below also undoes the rows already written.
    return database::WithTx(ctx_, *pool_, [&](database::Tx& tx) -> Status {
      // A new session for each call keeps wishes from leaking between files.
      LinkSession links("demo");
      if (auto st = rows(tx, links); !st) return st;
      // Flush runs inside the transaction, after the last row, because only then is the final
      // customer of each meter known.
      if (auto st = links.Flush(ctx_, tx); !st) return st;
      // Failing after Flush rather than before it is the harder case: the commands are already
      // decided, and the rollback alone must keep them from going out.
      if (fail) return Fail("a later row failed");
      return {};
    });
  }
};

TEST_F(ImportSyncTest, LinkChangesAndTheirPrepaymentCommands) {
  // Starts a case with M-PP already linked. Both sides are written because a link is stored on the
  // meter row and on the location row; L1 needs no account here since the fixture already gives it
  // A1.
  const std::string linkPP = "UPDATE meters SET account='A1', locid='L1' WHERE serialnumber='M-PP';"
                             "UPDATE locations SET serialnumber='M-PP' WHERE locid='L1';";
  struct Case {
    const char* name;
    std::string setup;
    std::function<Status(ImportSyncTest&, database::Tx&, LinkSession&)> rows;
    bool fail;
    // Compared as a whole and in order, so an empty list demands that nothing was sent.
    std::vector<std::string> commands;
    std::vector<std::pair<std::string, std::string>> state;  // query, value
  };
  const std::vector<Case> cases = {
      {"new link by contract and location name",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // The wishes use the contract and the location name, but the rows must store the resolved
         // keys: K1 becomes A1 and Shop becomes L1. The 7.5 units in SETCREDIT come from A1's
         // wallet.
         return t.MeterRow(tx, l, "M-PP", {{"account", "K1"}, {"locid", "Shop"}});
       },
       false,
       {"ENROLLPPM M-PP A1", "SETCREDIT M-PP A1 units=7.5"},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'", "A1/L1"},
        {"SELECT CONCAT(account, '/', serialnumber) FROM locations WHERE locid='L1'", "A1/M-PP"}}},
      {"unchanged link sends nothing",
       linkPP,
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // K1 resolves to A1, which the meter already has. The comparison must therefore use the
         // resolved account, as comparing the raw text K1 with A1 would look like a change.
         return t.MeterRow(tx, l, "M-PP", {{"account", "K1"}, {"locid", "L1"}});
       },
       false,
       {},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'", "A1/L1"}}},
      {"the same link asked twice in one file goes out once",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) -> Status {
         // The first row links from the meter side, the second asks for the same link from the
         // location side with other keys. Both mean M-PP, A1 and L1, so one enrolment and one
         // credit are expected.
         if (auto st = t.MeterRow(tx, l, "M-PP", {{"account", "K1"}, {"locid", "Shop"}}); !st) return st;
         return t.LocationRow(tx, l, "L1", {{"account", "A1"}, {"sn", "M-PP"}});
       },
       false,
       {"ENROLLPPM M-PP A1", "SETCREDIT M-PP A1 units=7.5"},
       {}},
      {"moved to another customer",
       linkPP,
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // B1 has no wallet row in the fixture, so its SETCREDIT carries no units. The location
         // follows the meter to B1, and no separate withdrawal from A1 is expected.
         return t.MeterRow(tx, l, "M-PP", {{"account", "K2"}, {"locid", "L1"}});
       },
       false,
       {"ENROLLPPM M-PP B1", "SETCREDIT M-PP B1"},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'", "B1/L1"},
        {"SELECT account FROM locations WHERE locid='L1'", "B1"}}},
      {"unlinked",
       linkPP,
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // Clearing the meter also clears L1 on both columns, including the customer A1 that the
         // fixture gave it.
         return t.MeterRow(tx, l, "M-PP", {{"account", "unassigned"}, {"locid", "unassigned"}});
       },
       false,
       {"UNENROLLPPM M-PP unassigned"},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'", "unassigned/unassigned"},
        {"SELECT CONCAT(account, '/', serialnumber) FROM locations WHERE locid='L1'", "unassigned/unassigned"}}},
      {"rolled-back file sends nothing",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // The same wish as the first case, which would send two commands if it committed.
         return t.MeterRow(tx, l, "M-PP", {{"account", "K1"}, {"locid", "Shop"}});
       },
       true,
       {},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'", "unassigned/unassigned"},
        {"SELECT COUNT(*) FROM mq", "0"}}},
      {"meter at another location is not moved and the named location keeps its customer",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // M-AT2 already sits at L2, so the wish for Shop is ignored while the wish for K2 still
         // counts. The customer B1 therefore lands on the meter and on L2, and L1 keeps A1 without
         // a meter.
         return t.MeterRow(tx, l, "M-AT2", {{"account", "K2"}, {"locid", "Shop"}});
       },
       false,
       {"ENROLLPPM M-AT2 B1", "SETCREDIT M-AT2 B1"},
       {{"SELECT CONCAT(account, '/', serialnumber) FROM locations WHERE locid='L1'", "A1/unassigned"},
        {"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-AT2'", "B1/L2"},
        {"SELECT account FROM locations WHERE locid='L2'", "B1"}}},
      {"location naming a meter installed elsewhere leaves that meter alone",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // L2 holds M-AT2, so L1 does not get it. The row is still accepted: the file succeeds,
         // and L1 stays unassigned instead of storing a serial that belongs elsewhere.
         return t.LocationRow(tx, l, "L1", {{"account", "K1"}, {"sn", "M-AT2"}});
       },
       false,
       {},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-AT2'", "unassigned/L2"},
        {"SELECT CONCAT(account, '/', serialnumber) FROM locations WHERE locid='L1'", "A1/unassigned"}}},
      {"location gains an unlinked meter",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // The query also reads the meter's id, to show that linking from the location side leaves
         // D-PP as it was.
         return t.LocationRow(tx, l, "L3", {{"account", "K2"}, {"sn", "M-PP"}});
       },
       false,
       {"ENROLLPPM M-PP B1", "SETCREDIT M-PP B1"},
       {{"SELECT CONCAT(account, '/', locid, '/', id) FROM meters WHERE serialnumber='M-PP'", "B1/L3/D-PP"},
        {"SELECT CONCAT(account, '/', serialnumber) FROM locations WHERE locid='L3'", "B1/M-PP"}}},
      {"meter of another com type gets no command",
       "",
       [](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // The link itself is written as for any meter; only the commands are held back, because
         // the com value is MultiSpeak and not MultiSpeak_MLPP.
         return t.MeterRow(tx, l, "M-MS", {{"account", "A1"}, {"locid", "L3"}});
       },
       false,
       {},
       {{"SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-MS'", "A1/L3"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one test body, so the fixture state has to be restored by hand on every turn.
    // Without it, M-PP would still carry the link of an earlier case.
    SetUp();
    if (!c.setup.empty()) testing::RunSQL(dbName_, c.setup);
    auto st = File([&](database::Tx& tx, LinkSession& l) { return c.rows(*this, tx, l); }, c.fail);
    // EXPECT rather than ASSERT lets the remaining cases run after a mismatch.
    EXPECT_EQ(static_cast<bool>(st), !c.fail) << (st ? "" : st.error().msg);
    EXPECT_EQ(Commands(), c.commands);
    for (const auto& [sql, want] : c.state) EXPECT_EQ(Q(sql), want) << sql;
  }
}

// A withdrawal names the meter as its link steps leave it: off its customer
// and off any location, also when only the customer moved out and the
// meter's row keeps its locid.
TEST_F(ImportSyncTest, WithdrawalCarriesNoLocation) {
  const std::string linkPP = "UPDATE meters SET account='A1', locid='L1' WHERE serialnumber='M-PP';"
                             "UPDATE locations SET serialnumber='M-PP' WHERE locid='L1';";
  struct Case {
    const char* name;
    // Both cases withdraw the customer and differ in the locid wish, which decides whether the
    // meter's row keeps L1.
    TrinityMap keys;
    std::string stored;  // the meter's account/locid after the file
  };
  const Case cases[] = {
      {"customer moved out", {{"account", "unassigned"}, {"locid", "L1"}}, "unassigned/L1"},
      {"unlinked", {{"account", "unassigned"}, {"locid", "unassigned"}}, "unassigned/unassigned"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    testing::RunSQL(dbName_, linkPP);
    auto st = File([&](database::Tx& tx, LinkSession& l) { return MeterRow(tx, l, "M-PP", c.keys); });
    ASSERT_TRUE(st) << st.error().msg;
    // The command names unassigned, the meter's new account, and not A1, the customer it leaves.
    EXPECT_EQ(Commands(), std::vector<std::string>{"UNENROLLPPM M-PP unassigned"});
    // The command text compared above does not show the location, so the raw message is read. The
    // emptiness check must come first because back() on an empty list is undefined.
    const auto lines = fake_->Lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().json["locid"], nlohmann::json::array({"unassigned"}));
    // In the first case the row still says L1 although the message said unassigned, so the message
    // cannot simply be built from the stored locid.
    EXPECT_EQ(Q("SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'"), c.stored);
  }
}

// Drives the whole engine instead of File, so the session, its flush and the commit are the
// engine's own.
TEST_F(ImportSyncTest, FileSendsItsCommandsOnlyOnceCommitted) {
  const import::Record header(import::meterHeader().begin(), import::meterHeader().end());
  auto row = [](const std::string& serial, const std::string& com, const std::string& contract,
                const std::string& locname) {
    // Builds 16 cells. The contract and location name land at indexes 14 and 15, where
    // linkMeterRow reads them, and the com type at index 2.
    return import::Record{serial, "", com, "", "", "", "", "", "", "", "", "", "", "units", contract, locname};
  };
  // The second row fails its check after the first linked an MLPP meter.
  auto failed = import::Run(ctx_, pool_, import::Mode::Update, "demo", kLinkMeters, "alice",
                            {header, row("M-PP", "MultiSpeak_MLPP", "K1", "Shop"), row("M-MS", "", "K2", "L3")});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().msg, "failed to parse update data: error on line 3: comtype field cannot be left blank");
  EXPECT_EQ(Commands(), std::vector<std::string>{});
  EXPECT_EQ(Q("SELECT CONCAT(account, '/', locid) FROM meters WHERE serialnumber='M-PP'"), "unassigned/unassigned");

  // Moves the mark past the lines received so far, so that the next Commands() reports this run
  // alone.
  seen_ = fake_->Lines().size();
  // Two rows name one link, first as K1 and Shop, then as A1 and L1. The meter must still be
  // enrolled and credited once.
  auto done = import::Run(ctx_, pool_, import::Mode::Update, "demo", kLinkMeters, "alice",
                          {header, row("M-PP", "MultiSpeak_MLPP", "K1", "Shop"), row("M-PP", "MultiSpeak_MLPP", "A1", "L1")});
  ASSERT_TRUE(done) << done.error().msg;
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM M-PP A1", "SETCREDIT M-PP A1 units=7.5"}));

  // The same file again changes no link and sends nothing.
  seen_ = fake_->Lines().size();
  testing::RunSQL(dbName_, "DELETE FROM mq");
  auto again = import::Run(ctx_, pool_, import::Mode::Update, "demo", kLinkMeters, "alice",
                           {header, row("M-PP", "MultiSpeak_MLPP", "K1", "Shop")});
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(ImportSyncTest, KeysOfAnotherPortalCountAsMissing) {
  // The snapshot has no portal filter, so it would also reveal a write to the other portal's rows.
  const std::string before = Q("SELECT GROUP_CONCAT(CONCAT(locid, account, serialnumber)) FROM locations") +
                             Q("SELECT GROUP_CONCAT(CONCAT(serialnumber, account, locid)) FROM meters");
  struct Case {
    std::function<Status(ImportSyncTest&, database::Tx&, LinkSession&)> row;
    std::string want;
  };
  const std::vector<Case> cases = {
      {[](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // K1 is valid in demo, so the location is the only thing that can fail. Theirs does
         // exist, but under the other portal, and must be reported as not found.
         return t.MeterRow(tx, l, "M-PP", {{"account", "K1"}, {"locid", "Theirs"}});
       },
       "failed to update account: failed to find location information for LocID or LocName: Theirs"},
      {[](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         return t.MeterRow(tx, l, "M-PP", {{"account", "KX"}, {"locid", "L3"}});
       },
       "failed to update account: failed to find customer account with matching account ID or contract: KX"},
      {[](ImportSyncTest& t, database::Tx& tx, LinkSession& l) {
         // The serial reaches the lookup through the location, with no meter ID beside it, which
         // is why the message ends in an empty ID.
         return t.LocationRow(tx, l, "L3", {{"account", "K1"}, {"sn", "M-OTHER"}});
       },
       "failed to get meter: no meter found with serial number: M-OTHER or ID: "},
      {[](ImportSyncTest&, database::Tx& tx, LinkSession&) -> Status {
         // Fails at the read itself, before any link step, so the session goes unused.
         auto l = import::getLocation(tx, "demo", "LX");
         if (!l) return std::unexpected(l.error());
         return {};
       },
       "failed to get location: failed to lookup location information: sql: no rows in result set"},
  };
  // No reset between cases: each one fails and is rolled back, so the single comparison after the
  // loop covers them all.
  for (const auto& c : cases) {
    auto st = File([&](database::Tx& tx, LinkSession& l) { return c.row(*this, tx, l); });
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg, c.want);
  }
  EXPECT_EQ(Q("SELECT GROUP_CONCAT(CONCAT(locid, account, serialnumber)) FROM locations") +
                Q("SELECT GROUP_CONCAT(CONCAT(serialnumber, account, locid)) FROM meters"),
            before);
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

}  // namespace
}  // namespace vorla
