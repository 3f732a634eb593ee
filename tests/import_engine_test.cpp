// The file-import engine against a real MariaDB: header and row checks, one
// transaction per file (a failing row leaves nothing of the file, its key
// numbers included), the key counters, the importer's inserts and updates,
// and the key lists.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "database/database.h"
#include "database/imports.h"
#include "http/envelope.h"
#include "import/engine.h"
#include "import/keys.h"
#include "import/records.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using import::Record;

// The order here is the file layout's order, and the tests address cells by index: 0 is contract,
// 1 name, 6 email, 12 locname, 13 serialnum. customerRow fills its fourteen cells in the same
// order, so a change to one needs the same change to the other.
const std::vector<std::string> kCustomerCols = {"contract", "name",     "phone1", "phone2", "sms1",
                                                "sms2",     "email",    "address1", "address2", "city",
                                                "state",    "postalcode", "locname", "serialnum"};

// Builds a row that passes verifyCustomerRow as it stands, with phone2, sms2 and address2 left
// blank on purpose, since blanks are allowed there. A test that wants a refusal changes one cell,
// or passes FAIL as the contract.
Record customerRow(const std::string& contract, const std::string& name = "Ann Marie Lee") {
  return {contract, name, "555-1", "", "555-2", "", "a@example.com", "1 Main St", "", "Town", "ST", "00001",
          "unassigned", "unassigned"};
}

// A customers parser for the engine: inserts each row, and fails the row
// whose contract is FAIL after its insert ran.
Status insertCustomerRow(import::FileRun& run, Record& row, int line) {
  // The insert comes before the FAIL test, so a failing row has already drawn a key number and
  // written its row inside the transaction. That gives the rollback something to undo.
  auto r = import::InsertCustomer(run.ctx, run.tx, run.portal, row);
  if (!r) return std::unexpected(r.error());
  if (row[0] == "FAIL") return Fail("failed on line " + std::to_string(line), ErrorKind::InvalidInput);
  run.data.Imported += r->first;
  run.data.Key.push_back(import::KeyMap{r->second, row[0]});
  return {};
}

// Ignores the mode and the underlying cell error and keeps just the line number. The tests can
// then check which row the engine refused without depending on the wording of the cell checks.
Error refuseRow(import::Mode, const Error&, int line) {
  return Error("row failed data validation on line " + std::to_string(line), ErrorKind::InvalidInput);
}

// The same row function fills both the import and the update slot, so a file run in update mode
// inserts too and can fail on FAIL. The two closing texts are not part of the messages Run
// returns: the tests compare those messages whole, without them.
constexpr import::TableParser kTestCustomers{import::kCustomers,
                                             import::customerHeader,
                                             import::verifyCustomerRow,
                                             refuseRow,
                                             insertCustomerRow,
                                             insertCustomerRow,
                                             "failed importing new customers into Vorla",
                                             "failed updating customers in Vorla"};

