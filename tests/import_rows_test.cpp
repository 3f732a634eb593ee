// The rows of the three import layouts against a real MariaDB and a fake
// head-end connector: locations, customers and meters files, imported and
// updated, what each row stores and links, its life notes, the refusals (each
// leaves every table as it was), first reads, com types checked against the
// catalogue, and the prepayment commands of MLPP meters (once, after commit).
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/tasks.h"
#include "config/config.h"
#include "connector/pipes.h"
#include "database/database.h"
#include "fakes/connector.h"
#include "import/engine.h"
#include "import/records.h"
#include "import/rows.h"
#include "support/importfixture.h"
#include "support/tenancy.h"
#include "support/testdb.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using import::Record;

const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("importrows"));

// Portal demo: customers A1 (contract K1, 7.5 kWh) and B1 (K2); location L1
// "Shop" of A1 without a meter (installed 2020-05-06), L2 "Depot" holding
// MLPP meter M-AT2, L3 "Empty"; MLPP meter M-PP, MultiSpeak meters M-MS and
// M-MS2 unlinked; M-FREE claimed by no portal. Portal other: customer X1
// (KX), location LX "Theirs" with meter M-OTHER.
constexpr const char* kFixture = R"SQL(
  DELETE FROM customers; DELETE FROM locations; DELETE FROM meters; DELETE FROM mq; DELETE FROM unitwallet;
  DELETE FROM life; DELETE FROM meterreads; UPDATE numbers SET num = 0;
  INSERT INTO customers (portal, account, contract, name, phone1, phone2, sms1, email1, address1) VALUES
    ('demo', 'A1', 'K1', 'Ann Lee', '1', '9', '2', 'a@x.test', '1 Old Rd'),
    ('demo', 'B1', 'K2', 'Bob Stone', '1', '', '2', 'b@x.test', NULL),
    ('other', 'X1', 'KX', 'Xavier', '1', '', '2', 'x@x.test', NULL);
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A1', 'kWh', 7.5);
  INSERT INTO locations (portal, locid, locname, account, serialnumber, locaddress1, loccity, locstate, loczip,
                         meterinstalled) VALUES
    ('demo', 'L1', 'Shop', 'A1', 'unassigned', '1 Main', 'Town', 'ST', '00001', '2020-05-06 00:00:00'),
    ('demo', 'L2', 'Depot', 'unassigned', 'M-AT2', '2 Main', 'Town', 'ST', '00001', NULL),
    ('demo', 'L3', 'Empty', 'unassigned', 'unassigned', '3 Main', 'Town', 'ST', '00001', NULL),
    ('other', 'LX', 'Theirs', 'X1', 'M-OTHER', '9 Main', 'Far', 'ST', '00009', NULL);
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, created) VALUES
    ('demo', 'M-PP', 'D-PP', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', 'srv1', NOW()),
    ('demo', 'M-AT2', 'D-AT2', 'unassigned', 'L2', 'MultiSpeak_MLPP', 'srv1', NOW()),
    ('demo', 'M-MS', 'D-MS', 'unassigned', 'unassigned', 'MultiSpeak', 'srv1', NOW()),
    ('demo', 'M-MS2', 'D-MS2', 'unassigned', 'unassigned', 'MultiSpeak', 'srv1', NOW()),
    ('unassigned', 'M-FREE', 'D-FREE', 'unassigned', 'unassigned', 'MultiSpeak', '', NOW()),
    ('other', 'M-OTHER', 'D-O', 'X1', 'LX', 'MultiSpeak_MLPP', 'srv9', NOW());
)SQL";

const Record kLocationCols = {"locname", "locaddr1", "locaddr2", "loccity",  "locstate", "loczip",
                              "loclat",  "loclong",  "meterinstalldate", "contract", "serialnum"};
const Record kCustomerCols = {"contract", "name",  "phone1", "phone2",     "sms1",    "sms2",     "email",
                              "address1", "address2", "city", "state", "postalcode", "locname", "serialnum"};
const Record kMeterCols = {"serialnum", "deviceid", "comtype", "tariff",        "sgc",    "ti",     "keyrev",  "keyexp",
                           "basedate",  "sts_version", "maxpower", "addactiveread", "server", "wallet", "contract",
                           "locname"};

Record loc(const std::string& name, const std::string& contract, const std::string& serial,
           const std::string& installed = "", const std::string& addr1 = "5 Side St") {
  return {name, addr1, "", "Town", "ST", "00001", "18.0", "-76.8", installed, contract, serial};
}
Record cust(const std::string& contract, const std::string& locname, const std::string& serial,
            const std::string& name = "Mary Ann Smith") {
  return {contract, name, "555-1", "", "555-2", "", "m@x.test", "1 Road", "", "Town", "ST", "00001", locname, serial};
}
Record meter(const std::string& serial, const std::string& com, const std::string& contract,
             const std::string& locname, const std::string& read = "") {
  return {serial, "", com, "RES", "600001", "1", "2", "255", "100", "2", "", read, "srv1", "units", contract, locname};
}

// One file that must be refused: its rows and the whole error.
struct Refusal {
  const char* name;
  std::vector<Record> rows;
  std::string err;
};

class ImportRowsTest : public testing::ImportConnectorTest {
 public:
  static void SetUpTestSuite() { StartSuite("importrows", kFixture); }

