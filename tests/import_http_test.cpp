// The bulk import routes over HTTP: the refusals of the file-import route in
// their order, the body limit, a header-only file, and the key lists.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/users.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

// Ends with a newline so that rows can be appended directly, and the names must match the import
// layout exactly, since the engine compares them one by one.
const std::string kCustomerHeader =
    "contract,name,phone1,phone2,sms1,sms2,email,address1,address2,city,state,postalcode,locname,serialnum\n";
const std::string kLocationHeader =
    "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,serialnum\n";

// The message is pasted in without escaping, so this suits texts that hold no double quotes or
// backslashes.
std::string Envelope(int code, const std::string& msg) {
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + msg + R"("})";
}

// One server and one database serve the whole suite, with no reset between tests. A test that
// imports rows deletes them again, because the key lists are compared in full, and key numbers
// drawn by an import stay drawn.
class ImportHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The import limit is lowered to 4096 bytes so that a small body can exceed it. The test of
    // the limit builds its body against the same number.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("import_http"),
                                        [](config::Config& c) { c.Svc.MaxImportBodyBytes = 4096; });
    srv_->AddDemoTenants();
    testing::AddSecret("nope-pw-123");
    // Alice gets the trinity permission for demo while nope gets none, which is what the 401 cases
    // rest on. The locations and the customer are inserted directly and so draw no numbers: the
    // first location imported through the route is still L000001.
    testing::RunSQL(srv_->dbName(),
                    testing::UsersSQL({{.login = "nope", .level = 2, .name = "Nope", .password = "nope-pw-123"}}) +
                    "INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'alice', 'trinity');"
                    "INSERT INTO locations (portal, locid, locname) VALUES ('demo', 'L999999', 'b'), "
                    "('demo', 'L1000000', 'a'), ('other', 'L000001', 'theirs');"
                    "INSERT INTO customers (portal, account, contract, name) VALUES ('other', 'C1', 'K1', 'x');");
  }
  static void TearDownTestSuite() { srv_.reset(); }

  // The account nope is created by this suite and signs in with the password given here, while the
  // other names go through DoAs.
  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    if (who == "nope") return srv_->DoBasic("nope", "nope-pw-123", method, target, body);
    return srv_->DoAs(who, method, target, body);
  }
  // Sums up the state in one string: customers, locations and the total of the key counters. A row
  // added or a number drawn changes it, but an update in place or a new meter does not.
  static std::string Tables() {
    return testing::One(srv_->db(), "SELECT CONCAT((SELECT COUNT(*) FROM customers), '/', "
                                    "(SELECT COUNT(*) FROM locations), '/', (SELECT SUM(num) FROM numbers))");
  }

  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(ImportHttpTest, FileImportRefusalsInTheirOrder) {
  // A complete, valid row of fourteen cells, so that each refusal comes from the request's method,
  // user, portal, table or mode and not from the file.
  const std::string oneRow = kCustomerHeader + "K9,Ann Lee,1,,2,,a@x.test,,,,,,unassigned,unassigned\n";
  struct Case {
    std::string who, method, target, body;
    int status;
    std::string reply;
  };
  // Where a request has two faults, the reply shows which check comes first: with the mode bogus
  // and the portal nowhere, the portal is reported. Table and mode are matched with their case. An
  // empty body is refused, yet a header without rows is accepted.
  const Case cases[] = {
      {"alice", "GET", "/file-importer/trinity/import?portal=demo&table=customers", "", 405,
       "Method GET is not Allowed\n"},
      {"nope", "POST", "/file-importer/trinity/import?portal=demo&table=customers", oneRow, 401,
       Envelope(101, "user nope not authorized to use this method")},
      {"alice", "POST", "/file-importer/trinity/import?table=customers", oneRow, 400,
       Envelope(201, "invalid portal given")},
      {"alice", "POST", "/file-importer/trinity/bogus?portal=nowhere&table=customers", oneRow, 400,
       Envelope(201, "invalid portal given")},
      // Another tenant's portal is answered as one that does not exist.
      {"alice", "POST", "/file-importer/trinity/import?portal=other&table=customers", oneRow, 400,
       Envelope(201, "invalid portal given")},
      {"alice", "POST", "/file-importer/trinity/import?portal=demo&table=Customers", oneRow, 400,
       Envelope(201, "invalid target table given")},
      {"alice", "POST", "/file-importer/trinity/import?portal=demo&table=customers", "", 400,
       Envelope(201, "no file or empty file given")},
      {"alice", "POST", "/file-importer/trinity/import?portal=demo&table=customers", kCustomerHeader + "K9,Ann\n",
       400, Envelope(201, "failed parsing CSV body, error: record on line 2: wrong number of fields")},
      {"alice", "POST", "/file-importer/trinity/?portal=demo&table=customers", oneRow, 400,
       Envelope(200, "invalid mode given, only 'import' and 'update' are supported")},
      {"alice", "POST", "/file-importer/trinity/Import?portal=demo&table=customers", oneRow, 400,
       Envelope(200, "invalid mode given, only 'import' and 'update' are supported")},
      {"alice", "POST", "/file-importer/trinity/import?portal=demo&table=locations",
       "locname,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,serialnum,x\n",
       400,
       Envelope(300, "Failed importing new records into locations table, error: column count of CSV file (12) does "
                     "not match expected count (11)")},
      {"alice", "POST", "/file-importer/trinity/update?portal=demo&table=locations",
       "LocName,locaddr1,locaddr2,loccity,locstate,loczip,loclat,loclong,meterinstalldate,contract,serialnum\n", 400,
       Envelope(300, "Failed updating records into locations table, error: failed to parse file headers: column 1 "
                     "is not locname in CSV file")},
      // A header alone: nothing to do, committed as such. A further path
      // element after the mode is ignored.
      {"alice", "POST", "/file-importer/trinity/import/anything?portal=demo&table=locations", kLocationHeader, 200,
       R"({"error":0,"data":{}})"},
      {"system", "POST", "/file-importer/trinity/update?portal=demo&table=customers", kCustomerHeader, 200,
       R"({"error":0,"data":{}})"},
  };
  const std::string before = Tables();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = As(c.who, c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  // Compared once after all the cases, the two accepted ones included, since a file without rows
  // adds nothing and draws no number.
  EXPECT_EQ(Tables(), before);
}

TEST_F(ImportHttpTest, FilesOfEachLayoutThroughTheRoute) {
  const std::string meterHeader =
      "serialnum,deviceid,comtype,tariff,sgc,ti,keyrev,keyexp,basedate,sts_version,maxpower,addactiveread,server,"
      "wallet,contract,locname\n";
  struct Case {
    std::string target, body;
    int status;
    std::string reply;
  };
  const std::string route = "/file-importer/trinity/";
  // The cases are steps that build on each other. The location comes first, the customer names it
  // as Yard, and the meter names both. The later files use the keys C000001 and L000001 handed out
  // before, so the order must stay, and an earlier test that drew a number would change the
  // replies. The last reply has no count because a zero count is left out.
  const Case cases[] = {
      {"import?portal=demo&table=locations", kLocationHeader + "Yard,1 Main,,Town,ST,00001,,,2024-01-02,unassigned,unassigned\n",
       200, R"({"error":0,"data":{"records_imported":1,"record_keys":[{"vorla_key":"L000001","external_key":"Yard"}]}})"},
      {"import?portal=demo&table=customers", kCustomerHeader + "KY1,Yan Yu,1,,2,,y@x.test,,,,,,Yard,unassigned\n", 200,
       R"({"error":0,"data":{"records_imported":1,"record_keys":[{"vorla_key":"C000001","external_key":"KY1"}]}})"},
      {"import?portal=demo&table=meters", meterHeader + "MY1,,MultiSpeak,,,,,,,,,3.5,,units,KY1,Yard\n", 200,
       R"({"error":0,"data":{"records_imported":1}})"},
      {"update?portal=demo&table=meters", meterHeader + "MY1,,Bogus,,,,,,,,,,,units,C000001,L000001\n", 400,
       Envelope(300, "Failed updating records into meters table, error: failed to parse update data: error on line 2: "
                     "Bogus is not a valid com-type")},
      {"update?portal=demo&table=customers", kCustomerHeader + "KY1,Yan Yu,1,,2,,y@x.test,,,,,,L000001,MY1\n", 200,
       R"({"error":0,"data":{"record_keys":[{"vorla_key":"C000001","external_key":"KY1"}]}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = As("alice", "POST", route + c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  // The join needs the portal as well as the locid, because the portal other also has a location
  // L000001. The query gathers the links from the meter's side and from the location's side, so
  // that both can be compared at once.
  auto r = srv_->db().QueryRow(Context{}, "SELECT CONCAT(m.account, '/', m.locid, ' ', l.account, '/', l.serialnumber, "
                                          "' ', r.sumforwardactive) FROM meters m JOIN locations l ON l.locid = "
                                          "m.locid AND l.portal = m.portal JOIN meterreads r ON r.serialnumber = m.serialnumber WHERE "
                                          "m.serialnumber = 'MY1'");
  ASSERT_TRUE(r) << r.error().msg;
  // The location was imported with both links unassigned, so its account and serial number here
  // were set by the later files. The reading of 3.5 in the file is stored as 3500, a thousand
  // times the cell's value.
  EXPECT_EQ(r->Str(0), "C000001/L000001 C000001/MY1 3500");
  // The server is shared by the tests of this file: the rows go again.
  testing::RunSQL(srv_->dbName(),
                  "DELETE FROM customers WHERE contract = 'KY1'; DELETE FROM locations WHERE locname = 'Yard';"
                  "DELETE FROM meters WHERE serialnumber = 'MY1'; DELETE FROM meterreads WHERE serialnumber = 'MY1';");
}

// A file saved as "CSV UTF-8" by a spreadsheet begins with a byte-order mark
// and ends its lines with CRLF: its first column is read by its name.
TEST_F(ImportHttpTest, FileBeginningWithAByteOrderMarkIsRead) {
  // The header's own newline is cut off so that the line can end with CRLF. Column names are
  // compared exactly, so a leftover mark on the first name or a carriage return on the last would
  // have the file refused.
  std::string file = "\xEF\xBB\xBF" + kLocationHeader.substr(0, kLocationHeader.size() - 1) +
                     "\r\nBomYard,1 Main,,Town,ST,00001,,,2024-01-02,unassigned,unassigned\r\n";
  auto res = As("alice", "POST", "/file-importer/trinity/import?portal=demo&table=locations", file);
  EXPECT_EQ(res.status, 200) << res.body;
  // The reply is searched, not compared whole, because the key number depends on how many
  // locations were imported before this test.
  EXPECT_NE(res.body.find(R"("records_imported":1,)"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find(R"("external_key":"BomYard")"), std::string::npos) << res.body;
  EXPECT_EQ(testing::Count(srv_->db(), "SELECT COUNT(*) FROM locations WHERE portal = 'demo' AND locname = 'BomYard'"),
            1);
  // A leftover row would turn up in the demo locations that the key list test compares in full.
  testing::RunSQL(srv_->dbName(), "DELETE FROM locations WHERE locname = 'BomYard';");
}

TEST_F(ImportHttpTest, BodyOverTheImportLimitIsRefusedUnread) {
  // Adds valid rows until the body is longer than 4096 bytes. Since the rows themselves are good,
  // a body that was read and processed would change the table counts compared below.
  std::string big = kCustomerHeader;
  while (big.size() <= 4096) big += "K9,Ann Lee,1,,2,,a@x.test,,,,,,unassigned,unassigned\n";
  const std::string before = Tables();
  auto res = As("alice", "POST", "/file-importer/trinity/import?portal=demo&table=customers", big);
  EXPECT_EQ(res.status, 413);
  EXPECT_EQ(Tables(), before);
}

TEST_F(ImportHttpTest, KeyLists) {
  struct Case {
    std::string who, method, target;
    int status;
    std::string reply;
  };
  const std::string badTable =
      Envelope(201, "invalid table name or no table name given, only 'customers' or 'locations' allowed");
  const std::string badPortal = Envelope(201, "either an invalid or no portal name given");
  // A portal without customers answers with null and not with an empty list, which holds here
  // because the earlier tests removed the ones they imported. Keys are sorted as text, so L1000000
  // precedes L999999. Alice is refused the portal other, while system may read it, and meters have
  // no key list.
  const Case cases[] = {
      {"alice", "GET", "/file-importer/trinity/get-keys?portal=demo&table=locations", 200,
       R"({"error":0,"data":[{"vorla_key":"L1000000","external_key":"a"},{"vorla_key":"L999999","external_key":"b"}]})"},
      {"alice", "GET", "/file-importer/trinity/get-keys?portal=demo&table=customers", 200,
       R"({"error":0,"data":null})"},
      {"alice", "POST", "/file-importer/trinity/get-keys?portal=demo&table=customers", 405,
       "Method POST is not Allowed\n"},
      {"nope", "GET", "/file-importer/trinity/get-keys?portal=demo&table=customers", 401,
       Envelope(101, "user nope not authorized to use this method")},
      {"alice", "GET", "/file-importer/trinity/get-keys?table=customers", 400, badPortal},
      {"alice", "GET", "/file-importer/trinity/get-keys?portal=other&table=customers", 400, badPortal},
      {"alice", "GET", "/file-importer/trinity/get-keys?portal=demo&table=Locations", 400, badTable},
      {"alice", "GET", "/file-importer/trinity/get-keys?portal=demo&table=meters", 400, badTable},
      {"system", "GET", "/file-importer/trinity/get-keys?portal=other&table=customers", 200,
       R"({"error":0,"data":[{"vorla_key":"C1","external_key":"K1"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.method + " " + c.target);
    auto res = As(c.who, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
}

}  // namespace
}  // namespace vorla