// The suite shares one database, while each test opens its own pool and starts from empty tables
// and zeroed counters. Tests may therefore expect the first customer key to be C000001 whatever
// ran before them.
class ImportEngineTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("import_engine");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // Four tables are emptied here. A test that writes to another table, or removes rows of
    // numbers, has to put things right itself.
    for (const char* t : {"customers", "locations", "meters", "mq"}) Exec(std::string("DELETE FROM ") + t);
    // The counter rows are set back to zero and not deleted, because drawing a key fails when its
    // table has no row in numbers.
    Exec("UPDATE numbers SET num = 0");
    // The portals stay from one test to the next, so the statement updates a row that is already
    // there instead of failing on the duplicate. The second portal serves the tests that check one
    // portal's rows are kept apart from another's.
    Exec("INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD') "
         "ON DUPLICATE KEY UPDATE portalname = VALUES(portalname)");
  }
  void Exec(const std::string& sql) {
    // A failed assertion returns from this helper alone. The test is marked as failed but its next
    // statement still runs.
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  int64_t Count(const std::string& sql) { return testing::Count(*pool_, sql); }
  // Reads the last number given out, not the next one: after keys C000001 to C000003 it is 3, and
  // after a rollback from zero it is 0 again.
  int64_t Counter(const std::string& tbl) {
    return testing::Count(*pool_, "SELECT num FROM numbers WHERE tbl = ?", tbl);
  }
  Result<import::Data> RunFile(import::Mode mode, std::vector<Record> rows) {
    std::vector<Record> file{kCustomerCols};
    for (auto& r : rows) file.push_back(std::move(r));
    return import::Run(ctx_, pool_, mode, "demo", kTestCustomers, "alice", file);
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

// Each file carries a valid row under its bad header. Had a header been let through, the row count
// and the counter checked at the end would no longer be zero.
TEST_F(ImportEngineTest, HeaderRefusalsChangeNothing) {
  auto shifted = kCustomerCols;
  // Names are compared with their case, so Phone1 is not phone1. The message counts columns from
  // one: index 2 is reported as column 3.
  shifted[2] = "Phone1";
  auto extra = kCustomerCols;
  extra.push_back("notes");
  auto bom = kCustomerCols;
  // The engine itself does not strip a byte-order mark, so the mark counts as part of the first
  // name. The literal is in two pieces because a hex escape takes in every hex digit that follows,
  // and the c of contract is one.
  bom[0] = "\xEF\xBB\xBF" "contract";
  struct Case {
    Record header;
    import::Mode mode;
    std::string want;
  };
  // A wrong count is tried from both sides, 15 and 13 against 14. The same bad name is run in both
  // modes because update puts its own prefix before the message and import does not.
  const Case cases[] = {
      {extra, import::Mode::Import, "column count of CSV file (15) does not match expected count (14)"},
      {Record(kCustomerCols.begin(), kCustomerCols.end() - 1), import::Mode::Import,
       "column count of CSV file (13) does not match expected count (14)"},
      {shifted, import::Mode::Import, "column 3 is not phone1 in CSV file"},
      {bom, import::Mode::Import, "column 1 is not contract in CSV file"},
      {shifted, import::Mode::Update, "failed to parse file headers: column 3 is not phone1 in CSV file"},
  };
  for (const auto& c : cases) {
    std::vector<Record> file{c.header, customerRow("K1")};
    auto r = import::Run(ctx_, pool_, c.mode, "demo", kTestCustomers, "alice", file);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.want);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers"), 0);
  EXPECT_EQ(Counter("customers"), 0);
}

TEST_F(ImportEngineTest, AppliesWholeFileWithConsecutiveKeys) {
  // A header without rows is a success, not an error, and its JSON is an empty object: zero counts
  // and an empty key list are left out.
  auto header = RunFile(import::Mode::Import, {});
  ASSERT_TRUE(header) << header.error().msg;
  EXPECT_EQ(import::ToJSON(*header).dump(), "{}");

  auto r = RunFile(import::Mode::Import, {customerRow("K1"), customerRow("K2", "Cher"), customerRow("K3")});
  ASSERT_TRUE(r) << r.error().msg;
  // Compared as text, which pins the order of the members and of the keys as well as their values.
  // The keys follow the order of the rows in the file.
  EXPECT_EQ(import::ToJSON(*r).dump(),
            R"({"records_imported":3,"record_keys":[{"vorla_key":"C000001","external_key":"K1"},)"
            R"({"vorla_key":"C000002","external_key":"K2"},{"vorla_key":"C000003","external_key":"K3"}]})");
  // The name cell is stored in parts: the last word becomes lastname and the words before it
  // firstname, so Ann Marie Lee gives Lee and Ann Marie. The email cell lands in the column
  // email1.
  auto row = pool_->QueryRow(ctx_, "SELECT lastname, firstname, passwd, email1 FROM customers WHERE contract='K1'");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Str(0), "Lee");
  EXPECT_EQ(row->Str(1), "Ann Marie");
  EXPECT_EQ(row->Str(2), "");
  EXPECT_EQ(row->Str(3), "a@example.com");
  EXPECT_EQ(Counter("customers"), 3);
}

TEST_F(ImportEngineTest, FailingRowRollsBackTheFileAndItsKeyNumbers) {
  struct Case {
    const char* name;
    std::vector<Record> rows;
    import::Mode mode;
    std::string want;
  };
  std::vector<Case> cases;
  {
    auto blankName = customerRow("K3", "   ");
    cases.push_back({"row check", {customerRow("K1"), customerRow("K2"), blankName, customerRow("K4")},
                     import::Mode::Import, "row failed data validation on line 4"});
    // Here the last row passes its checks and its insert runs before it fails, so the rollback has
    // to cover the failing row's own statements too.
    cases.push_back({"row after its statements", {customerRow("K1"), customerRow("K2"), customerRow("FAIL")},
                     import::Mode::Import, "failed on line 4"});
    cases.push_back({"update wraps", {customerRow("K1"), customerRow("FAIL")}, import::Mode::Update,
                     "failed to parse update data: failed on line 3"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunFile(c.mode, c.rows);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, c.want);
    EXPECT_EQ(Count("SELECT COUNT(*) FROM customers"), 0);
    // The numbers drawn by the rolled-back rows are given back.
    EXPECT_EQ(Counter("customers"), 0);
  }
  // A later file starts from C000001, so the three failed files left no gap in the numbering.
  auto again = RunFile(import::Mode::Import, {customerRow("K1")});
  ASSERT_TRUE(again) << again.error().msg;
  ASSERT_EQ(again->Key.size(), 1u);
  EXPECT_EQ(again->Key[0].VorlaKey, "C000001");
}

// Two files numbering customers at the same time, into different portals:
// the second waits for the first at the counter, so every key is given out
// once and each file's keys are consecutive.
TEST_F(ImportEngineTest, ConcurrentFilesDrawDistinctConsecutiveKeys) {
  // One key at a time (the test parser), and the customers parser, which
  // numbers a file's keys in one block.
  for (const import::TableParser* parser : {&kTestCustomers, import::ParserFor("customers")}) {
    SCOPED_TRACE(parser == &kTestCustomers ? "one key at a time" : "a block per file");
    // SetUp runs once for the whole test but the body runs once per parser. Without this reset the
    // second pass would find the first pass's rows, and the counter would end at 100 where 50 is
    // expected.
    Exec("DELETE FROM customers");
    Exec("UPDATE numbers SET num = 0");
    constexpr int kRows = 25;
    // Both slots exist before a thread starts and each thread assigns its own one, so the vector
    // never grows while in use and needs no lock. A slot that was not filled would show up below
    // with the error text it starts with.
    std::vector<Result<import::Data>> results(2, Fail("not run"));
    std::vector<std::thread> threads;
    for (int f = 0; f < 2; ++f) {
      // The file number is captured by value because the loop changes it while the threads run.
      // The other variables are captured by reference and outlive the threads, which are joined in
      // the same pass.
      threads.emplace_back([&, f] {
        std::vector<Record> file{kCustomerCols};
        for (int i = 0; i < kRows; ++i) file.push_back(customerRow("F" + std::to_string(f) + "-" + std::to_string(i)));
        results[static_cast<size_t>(f)] =
            import::Run(ctx_, pool_, import::Mode::Import, f == 0 ? "demo" : "other", *parser, "alice", file);
      });
    }
    for (auto& t : threads) t.join();
    std::set<std::string> keys;
    for (const auto& r : results) {
      ASSERT_TRUE(r) << r.error().msg;
      ASSERT_EQ(r->Key.size(), static_cast<size_t>(kRows));
      // Starts at the second key and compares with the one before it. Dropping the leading C and
      // reading the rest as a number turns C000012 into 12, whose predecessor must be 11.
      for (size_t i = 1; i < r->Key.size(); ++i)
        EXPECT_EQ(std::stoi(r->Key[i].VorlaKey.substr(1)), std::stoi(r->Key[i - 1].VorlaKey.substr(1)) + 1);
      for (const auto& k : r->Key) keys.insert(k.VorlaKey);
    }
    // The set drops repeats, so 50 entries from two files of 25 mean no key was given twice. The
    // counter standing at 50 as well means no number was drawn and then lost.
    EXPECT_EQ(keys.size(), static_cast<size_t>(2 * kRows));
    EXPECT_EQ(Counter("customers"), 2 * kRows);
    // Looks at the stored accounts and not at the returned keys, across both portals, so a row
    // saved under another file's number would be noticed.
    EXPECT_EQ(Count("SELECT COUNT(DISTINCT account) FROM customers"), 2 * kRows);
  }
}

TEST_F(ImportEngineTest, EachTableRunsItsOwnParserAfterItsHeader) {
  std::vector<Record> file{kCustomerCols, customerRow("K1")};
  auto r = import::Import(ctx_, pool_, "demo", "customers", "alice", file);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers"), 1);
  // The file that was just accepted for customers is refused for meters by its width alone, 14
  // columns against 16, which shows that the table name selects the layout.
  auto bad = import::Import(ctx_, pool_, "demo", "meters", "alice", file);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "column count of CSV file (14) does not match expected count (16)");
}

TEST(ImportRowChecks, FirstRefusedCellGivesTheMessage) {
  // Both base rows pass their checks unchanged. Each case replaces a single cell, so a refusal can
  // come from that cell alone.
  const Record loc = {"Shop", "1 Main", "", "Town", "ST", "00001", "", "", "", "unassigned", "unassigned"};
  const Record meter = {"M1", "", "STS", "", "", "", "", "", "", "", "", "", "", "units", "unassigned", "unassigned"};
  struct Case {
    Status (*check)(const Record&);
    Record row;
    size_t col;
    std::string value;
    std::string want;  // empty: passes
  };
  // Blank does not mean the same everywhere: a locname of one space passes, while a customer name
  // of three spaces is refused. The link cells may not be empty and say unassigned when there is
  // no link. The wallet value is matched with its case, so Units is refused.
  const Case cases[] = {
      {import::verifyLocationRow, loc, 0, "", "locname field cannot be left blank"},
      {import::verifyLocationRow, loc, 2, "", ""},
      {import::verifyLocationRow, loc, 8, "", ""},
      {import::verifyLocationRow, loc, 9, "", "contract field cannot be left blank"},
      {import::verifyLocationRow, loc, 10, "", "serialnum field cannot be left blank"},
      {import::verifyLocationRow, loc, 0, " ", ""},
      {import::verifyCustomerRow, customerRow("K1"), 1, "   ", "name field cannot be left blank"},
      {import::verifyCustomerRow, customerRow("K1"), 1, "Cher", ""},
      {import::verifyCustomerRow, customerRow("K1"), 6, "", "email field cannot be left blank"},
      {import::verifyCustomerRow, customerRow("K1"), 3, "", ""},
      {import::verifyMeterRow, meter, 13, "Units", "wallet field must be either \"currency\" or \"units\""},
      {import::verifyMeterRow, meter, 13, "", "wallet field must be either \"currency\" or \"units\""},
      {import::verifyMeterRow, meter, 13, "currency", ""},
      {import::verifyMeterRow, meter, 2, "", "comtype field cannot be left blank"},
      {import::verifyMeterRow, meter, 15, "", "locname field cannot be left blank"},
  };
  for (const auto& c : cases) {
    Record row = c.row;
    row[c.col] = c.value;
    auto st = c.check(row);
    SCOPED_TRACE(std::to_string(c.col) + "=" + c.value);
    if (c.want.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      // Asserted, not just expected, because the next line reads the error, which is there only
      // when the check failed.
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.want);
    }
  }
}