  Result<import::Data> Run(import::Mode mode, const std::string& table, std::vector<Record> rows) {
    std::vector<Record> file;
    file.push_back(table == "locations" ? kLocationCols : table == "customers" ? kCustomerCols : kMeterCols);
    for (auto& r : rows) file.push_back(std::move(r));
    return mode == import::Mode::Import ? import::Import(ctx_, pool_, "demo", table, "alice", file)
                                        : import::Update(ctx_, pool_, "demo", table, "alice", file);
  }
  // The file must fail with err and leave every table as it was.
  void ExpectRefused(import::Mode mode, const std::string& table, std::vector<Record> rows, const std::string& err) {
    const auto before = testing::SnapshotTables(*pool_);
    auto r = Run(mode, table, std::move(rows));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, err);
    EXPECT_TRUE(tasks::WaitIdle(10s));
    EXPECT_EQ(testing::ChangedTables(before, testing::SnapshotTables(*pool_)), std::vector<std::string>{});
  }

  void ExpectRefusals(import::Mode mode, const std::string& table, const std::vector<Refusal>& cases) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name);
      ExpectRefused(mode, table, c.rows, c.err);
    }
  }

  // The life notes, one "event account/locid/serial login: description" each,
  // in the order written.
  std::vector<std::string> Notes() {
    auto rows = pool_->Query(ctx_, "SELECT CONCAT(lifeevent, ' ', account, '/', locid, '/', serialnumber, ' ', login, "
                                   "': ', description) FROM life ORDER BY uniq");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.Str(0));
    return out;
  }
  std::string Links(const std::string& serial) {
    return Q("SELECT CONCAT(portal, ' ', account, '/', locid) FROM meters WHERE serialnumber = '" + serial + "'");
  }
  std::string LocLinks(const std::string& locid) {
    return Q("SELECT CONCAT(account, '/', serialnumber) FROM locations WHERE locid = '" + locid + "'");
  }

};

using import::Mode;

TEST_F(ImportRowsTest, LocationsImport) {
  // A location without links, one linked to a customer (by contract) and a
  // meter, one whose contract names nobody.
  auto r = Run(Mode::Import, "locations",
               {loc("North", "unassigned", "unassigned"), loc("South", "K2", "M-MS", "2024-02-03"),
                loc("West", "K-NOBODY", "unassigned")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(),
            R"({"records_imported":3,"record_keys":[{"vorla_key":"L000001","external_key":"North"},)"
            R"({"vorla_key":"L000002","external_key":"South"},{"vorla_key":"L000003","external_key":"West"}]})");
  EXPECT_EQ(LocLinks("L000001"), "unassigned/unassigned");
  EXPECT_EQ(LocLinks("L000002"), "B1/M-MS");
  EXPECT_EQ(Links("M-MS"), "demo B1/L000002");
  EXPECT_EQ(LocLinks("L000003"), "unassigned/unassigned");
  EXPECT_EQ(Q("SELECT CONCAT(portal, ' ', locaddress1, ' ', loclat, ' ', IFNULL(meterinstalled, 'none')) FROM "
              "locations WHERE locid = 'L000002'"),
            "demo 5 Side St 18.0 2024-02-03 00:00:00");
  EXPECT_EQ(Q("SELECT IFNULL(meterinstalled, 'none') FROM locations WHERE locid = 'L000001'"), "none");
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "create unassigned/L000001/unassigned alice: Location L000001 created via trinity importer",
                         "create B1/L000002/M-MS alice: Location L000002 created via trinity importer",
                         "create unassigned/L000003/unassigned alice: Location L000003 created via trinity importer"}));
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(ImportRowsTest, LocationsImportRefusals) {
  ExpectRefusals(Mode::Import, "locations", {
      {"a blank required cell on the second row",
       {loc("North", "unassigned", "unassigned"), loc("South", "unassigned", "unassigned", "", "")},
       "row failed data validation on line 3"},
      {"a name in use in another portal",
       {loc("Theirs", "unassigned", "unassigned")},
       "failed to create location: possible duplicate location found on line 2, locname: Theirs"},
      {"a name that is another location's locid",
       {loc("North", "unassigned", "unassigned"), loc("L1", "unassigned", "unassigned")},
       "failed to create location: possible duplicate location found on line 3, locname: L1"},
      {"the same name twice in the file",
       {loc("North", "unassigned", "unassigned"), loc("North", "unassigned", "unassigned")},
       "failed to create location: possible duplicate location found on line 3, locname: North"},
      {"a meter that does not exist", {loc("North", "unassigned", "M-NONE")},
       "failed to create location: failed creating new location on line 2"},
      {"another portal's meter", {loc("North", "K1", "M-OTHER")},
       "failed to create location: failed creating new location on line 2"},
      {"an installation date that is no date", {loc("North", "unassigned", "unassigned", "2024-13-01")},
       "failed to create location: failed creating new location on line 2: meterinstalldate is not a date and "
       "time (YYYY-MM-DD or YYYY-MM-DD HH:MM:SS)"},
  });
}

TEST_F(ImportRowsTest, LocationsUpdate) {
  // L1 by name: new address, a blank date (kept), its customer taken off;
  // L3 by locid: unchanged but for the date, then linked to B1 and M-MS;
  // L2 as stored: nothing changes, the key pair and a note all the same.
  Record l1 = loc("Shop", "unassigned", "unassigned", "", "10 New Rd");
  Record l3 = {"L3", "3 Main", "", "Town", "ST", "00001", "", "", "2023-07-08", "K2", "M-MS"};
  Record l2 = {"Depot", "2 Main", "", "Town", "ST", "00001", "", "", "", "unassigned", "M-AT2"};
  testing::RunSQL(dbName_, "UPDATE locations SET loclat = '18.1', loclong = '-76.9' WHERE locid = 'L3'");
  auto r = Run(Mode::Update, "locations", {l1, l3, l2});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(),
            R"({"records_updated":2,"record_keys":[{"vorla_key":"L1","external_key":"Shop"},)"
            R"({"vorla_key":"L3","external_key":"L3"},{"vorla_key":"L2","external_key":"Depot"}]})");
  EXPECT_EQ(Q("SELECT CONCAT(locaddress1, ' ', loclat, ' ', meterinstalled) FROM locations WHERE locid = 'L1'"),
            "10 New Rd 18.0 2020-05-06 00:00:00");
  // Empty cells empty their fields.
  EXPECT_EQ(Q("SELECT CONCAT('[', loclat, '|', loclong, ']') FROM locations WHERE locid = 'L3'"), "[|]");
  EXPECT_EQ(LocLinks("L1"), "unassigned/unassigned");
  EXPECT_EQ(Q("SELECT meterinstalled FROM locations WHERE locid = 'L3'"), "2023-07-08 00:00:00");
  EXPECT_EQ(LocLinks("L3"), "B1/M-MS");
  EXPECT_EQ(Links("M-MS"), "demo B1/L3");
  EXPECT_EQ(Q("SELECT IFNULL(meterinstalled, 'none') FROM locations WHERE locid = 'L2'"), "none");
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "update unassigned/L1/unassigned alice: Location L1 updated via trinity importer",
                         "update A1/unassigned/unassigned alice: Location L1 updated via trinity importer",
                         "update B1/L3/M-MS alice: Location L3 updated via trinity importer",
                         "update unassigned/L2/M-AT2 alice: Location L2 updated via trinity importer",
                         "update unassigned/unassigned/unassigned alice: Location L2 updated via trinity importer"}));

  // A date that is no calendar date gives the current time.
  r = Run(Mode::Update, "locations", {{"L3", "3 Main", "", "Town", "ST", "00001", "", "", "2023-02-30", "B1", "M-MS"}});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Q("SELECT meterinstalled > '2023-07-08' FROM locations WHERE locid = 'L3'"), "1");
}