// The width a layout allows a text cell is the width of the column the cell
// is written to or looked up in, as the schema has it.
TEST_F(ImportEngineTest, CellWidthsAreTheirColumnsWidths) {
  // The column need not carry the cell's name or belong to the same table: the email cell goes to
  // customers.email1, and the locname cell of a customer is measured against locations.locname,
  // where it is looked up.
  struct Cell {
    std::string_view table, cell, column;  // column: "table.column"
  } cells[] = {
      {import::kCustomers, "contract", "customers.contract"}, {import::kCustomers, "name", "customers.name"},
      {import::kCustomers, "phone1", "customers.phone1"},     {import::kCustomers, "sms2", "customers.sms2"},
      {import::kCustomers, "email", "customers.email1"},      {import::kCustomers, "address2", "customers.address2"},
      {import::kCustomers, "city", "customers.city"},         {import::kCustomers, "postalcode", "customers.postalcode"},
      {import::kCustomers, "locname", "locations.locname"},   {import::kCustomers, "serialnum", "meters.serialnumber"},
      {import::kLocations, "locname", "locations.locname"},   {import::kLocations, "locaddr1", "locations.locaddress1"},
      {import::kLocations, "loccity", "locations.loccity"},   {import::kLocations, "loczip", "locations.loczip"},
      {import::kLocations, "loclong", "locations.loclong"},   {import::kLocations, "contract", "customers.contract"},
      {import::kLocations, "serialnum", "locations.serialnumber"},
      {import::kMeters, "serialnum", "meters.serialnumber"},  {import::kMeters, "deviceid", "meters.id"},
      {import::kMeters, "comtype", "meters.com"},             {import::kMeters, "tariff", "meters.tariff"},
      {import::kMeters, "sgc", "meters.sgc"},                 {import::kMeters, "ti", "meters.ststi"},
      {import::kMeters, "server", "meters.server"},           {import::kMeters, "wallet", "meters.amiwallet"},
      {import::kMeters, "contract", "meters.account"},        {import::kMeters, "locname", "locations.locname"},
  };
  for (const auto& c : cells) {
    SCOPED_TRACE(std::string(c.table) + "." + std::string(c.cell));
    // The cell's position in the layout is used below as the index into cellWidths, so the two
    // lists must keep the same order and length. A name missing from the layout stops the test
    // before that index is formed.
    const auto header = import::ParserFor(c.table)->layout();
    const auto at = std::find(header.begin(), header.end(), c.cell);
    ASSERT_NE(at, header.end());
    const std::string column(c.column);
    const size_t dot = column.find('.');
    // This schema value counts characters, not bytes, so the widths of the layouts are in
    // characters too. For customers.email1 the text is cut at the dot into the table customers and
    // the column email1.
    const int64_t width = Count("SELECT CHARACTER_MAXIMUM_LENGTH FROM information_schema.COLUMNS WHERE TABLE_SCHEMA = "
                                "DATABASE() AND TABLE_NAME = '" + column.substr(0, dot) + "' AND COLUMN_NAME = '" +
                                column.substr(dot + 1) + "'");
    EXPECT_EQ(import::cellWidths(c.table)[static_cast<size_t>(at - header.begin())], width);
  }
}

// The result's text is what the envelope writes of its JSON form.
TEST(ImportResult, TextIsTheEncodedJSONForm) {
  // The samples cover zero counts, an empty key list and text that is awkward to encode: markup
  // characters, quotes, a two-byte UTF-8 letter and the byte FF, which is not valid UTF-8. Both
  // encoders must treat them alike.
  const import::Data cases[] = {
      {},
      {3, 0, {}},
      {0, 2, {{"L1", "Shop <&> \"1\""}, {"L2", "caf\xc3\xa9 \xff"}}},
      {1, 1, {{"C000001", "K1"}}},
  };
  for (const auto& d : cases) {
    auto want = http::EncodeJSON(import::ToJSON(d));
    ASSERT_TRUE(want);
    EXPECT_EQ(import::EncodeJSON(d), *want);
  }
}

// A long key list is handed out in parts of about a reply part, whose bytes
// together are the encoded JSON form.
TEST(ImportResult, LongKeyListIsWrittenInPartsOfTheSameText) {
  import::Data d{5, 0, {}};
  for (int i = 0; i < 6000; ++i) d.Key.push_back(import::KeyMap{"C" + std::to_string(i), "K<" + std::to_string(i) + "> \"x\""});
  auto want = http::EncodeJSON(import::ToJSON(d));
  ASSERT_TRUE(want);
  std::string got;
  size_t parts = 0, largest = 0;
  // The writer gets the text piece by piece and returns true to ask for more. Joining the pieces
  // in the order received must give exactly the text encoded in one go.
  EXPECT_TRUE(import::WriteJSON(d, [&](std::string_view part) {
    ++parts;
    largest = std::max(largest, part.size());
    got += part;
    return true;
  }));
  EXPECT_EQ(got, *want);
  EXPECT_GT(parts, 3u);
  // A part may run past kReplyPart by less than 256 bytes, which is more than one entry with keys
  // this short takes up.
  EXPECT_LT(largest, import::kReplyPart + 256);
  // A writer that refuses stops the text at once.
  parts = 0;
  // The first call counts to 1 and returns true, the second counts to 2 and returns false.
  // WriteJSON must then report false and make no third call.
  EXPECT_FALSE(import::WriteJSON(d, [&](std::string_view) { return ++parts < 2; }));
  EXPECT_EQ(parts, 2u);
}