TEST_F(ImportRowsTest, LocationsUpdateRefusals) {
  const std::string pre = "failed to parse update data: ";
  ExpectRefusals(Mode::Update, "locations", {
      {"a blank city", {{"Shop", "1 Main", "", "", "ST", "00001", "", "", "", "K1", "unassigned"}},
       pre + "failed to validate file: error on line 2: loccity field cannot be left blank"},
      {"a location only another portal has", {loc("Theirs", "KX", "M-OTHER")},
       pre + "failed to get location: error on line 2: sql: no rows in result set"},
      {"a customer nobody is, after a good row", {loc("Shop", "K1", "unassigned"), loc("Empty", "K-NOBODY", "unassigned")},
       pre + "failed to update meter: error on line 3: failed to update account: failed to find customer account with "
             "matching account ID or contract: K-NOBODY"},
      {"another portal's customer", {loc("Empty", "KX", "unassigned")},
       pre + "failed to update meter: error on line 2: failed to update account: failed to find customer account with "
             "matching account ID or contract: KX"},
      {"another portal's meter", {loc("Empty", "unassigned", "M-OTHER")},
       pre + "failed to update meter: error on line 2: failed to get meter: no meter found with serial number: "
             "M-OTHER or ID: "},
  });
}

TEST_F(ImportRowsTest, CustomersImport) {
  // Unlinked (no note), linked to a location by name and a meter, linked to
  // a location by locid only.
  auto r = Run(Mode::Import, "customers",
               {cust("N1", "unassigned", "unassigned"), cust("N2", "Empty", "M-MS"),
                cust("N3", "L2", "unassigned", "Cher")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(),
            R"({"records_imported":3,"record_keys":[{"vorla_key":"C000001","external_key":"N1"},)"
            R"({"vorla_key":"C000002","external_key":"N2"},{"vorla_key":"C000003","external_key":"N3"}]})");
  EXPECT_EQ(Q("SELECT CONCAT(portal, '|', contract, '|', name, '|', firstname, '|', lastname, '|', email1, '|', "
              "passwd) FROM customers WHERE account = 'C000001'"),
            "demo|N1|Mary Ann Smith|Mary Ann|Smith|m@x.test|");
  EXPECT_EQ(Q("SELECT CONCAT('[', firstname, ']', lastname) FROM customers WHERE account = 'C000003'"), "[]Cher");
  EXPECT_EQ(LocLinks("L3"), "C000002/M-MS");
  EXPECT_EQ(Links("M-MS"), "demo C000002/L3");
  // L2 takes the customer; the serialnum cell "unassigned" asks for no
  // meter there, so L2 lets its meter go.
  EXPECT_EQ(LocLinks("L2"), "C000003/unassigned");
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "create C000002/L3/M-MS alice: Customer C000002 created via trinity importer",
                         "create C000003/L2/unassigned alice: Customer C000003 created via trinity importer"}));
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(ImportRowsTest, CustomersImportRefusals) {
  ExpectRefusals(Mode::Import, "customers", {
      {"a name of spaces on the third row",
       {cust("N1", "unassigned", "unassigned"), cust("N2", "unassigned", "unassigned"),
        cust("N3", "unassigned", "unassigned", "   ")},
       "row failed data validation on line 4"},
      {"another portal's contract", {cust("KX", "unassigned", "unassigned")},
       "possible duplicate customer found on line 2, contract: KX"},
      {"a contract that is an account number", {cust("N1", "unassigned", "unassigned"), cust("A1", "unassigned", "unassigned")},
       "possible duplicate customer found on line 3, contract: A1"},
      {"a meter and a location nobody has", {cust("N1", "Nowhere", "M-MS")},
       "failed updating meter information on line 2"},
      {"another portal's location and meter", {cust("N1", "Theirs", "M-OTHER")},
       "failed updating meter information on line 2"},
      {"another portal's meter", {cust("N1", "unassigned", "M-OTHER")},
       "failed updating meter information on line 2"},
      {"a location of the portal and another portal's meter", {cust("N1", "Empty", "M-OTHER")},
       "failed creating new customer on line 2"},
  });
}