TEST(ImportKeys, FormatAndNameSplit) {
  // The length covers the digits without the prefix: 42 is padded to six, giving C000042. A longer
  // number is kept whole, so 1234567 gives seven digits, and length 0 means no padding.
  EXPECT_EQ(import::FormatKey("C", 42, 6), "C000042");
  EXPECT_EQ(import::FormatKey("C", 1234567, 6), "C1234567");
  EXPECT_EQ(import::FormatKey("", 42, 0), "42");
  // The last name comes first in the pair. A single word is taken as the last name, and runs of
  // spaces inside or around a name shrink to single separators.
  EXPECT_EQ(import::SplitName("Cher"), (std::pair<std::string, std::string>{"Cher", ""}));
  EXPECT_EQ(import::SplitName("  Ann   Marie  Lee "), (std::pair<std::string, std::string>{"Lee", "Ann Marie"}));
}

TEST_F(ImportEngineTest, KeyNumberingWithoutCounterRowFails) {
  Exec("DELETE FROM numbers WHERE tbl = 'customers'");
  Record row = customerRow("K1");
  auto st = database::WithTx(ctx_, *pool_, [&](database::Tx& tx) -> Status {
    auto r = import::InsertCustomer(ctx_, tx, "demo", row);
    if (!r) return std::unexpected(r.error());
    return {};
  });
  // The counter row goes back before the assertions, because a failed one would end the test here.
  // SetUp updates existing counter rows but does not create them, so later tests would find none.
  Exec("INSERT INTO numbers (tbl, pre, num, len) VALUES ('customers', 'C', 0, 6)");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "failed to insert new customer information: sql: no rows in result set");
}