// A row naming a location and an MLPP meter (in another case, as the
// database compares them): the three linked, the meter's tariff on the
// location, the meter enrolled once the file has committed.
TEST_F(ImportRowsTest, CustomersImportLinkingAnMlppMeterEnrolsIt) {
  testing::RunSQL(dbName_, "UPDATE meters SET tariff = 'RES', subtariff = 'R1' WHERE serialnumber = 'M-PP'");
  auto r = Run(Mode::Import, "customers", {cust("N1", "unassigned", "unassigned"), cust("N2", "EMPTY ", "m-pp")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Links("M-PP"), "demo C000002/L3");
  EXPECT_EQ(LocLinks("L3"), "C000002/m-pp");
  EXPECT_EQ(Q("SELECT CONCAT(tariff, '/', subtariff) FROM locations WHERE locid = 'L3'"), "RES/R1");
  EXPECT_EQ(Notes(), std::vector<std::string>{"create C000002/L3/M-PP alice: Customer C000002 created via trinity importer"});
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM M-PP C000002", "SETCREDIT M-PP C000002"}));
}

// Files posted at once that share a contract (or a location name) on their
// first row: the duplicate checks of one file see what the files before it
// committed, so exactly one file imports the shared row; each other file is
// refused on that line and leaves nothing of its own rows.
TEST_F(ImportRowsTest, ConcurrentFilesNeverImportOneContractOrLocationTwice) {
  struct Case {
    const char* table;
    std::function<Record(const std::string&)> row;
    std::string shared;
    const char* column;
    std::string refusal;
  } cases[] = {
      {"customers", [](const std::string& k) { return cust(k, "unassigned", "unassigned"); }, "DUPX-1", "contract",
       "possible duplicate customer found on line 2, contract: DUPX-1"},
      {"locations", [](const std::string& k) { return loc(k, "unassigned", "unassigned"); }, "Dup Place 1", "locname",
       "failed to create location: possible duplicate location found on line 2, locname: Dup Place 1"},
  };
  for (const auto& c : cases) {
    for (int files : {2, 8}) {
      SCOPED_TRACE(std::string(c.table) + ", " + std::to_string(files) + " files");
      Reset();
      std::vector<Result<import::Data>> results(static_cast<size_t>(files), Fail("not run"));
      std::vector<std::thread> threads;
      for (int f = 0; f < files; ++f) {
        threads.emplace_back([&, f] {
          std::vector<Record> rows{c.row(c.shared)};
          for (int i = 0; i < 3; ++i) rows.push_back(c.row("Own " + std::to_string(f) + "-" + std::to_string(i)));
          results[static_cast<size_t>(f)] = Run(Mode::Import, c.table, std::move(rows));
        });
      }
      for (auto& t : threads) t.join();
      int imported = -1;
      for (int f = 0; f < files; ++f) {
        const auto& r = results[static_cast<size_t>(f)];
        if (r) {
          EXPECT_EQ(imported, -1) << "a second file imported the shared row";
          EXPECT_EQ(r->Imported, 4);
          imported = f;
        } else {
          EXPECT_EQ(r.error().msg, c.refusal);
        }
      }
      ASSERT_NE(imported, -1);
      const std::string table = c.table;
      EXPECT_EQ(Q("SELECT COUNT(*) FROM " + table + " WHERE " + c.column + " = '" + c.shared + "'"), "1");
      EXPECT_EQ(Q("SELECT COUNT(*) FROM " + table + " WHERE " + c.column + " LIKE 'Own %'"), "3");
      EXPECT_EQ(Q("SELECT COUNT(*) FROM " + table + " WHERE " + c.column + " LIKE 'Own " + std::to_string(imported) +
                  "-%'"),
                "3");
      // The refused files gave their key numbers back.
      EXPECT_EQ(Q("SELECT num FROM numbers WHERE tbl = '" + table + "'"), "4");
    }
  }
}

// A cell longer than the column it goes to, or not UTF-8 text, is refused
// with its line and column before any statement (the file leaves nothing);
// a width counts characters, not bytes.
TEST_F(ImportRowsTest, CellsBeyondTheirColumnAreRefusedBeforeAnyStatement) {
  auto withCell = [](Record r, size_t col, std::string v) {
    r[col] = std::move(v);
    return r;
  };
  const Record ok = cust("N1", "unassigned", "unassigned");
  // Far over the server's packet limit: it must never reach a statement.
  const std::string huge(20 << 20, 'n');
  ExpectRefusals(Mode::Import, "customers", {
      {"a name of 256 characters", {withCell(ok, 1, std::string(256, 'n'))},
       "error on line 2: name is longer than 255 characters"},
      {"a name of 20 MiB on the third row", {ok, withCell(cust("N2", "unassigned", "unassigned"), 1, huge)},
       "error on line 3: name is longer than 255 characters"},
      {"an e-mail that is not UTF-8", {ok, withCell(cust("N2", "unassigned", "unassigned"), 6, "a\xff@x.test")},
       "error on line 3: email is not valid UTF-8 text"},
      {"a contract of 65 characters", {withCell(ok, 0, std::string(65, 'k'))},
       "error on line 2: contract is longer than 64 characters"},
  });
  ExpectRefusals(Mode::Update, "customers", {
      {"a phone of 33 characters", {withCell(cust("A1", "L1", "unassigned"), 2, std::string(33, '1'))},
       "failed to parse update data: error on line 2: phone1 is longer than 32 characters"},
  });
  ExpectRefusals(Mode::Import, "locations", {
      {"a zip code of 33 characters", {withCell(loc("North", "unassigned", "unassigned"), 5, std::string(33, '9'))},
       "error on line 2: loczip is longer than 32 characters"},
  });
  ExpectRefusals(Mode::Import, "meters", {
      {"a serial number of 65 characters", {meter(std::string(65, 'S'), "MultiSpeak", "unassigned", "unassigned")},
       "error on line 2: serialnum is longer than 64 characters"},
  });
  // 255 characters of two bytes (but the space) fit a 255-character name.
  std::string word;
  for (int i = 0; i < 127; ++i) word += "\xc3\xa9";
  const std::string accented = word + " " + word;
  auto r = Run(Mode::Import, "customers", {withCell(ok, 1, accented)});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Q("SELECT CHAR_LENGTH(name) FROM customers WHERE contract = 'N1'"), "255");
}

// The duplicate check of a customers file looks a block of contracts up at
// once and compares the file's own keys as the database compares text: case
// and trailing spaces do not count, an account the file numbered counts, and
// a block with text that is not ASCII is checked row by row.
TEST_F(ImportRowsTest, CustomersDuplicateCheckPerBlock) {
  auto unlinked = [](const std::string& k) { return cust(k, "unassigned", "unassigned"); };
  std::vector<Record> across;
  for (int i = 0; i < 600; ++i) across.push_back(unlinked("Q" + std::to_string(i)));
  across.push_back(unlinked("q3"));
  // 1,001 rows: line 503, in the middle of the second block, holds a name
  // the database refuses, and a third block follows.
  std::vector<Record> middle;
  for (int i = 0; i < 1001; ++i) middle.push_back(unlinked("P" + std::to_string(i)));
  middle[501][1] = "Ann " + std::string(200, 'z');
  auto linkedMiddle = middle;
  linkedMiddle[501][12] = "Empty";
  linkedMiddle[501][13] = "M-MS";
  ExpectRefusals(Mode::Import, "customers", {
      {"a refused row in the middle of a block that another follows", middle,
       "failed creating new customer on line 503: name (its last word) is longer than the column holds"},
      {"the same row linking a location and a meter", linkedMiddle,
       "failed creating new customer on line 503: name (its last word) is longer than the column holds"},
      {"the same contract in another case", {unlinked("abc"), unlinked("ABC")},
       "possible duplicate customer found on line 3, contract: ABC"},
      {"the same contract with a trailing space", {unlinked("abc"), unlinked("abc ")},
       "possible duplicate customer found on line 3, contract: abc "},
      {"an account the file numbered", {unlinked("N1"), unlinked("c000001")},
       "possible duplicate customer found on line 3, contract: c000001"},
      {"another portal's contract in another case", {unlinked("N1"), unlinked("kx")},
       "possible duplicate customer found on line 3, contract: kx"},
      {"accented letters the database takes as one", {unlinked("K\xc3\xa9" "1"), unlinked("K\xc3\x89" "1")},
       "possible duplicate customer found on line 3, contract: K\xc3\x89" "1"},
      {"a row of an earlier block", across, "possible duplicate customer found on line 602, contract: q3"},
      {"an unlinked row before a linked one the database refuses",
       {unlinked("N1"), cust("N2", "unassigned", "unassigned", "Ann " + std::string(200, 'z')), unlinked("N3")},
       "failed creating new customer on line 3: name (its last word) is longer than the column holds"},
  });
  // A file of unlinked rows longer than a run: every row, keys in order.
  std::vector<Record> many;
  for (size_t i = 0; i < import::kDeferredRun + 300; ++i) many.push_back(unlinked("M" + std::to_string(i)));
  many.push_back(cust("MLAST", "Empty", "M-MS"));
  auto r = Run(Mode::Import, "customers", many);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Imported, static_cast<int64_t>(many.size()));
  ASSERT_EQ(r->Key.size(), many.size());
  EXPECT_EQ(r->Key.back().VorlaKey, import::FormatKey("C", static_cast<int64_t>(many.size()), 6));
  EXPECT_EQ(Q("SELECT COUNT(*) FROM customers WHERE contract LIKE 'M%'"), std::to_string(many.size()));
  EXPECT_EQ(Q("SELECT MAX(uniq) - MIN(uniq) FROM customers WHERE contract LIKE 'M%'"), std::to_string(many.size() - 1));
  EXPECT_EQ(Q("SELECT account FROM customers WHERE contract = 'MLAST'"), r->Key.back().VorlaKey);
  EXPECT_EQ(LocLinks("L3"), r->Key.back().VorlaKey + "/M-MS");
}

// What the database refuses of a row is said in words, naming the cell.
TEST_F(ImportRowsTest, DatabaseRefusalsNameTheCellAndWhy) {
  // The last word of a name goes to a column of 128 characters.
  ExpectRefusals(Mode::Import, "customers", {
      {"a last name of 200 characters", {cust("N1", "unassigned", "unassigned", "Ann " + std::string(200, 'z'))},
       "failed creating new customer on line 2: name (its last word) is longer than the column holds"},
  });
}