TEST_F(ImportEngineTest, InsertLocationResolvesAndRewritesItsLinkCells) {
  Exec("INSERT INTO customers (portal, account, contract, name) VALUES ('demo', 'A1', 'K-1', 'Ann'), "
       "('other', 'B1', 'K-2', 'Bob')");
  struct Case {
    std::string contract, serial;
    std::string wantAccount, wantSerial;
  };
  // The stored link is an account number whichever of the two numbers the file gave. A customer of
  // another portal is not an error: the link falls back to unassigned, just as an empty serial
  // number does.
  const Case cases[] = {
      {"K-1", "", "A1", "unassigned"},          // contract number: the account is stored
      {"A1", "unassigned", "A1", "unassigned"},  // account number as it is
      {"K-2", "unassigned", "unassigned", "unassigned"},  // another portal's customer: none
  };
  int n = 0;
  for (const auto& c : cases) {
    Record row = {"Shop " + std::to_string(++n), "1 Main", "", "Town", "ST", "00001", "18.0", "-76.8", "",
                  c.contract, c.serial};
    std::string locid;
    auto st = database::WithTx(ctx_, *pool_, [&](database::Tx& tx) -> Status {
      auto r = import::InsertLocation(ctx_, tx, "demo", row);
      if (!r) return std::unexpected(r.error());
      // The new location's key is copied out because r ends with the lambda, and the query after
      // the commit needs it.
      locid = r->second;
      return {};
    });
    ASSERT_TRUE(st) << st.error().msg;
    // InsertLocation writes the resolved links back into the caller's row, at index 9 for the
    // contract and 10 for the serial number. The query below then shows that the table holds the
    // same values.
    EXPECT_EQ(row[9], c.wantAccount);
    EXPECT_EQ(row[10], c.wantSerial);
    auto got = pool_->QueryRow(ctx_, "SELECT account, serialnumber, meterinstalled, portal FROM locations WHERE locid=?",
                               locid);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->Str(0), c.wantAccount);
    EXPECT_EQ(got->Str(1), c.wantSerial);
    // The blank install date at index 8 is stored as NULL.
    EXPECT_TRUE(got->IsNull(2));
    EXPECT_EQ(got->Str(3), "demo");
  }
  EXPECT_EQ(Counter("locations"), 3);
}