TEST_F(ImportRowsTest, CustomersUpdate) {
  // A1 by account, unchanged but for the name, links as stored (locid);
  // B1 by contract, linked to L3 by name and meter M-MS.
  Record a1 = {"A1", "Ann  Marie Lee", "1", "", "2", "", "a@x.test", "", "", "", "", "", "L1", "unassigned"};
  auto r = Run(Mode::Update, "customers", {a1, cust("K2", "Empty", "M-MS", "Bob Stone")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(),
            R"({"records_updated":2,"record_keys":[{"vorla_key":"A1","external_key":"A1"},)"
            R"({"vorla_key":"B1","external_key":"K2"}]})");
  // Empty cells empty their fields.
  EXPECT_EQ(Q("SELECT CONCAT(firstname, '|', lastname, '|', phone2, '|', address1) FROM customers WHERE account = 'A1'"),
            "Ann Marie|Lee||");
  EXPECT_EQ(Q("SELECT CONCAT(phone1, '|', email1, '|', address1) FROM customers WHERE account = 'B1'"),
            "555-1|m@x.test|1 Road");
  EXPECT_EQ(LocLinks("L3"), "B1/M-MS");
  EXPECT_EQ(Links("M-MS"), "demo B1/L3");

  // The same rows again: nothing changes, the keys and notes all the same.
  a1[1] = "Ann  Marie Lee";
  r = Run(Mode::Update, "customers", {a1, cust("B1", "L3", "M-MS", "Bob Stone")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(),
            R"({"record_keys":[{"vorla_key":"A1","external_key":"A1"},{"vorla_key":"B1","external_key":"B1"}]})");

  // Both link cells "unassigned": B1 leaves its location and meter.
  r = Run(Mode::Update, "customers", {cust("K2", "unassigned", "unassigned", "Bob Stone")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(LocLinks("L3"), "unassigned/M-MS");
  EXPECT_EQ(Links("M-MS"), "demo unassigned/L3");
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "update A1/L1/unassigned alice: Customer A1 updated via trinity importer",
                         "update B1/L3/M-MS alice: Customer B1 updated via trinity importer",
                         "update A1/L1/unassigned alice: Customer A1 updated via trinity importer",
                         "update B1/L3/M-MS alice: Customer B1 updated via trinity importer",
                         "update B1/L3/M-MS alice: Customer B1 updated via trinity importer"}));
}

TEST_F(ImportRowsTest, CustomersUpdateRefusals) {
  const std::string pre = "failed to parse update data: ";
  ExpectRefusals(Mode::Update, "customers", {
      {"a blank e-mail", {{"K1", "Ann Lee", "1", "", "2", "", "", "", "", "", "", "", "L1", "unassigned"}},
       pre + "error on line 2: email field cannot be left blank"},
      {"another portal's contract, after a good row",
       {cust("K1", "L1", "unassigned", "Ann Lee"), cust("KX", "unassigned", "unassigned")},
       pre + "failed to lookup account information on line 3"},
      {"a location nobody has", {cust("K2", "Nowhere", "M-MS")},
       pre + "failed updating customer, location, meter trinity on line 2"},
      {"another portal's meter", {cust("K2", "unassigned", "M-OTHER")},
       pre + "failed updating customer, location, meter trinity on line 2"},
  });
}

TEST_F(ImportRowsTest, MetersImportWithFirstReads) {
  Record sts = meter("N-STS", "STS", "unassigned", "unassigned", "5");
  sts[6] = "x";       // keyrev: not a number
  sts[8] = "70000";   // basedate: the low 16 bits
  sts[9] = "-1";      // sts_version: the low 8 bits
  sts[1] = "DEV-1";
  auto r = Run(Mode::Import, "meters",
               {sts, meter("N-A", "MultiSpeak", "K2", "Empty", "12.5"), meter("N-B", "MultiSpeak", "unassigned", "unassigned", "abc"),
                meter("N-C", "MultiSpeak", "unassigned", "unassigned")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(), R"({"records_imported":4})");
  EXPECT_EQ(Q("SELECT CONCAT(portal, '|', id, '|', com, '|', tariff, '|', sgc, '|', ststi, '|', IFNULL(stskeyrev, "
              "'null'), '|', stsexpnum, '|', sts_base_date, '|', sts_version, '|', server, '|', amiwallet, '|', "
              "subtariff) FROM meters WHERE serialnumber = 'N-STS'"),
            "demo|DEV-1|STS|RES|600001|1|0|255|4464|-1|srv1|units|PrePaid");
  EXPECT_EQ(Q("SELECT id FROM meters WHERE serialnumber = 'N-C'"), "N-C");
  EXPECT_EQ(Links("N-A"), "demo B1/L3");
  EXPECT_EQ(LocLinks("L3"), "B1/N-A");
  // The first reads: none for the STS meter nor for a blank cell.
  auto rows = pool_->Query(ctx_, "SELECT CONCAT(serialnumber, ' ', account, '/', locid, ' ', sumforwardactive, ' ', "
                                 "multiplier, ' ', source, ' ', deviceid, ' ', status) FROM meterreads ORDER BY serialnumber");
  ASSERT_TRUE(rows);
  std::vector<std::string> reads;
  for (const auto& row : *rows) reads.push_back(row.Str(0));
  EXPECT_EQ(reads, (std::vector<std::string>{"N-A B1/L3 12500 1 initial  ", "N-B unassigned/unassigned 0 1 initial  "}));
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "create unassigned/unassigned/N-STS alice: Meter N-STS created via trinity importer",
                         "create B1/L3/N-A alice: Meter N-A created via trinity importer",
                         "create unassigned/unassigned/N-B alice: Meter N-B created via trinity importer",
                         "create unassigned/unassigned/N-C alice: Meter N-C created via trinity importer"}));
}