TEST_F(ImportEngineTest, UpdatesMatchOnlyThePortalsRows) {
  Exec("INSERT INTO meters (portal, serialnumber, id, com, created) VALUES ('unassigned', 'M-FREE', 'x', 'STS', NOW()), "
       "('other', 'M-OTHER', 'y', 'STS', NOW()), ('demo', 'M-SAME', 'M-SAME', 'STS', NOW())");
  // The two customers share account and contract number, so the portal is all that tells them
  // apart in the update below.
  Exec("INSERT INTO customers (portal, account, contract, name, phone1) VALUES ('demo', 'A1', 'K1', 'Old', '1'), "
       "('other', 'A1', 'K1', 'Other', '1')");
  auto st = database::WithTx(ctx_, *pool_, [&](database::Tx& tx) -> Status {
    database::Meter free;
    free.Portal = "demo";
    free.SerialNumber = "M-FREE";
    free.AMIWallet = "units";
    auto n = import::UpdateMeterImportTx(tx, free);
    // A meter held by the unassigned portal may be taken over by the importing one, so this counts
    // as one row. The pointer-like test comes first so that a failed result is not read, and
    // EXPECT is used because ASSERT needs a function returning void.
    EXPECT_TRUE(n && *n == 1);
    // The ID was left empty, and the call fills it with the serial number in the caller's struct
    // too. The copy made next therefore carries M-FREE as its ID.
    EXPECT_EQ(free.ID, "M-FREE");
    database::Meter other = free;
    other.SerialNumber = "M-OTHER";
    n = import::UpdateMeterImportTx(tx, other);
    EXPECT_TRUE(n && *n == 0);
    database::Customer c;
    c.Portal = "demo";
    c.Account = "A1";
    c.Contract = "K1";
    c.Name = "Ann  Lee";
    c.Phone1 = "1";
    auto m = import::UpdateCustomerTx(tx, c);
    EXPECT_TRUE(m && *m == 1);
    // The count is of rows changed, not of rows matched, so 0 here does not mean that the customer
    // is missing.
    m = import::UpdateCustomerTx(tx, c);  // the same values again: nothing changed
    EXPECT_TRUE(m && *m == 0);
    return {};
  });
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meters WHERE serialnumber='M-FREE' AND portal='demo' AND id='M-FREE'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meters WHERE serialnumber='M-OTHER' AND portal='other' AND id='y'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE portal='other' AND name='Other'"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM customers WHERE portal='demo' AND lastname='Lee' AND firstname='Ann'"), 1);
}

TEST_F(ImportEngineTest, KeyListsAreThePortalsSortedByBytes) {
  // Byte order is not number order once a key outgrows its padding: L1000000 comes before L999999
  // because 1 sorts before 9, though its number is larger.
  Exec("INSERT INTO locations (portal, locid, locname) VALUES ('demo', 'L999999', 'b'), ('demo', 'L1000000', 'a'), "
       "('demo', 'L000010', 'ten'), ('demo', 'L000009', 'nine'), ('other', 'L000001', 'theirs')");
  // The customer without a contract number is still listed, with an empty external key.
  Exec("INSERT INTO customers (portal, account, contract, name) VALUES ('demo', 'C2', NULL, 'x'), "
       "('demo', 'C1', 'K1', 'y'), ('other', 'C0', 'K0', 'z')");
  auto locs = import::GetKeyMappings(ctx_, *pool_, "demo", "locations");
  ASSERT_TRUE(locs) << locs.error().msg;
  std::vector<std::string> got;
  for (const auto& k : *locs) got.push_back(k.VorlaKey + "=" + k.ExtKey);
  EXPECT_EQ(got, (std::vector<std::string>{"L000009=nine", "L000010=ten", "L1000000=a", "L999999=b"}));
  auto custs = import::GetKeyMappings(ctx_, *pool_, "demo", "customers");
  ASSERT_TRUE(custs) << custs.error().msg;
  got.clear();
  for (const auto& k : *custs) got.push_back(k.VorlaKey + "=" + k.ExtKey);
  EXPECT_EQ(got, (std::vector<std::string>{"C1=K1", "C2="}));
  // An unknown portal gives an empty list and not an error.
  auto none = import::GetKeyMappings(ctx_, *pool_, "nobody", "customers");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

}  // namespace
}  // namespace vorla