TEST_F(ImportRowsTest, MetersImportRefusals) {
  Record units = meter("N-1", "MultiSpeak", "unassigned", "unassigned");
  units[13] = "Units";
  ExpectRefusals(Mode::Import, "meters", {
      {"a wallet cell with a capital U", {units}, "error on line 2: wallet field must be either \"currency\" or \"units\""},
      {"a com type the catalogue lacks, after a good row",
       {meter("N-1", "MultiSpeak", "unassigned", "unassigned"), meter("N-2", "Bogus", "unassigned", "unassigned")},
       "error on line 3: Bogus is not a valid com-type"},
      {"a com type spelt in another case", {meter("N-1", "multispeak", "unassigned", "unassigned")},
       "error on line 2: multispeak is not a valid com-type"},
      {"a com type that is a path", {meter("N-1", "../../etc/x", "unassigned", "unassigned")},
       "error on line 2: ../../etc/x is not a valid com-type"},
      {"a serial number in use in another portal", {meter("M-OTHER", "MultiSpeak", "unassigned", "unassigned")},
       "failed creating new meter: error on line 2: failed to add new meter: Error 1062 (23000): Duplicate entry 'M-OTHER' for key "
       "'meters_serial'"},
      {"a customer nobody is at a location of the portal", {meter("N-1", "MultiSpeak", "K-NOBODY", "Shop")},
       "failed to create trinity: error on line 2: failed to update account: failed to find customer account with "
       "matching account ID or contract: K-NOBODY"},
      {"another portal's customer", {meter("N-1", "MultiSpeak", "KX", "unassigned")},
       "failed to create trinity: error on line 2: failed to update account: failed to find customer account with "
       "matching account ID or contract: KX"},
      {"another portal's location", {meter("N-1", "MultiSpeak", "unassigned", "Theirs")},
       "failed to create trinity: error on line 2: failed to update account: failed to find location information for "
       "LocID or LocName: Theirs"},
      // A first read the database refuses is stored with the rows after it,
      // yet named before any later row's failure.
      {"a first read out of range", {meter("N-1", "MultiSpeak", "unassigned", "unassigned", "1e306")},
       "failed to record first read: error on line 2: addactiveread is out of range"},
      {"a first read out of range, then a com type the catalogue lacks",
       {meter("N-1", "MultiSpeak", "unassigned", "unassigned", "1e306"), meter("N-2", "Bogus", "unassigned", "unassigned")},
       "failed to record first read: error on line 2: addactiveread is out of range"},
      {"a first read out of range, then a serial number in use",
       {meter("N-1", "MultiSpeak", "unassigned", "unassigned", "1e306"),
        meter("M-OTHER", "MultiSpeak", "unassigned", "unassigned")},
       "failed to record first read: error on line 2: addactiveread is out of range"},
      {"a first read out of range, then a row refused by its check",
       {meter("N-1", "MultiSpeak", "unassigned", "unassigned", "1e306"), units},
       "failed to record first read: error on line 2: addactiveread is out of range"},
      // An MLPP meter enrolled by a row, then a later row fails: nothing is sent.
      {"an enrolled meter in a file that fails",
       {meter("N-1", "MultiSpeak_MLPP", "K1", "unassigned"), meter("N-2", "Bogus", "unassigned", "unassigned")},
       "error on line 3: Bogus is not a valid com-type"},
  });
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

// An import writes its rows' life notes and first reads in runs: a file
// longer than a run stores one note and one read per meter, in file order;
// a row refused after a run was stored leaves nothing of the file.
TEST_F(ImportRowsTest, MetersImportOfManyRowsStoresNotesAndReadsInRuns) {
  const size_t n = import::kDeferredRun + 7;
  std::vector<Record> rows;
  for (size_t i = 0; i < n; ++i)
    rows.push_back(meter("R" + std::to_string(10000 + i), "MultiSpeak", "unassigned", "unassigned", "2.5"));
  auto bad = rows;
  bad.push_back(meter("RBAD", "NoSuchCom", "unassigned", "unassigned"));
  ExpectRefused(Mode::Import, "meters", bad,
                "error on line " + std::to_string(n + 2) + ": NoSuchCom is not a valid com-type");
  auto r = Run(Mode::Import, "meters", rows);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(r->Imported, static_cast<int64_t>(n));
  const auto notes = Notes();
  ASSERT_EQ(notes.size(), n);
  EXPECT_EQ(notes.front(), "create unassigned/unassigned/R10000 alice: Meter R10000 created via trinity importer");
  EXPECT_EQ(notes.back(), "create unassigned/unassigned/R" + std::to_string(10000 + n - 1) + " alice: Meter R" +
                              std::to_string(10000 + n - 1) + " created via trinity importer");
  EXPECT_EQ(Q("SELECT COUNT(*) FROM meterreads WHERE sumforwardactive = 2500 AND source = 'initial'"), std::to_string(n));
  EXPECT_EQ(Q("SELECT COUNT(DISTINCT serialnumber) FROM meterreads"), std::to_string(n));
}

// A meter linked to nothing writes its serial number into the portal's
// location of locid "unassigned" when there is one (and into none when not).
TEST_F(ImportRowsTest, MeterLinkedToNothingAndALocationOfLocidUnassigned) {
  auto r = Run(Mode::Import, "meters", {meter("N-0", "MultiSpeak", "unassigned", "unassigned")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Q("SELECT COUNT(*) FROM locations WHERE serialnumber = 'N-0'"), "0");
  testing::RunSQL(dbName_, "INSERT INTO locations (portal, locid, locname, account, serialnumber) VALUES "
                           "('demo', 'unassigned', 'Nowhere', 'unassigned', 'unassigned')");
  r = Run(Mode::Import, "meters",
          {meter("N-1", "MultiSpeak", "unassigned", "unassigned"), meter("N-2", "MultiSpeak", "unassigned", "unassigned")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(LocLinks("unassigned"), "unassigned/N-2");
}

TEST_F(ImportRowsTest, MlppMeterImportIsEnrolledOnceAfterCommit) {
  auto r = Run(Mode::Import, "meters",
               {meter("N-PP", "MultiSpeak_MLPP", "K1", "Shop"), meter("N-PP2", "MultiSpeak_MLPP", "unassigned", "unassigned")});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Links("N-PP"), "demo A1/L1");
  EXPECT_EQ(LocLinks("L1"), "A1/N-PP");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM N-PP A1", "SETCREDIT N-PP A1 units=7.5"}));
}

TEST_F(ImportRowsTest, MetersUpdate) {
  // M-MS: new STS data, linked to B1 at L3; M-FREE (claimed by no portal):
  // joins the portal unchanged in its links; M-AT2 as stored (account
  // number, locid): only the fields.
  Record ms = meter("M-MS", "MultiSpeak", "K2", "Empty");
  ms[10] = "12.5";
  Record free = meter("M-FREE", "MultiSpeak", "unassigned", "unassigned");
  free[1] = "D-FREE";
  auto r = Run(Mode::Update, "meters", {ms, free});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(), R"({"records_updated":2})");
  EXPECT_EQ(Q("SELECT CONCAT(id, '|', tariff, '|', sgc, '|', stskeyrev, '|', stspowermax, '|', server) FROM meters "
              "WHERE serialnumber = 'M-MS'"),
            "M-MS|RES|600001|2|12.5|srv1");
  EXPECT_EQ(Links("M-MS"), "demo B1/L3");
  EXPECT_EQ(LocLinks("L3"), "B1/M-MS");
  EXPECT_EQ(Links("M-FREE"), "demo unassigned/unassigned");

  // The same rows once more, by account number and locid: nothing changes.
  ms[14] = "B1";
  ms[15] = "L3";
  r = Run(Mode::Update, "meters", {ms, free});
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(import::ToJSON(*r).dump(), "{}");

  // The contract "unassigned": the customer leaves the meter; two notes.
  ms[14] = "unassigned";
  r = Run(Mode::Update, "meters", {ms});
  ASSERT_TRUE(r) << r.error().msg;
  // Only the account column changes; the meter stays at its location.
  EXPECT_EQ(Links("M-MS"), "demo unassigned/L3");
  EXPECT_EQ(LocLinks("L3"), "unassigned/M-MS");
  // The notes carry the locname cell as the file gave it; a contract
  // "unassigned" adds a note for the customer the meter had.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "update B1/Empty/M-MS alice: Meter M-MS updated",
                         "update unassigned/unassigned/M-FREE alice: Meter M-FREE updated",
                         "update unassigned/unassigned/unassigned alice: Meter M-FREE updated",
                         "update B1/L3/M-MS alice: Meter M-MS updated",
                         "update unassigned/unassigned/M-FREE alice: Meter M-FREE updated",
                         "update unassigned/unassigned/unassigned alice: Meter M-FREE updated",
                         "update unassigned/L3/M-MS alice: Meter M-MS updated",
                         "update B1/unassigned/unassigned alice: Meter M-MS updated"}));
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST_F(ImportRowsTest, MetersUpdateComTypeSwitchSendsItsCommandsOnce) {
  struct Case {
    const char* name;
    Record row;
    std::vector<std::string> commands;
    std::string links;
  };
  const Case cases[] = {
      {"MultiSpeak to MLPP, the customer as it is", meter("M-MS", "MultiSpeak_MLPP", "unassigned", "unassigned"),
       {"ENROLLPPM M-MS unassigned", "SETCREDIT M-MS unassigned"}, "demo unassigned/unassigned"},
      {"MultiSpeak to MLPP with a new customer: enrolled once, for that customer",
       meter("M-MS", "MultiSpeak_MLPP", "K1", "unassigned"),
       {"ENROLLPPM M-MS A1", "SETCREDIT M-MS A1 units=7.5"}, "demo A1/unassigned"},
      {"MLPP to MultiSpeak", meter("M-AT2", "MultiSpeak", "unassigned", "L2"), {"UNENROLLPPM M-AT2 unassigned"},
       "demo unassigned/L2"},
      {"an MLPP meter given a customer", meter("M-AT2", "MultiSpeak_MLPP", "K1", "L2"),
       {"ENROLLPPM M-AT2 A1", "SETCREDIT M-AT2 A1 units=7.5"}, "demo A1/L2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    auto r = Run(Mode::Update, "meters", {c.row});
    ASSERT_TRUE(r) << r.error().msg;
    EXPECT_EQ(import::ToJSON(*r).dump(), R"({"records_updated":1})");
    EXPECT_EQ(Q("SELECT com FROM meters WHERE serialnumber = '" + c.row[0] + "'"), c.row[2]);
    EXPECT_EQ(Links(c.row[0]), c.links);
    EXPECT_EQ(Commands(), c.commands);
  }
}

TEST_F(ImportRowsTest, MetersUpdateRefusals) {
  const std::string pre = "failed to parse update data: ";
  ExpectRefusals(Mode::Update, "meters", {
      {"another portal's meter", {meter("M-OTHER", "MultiSpeak_MLPP", "unassigned", "unassigned")},
       pre + "error on line 2: no meter found with serial number: M-OTHER or ID: "},
      {"a meter nobody has, after a good row",
       {meter("M-MS", "MultiSpeak", "unassigned", "unassigned"), meter("M-NONE", "MultiSpeak", "unassigned", "unassigned")},
       pre + "error on line 3: no meter found with serial number: M-NONE or ID: "},
      {"a com type the catalogue lacks", {meter("M-MS", "Bogus", "unassigned", "unassigned")},
       pre + "error on line 2: Bogus is not a valid com-type"},
      {"a com type spelt in another case", {meter("M-MS", "multispeak_mlpp", "unassigned", "unassigned")},
       pre + "error on line 2: multispeak_mlpp is not a valid com-type"},
      {"an MLPP switch in a file that fails",
       {meter("M-MS", "MultiSpeak_MLPP", "K1", "unassigned"), meter("M-MS2", "MultiSpeak", "KX", "unassigned")},
       pre + "error on line 3: failed to update account: failed to find customer account with matching account ID or "
             "contract: KX"},
  });
  EXPECT_EQ(Commands(), std::vector<std::string>{});
}

TEST(ImportCells, NumbersFromCells) {
  struct IntCase {
    const char* cell;
    int64_t want;
  };
  for (const auto& c : std::vector<IntCase>{{"", 0}, {"42", 42}, {"-7", -7}, {"+7", 7}, {"x", 0}, {"1.5", 0},
                                            {" 1", 0}, {"-", 0}, {"99999999999999999999", INT64_MAX},
                                            {"-99999999999999999999", INT64_MIN}}) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(import::CellInt(c.cell), c.want);
  }
  struct DecCase {
    const char* cell;
    std::optional<double> want;
  };
  for (const auto& c : std::vector<DecCase>{{"", std::nullopt}, {"12.5", 12.5}, {"-0.25", -0.25}, {"+3", 3.0},
                                            {"1e3", 1000.0}, {"abc", std::nullopt}, {"1.5kWh", std::nullopt},
                                            {"inf", std::nullopt}, {"nan", std::nullopt}, {"+-1", std::nullopt}}) {
    SCOPED_TRACE(c.cell);
    EXPECT_EQ(import::CellDecimal(c.cell), c.want);
  }
}

}  // namespace
}  // namespace vorla
