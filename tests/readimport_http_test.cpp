// The read import and query routes over HTTP against a real MariaDB: what a
// caller is answered, what the import task then stores and which meter states
// it sets, and that no tenant imports or reads another tenant's meter.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks.h"
#include "database/database.h"
#include "database/meterreads.h"
#include "http/envelope.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::TestServer;

const std::string kHeader =
    "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,sumforwardreactive,"
    "sumreversereactive,meterstate\n";

// One server and database serve the whole suite, while SetUp puts the tables back before each
// test. Tests go through Import or As for the HTTP side and read the result straight from the
// database.
class ReadImportHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("readimport_http"));
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() {
    // Import tasks run in the background and may still be using the server's database, so they
    // have to end before the server is destroyed.
    EXPECT_TRUE(tasks::WaitIdle(30s));
    srv_.reset();
  }
  // Leaves three meters and no reads or life rows, so a test can count whole tables. M-D1 and M-D2
  // belong to portal demo and start in different states; M-O1 belongs to portal other.
  void SetUp() override {
    testing::RunSQL(srv_->dbName(), R"SQL(
      DELETE FROM meterreads; DELETE FROM life; DELETE FROM meters;
      INSERT INTO meters (portal, account, locid, serialnumber, meterstate) VALUES
        ('demo', 'A1', 'L1', 'M-D1', 'DISCONNECTED'), ('demo', 'A2', 'L2', 'M-D2', 'CONNECTING'),
        ('other', 'B1', 'L9', 'M-O1', 'DISCONNECTED');
    )SQL");
  }

  // The cases use system, alice, who is limited to portal demo, root, who may use any portal, and
  // nobody, whose credentials are refused.
  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  // Posts a file and waits until its import task has ended.
  static HttpResponse Import(const std::string& who, const std::string& query, const std::string& body) {
    // The reply is formed before the task has stored anything. Waiting here is what allows a test
    // to look at the tables right after the call.
    auto r = As(who, "POST", "/meters/reads/insert?" + query, body);
    EXPECT_TRUE(tasks::WaitIdle(30s)) << "the import did not end";
    return r;
  }
  static int64_t Count(const std::string& sql) { return testing::Count(srv_->db(), sql); }
  static std::string State(const std::string& serial) {
    return testing::One(srv_->db(), "SELECT meterstate FROM meters WHERE serialnumber = ?", serial);
  }
  // Returns the stored registers in time order. A failed query gives an empty list, the same as a
  // meter without reads.
  static std::vector<double> Registers(const std::string& serial) {
    auto rows = srv_->db().Query(
        Context{}, "SELECT sumforwardactive FROM meterreads WHERE serialnumber = ? ORDER BY billingtimestamp", serial);
    std::vector<double> out;
    if (rows)
      for (const auto& row : *rows) out.push_back(row.Float(0));
    return out;
  }

  // Static because the suite set-up that fills it is static, and inline so that the class needs no
  // separate definition.
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(ReadImportHttpTest, ImportRefusals) {
  const std::string badPortal = R"({"error":201,"error_message":"invalid portal given"})";
  const std::string noSource = R"({"error":201,"error_message":"missing source of meter reads"})";
  const std::string badFormat =
      R"({"error":201,"error_message":"no format or invalid format given. Valid formats include: CSV and JSON"})";
  // The reply names the format in capitals, however the query spelled it: format=Csv is accepted
  // and reported as CSV.
  auto parseFail = [](const std::string& f) {
    return R"({"error":300,"error_message":"failed parsing )" + f +
           R"( meter reads file, possible incorrectly formatted JSON or CSV"})";
  };
  const std::string row = "a,M-D1,,2024-03-01T10:00:00+00:00,1,1,0,0,0,\n";
  struct Case {
    std::string who, query, body;
    int status;
    std::string reply;
  };
  // A bad portal is reported even when the source is missing and the format is wrong. Without a
  // portal parameter the request goes on to the other checks. For JSON the body has to be an
  // array, so a single object is refused.
  const std::vector<Case> cases = {
      {"system", "portal=nope&source=s&format=csv", kHeader + row, 400, badPortal},
      {"alice", "portal=other&source=s&format=csv", kHeader + row, 400, badPortal},  // not her portal
      {"system", "portal=nope&format=xml", kHeader + row, 400, badPortal},           // the portal goes first
      {"system", "format=csv", kHeader + row, 400, noSource},
      {"system", "source=&format=csv", kHeader + row, 400, noSource},
      {"system", "source=s&format=xml", kHeader + row, 400, badFormat},
      {"system", "source=s", kHeader + row, 400, badFormat},
      {"system", "source=s&format=csv", "", 400, parseFail("CSV")},
      {"system", "source=s&format=csv", "serialnumber\n" + row, 400, parseFail("CSV")},
      {"system", "source=s&format=Csv", kHeader + "a,M-D1,,x,1,1,abc,0,0,\n", 400, parseFail("CSV")},
      {"system", "source=s&format=json", R"({"serialnumber":"M-D1"})", 400, parseFail("JSON")},
      {"nobody", "source=s&format=csv", kHeader + row, 401, R"({"error":100,"error_message":"Invalid credentials"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    auto r = Import(c.who, c.query, c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
  }
  auto get = As("system", "GET", "/meters/reads/insert?source=s&format=csv");
  EXPECT_EQ(get.status, 405);
  // Counted once after the loop: no refused request may have left a read or a life row behind.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM life"), 0);
}

// A cell longer than the column it goes to is refused with its line (a JSON
// value with its element) and column before the 202: nothing is stored, and
// no reply or log line carries the long cell but the raw body's (which is cut
// at the size every body is).
TEST_F(ReadImportHttpTest, CellsBeyondTheirColumnAreRefusedByLineAndColumn) {
  const std::string longCell(60000, 'p');  // within the suite's body limit
  const std::string row = "a,M-D1,,2024-03-01T10:00:00+00:00,1,1,0,0,0,\n";
  std::string accented;  // 255 characters of two bytes
  // The two bytes are one accented letter in UTF-8, so this makes 510 bytes but 255 characters.
  // The case is taken because the limit counts characters, and the same name with one letter more
  // is refused.
  for (int i = 0; i < 255; ++i) accented += "\xc3\xa9";
  // Unlike the general parse failure, this reply says where the cell is and which limit it broke.
  auto refused = [](const std::string& format, const std::string& why) {
    return R"({"error":300,"error_message":"failed parsing )" + format + " meter reads file, " + why + R"("})";
  };
  struct Case {
    std::string name, format, body;
    std::string reply;  // empty: taken
  };
  const std::vector<Case> cases = {
      {"a serial number of 65 characters on line 3", "csv",
       kHeader + row + "a," + std::string(65, 'S') + ",,2024-03-01T11:00:00+00:00,1,2,0,0,0,\n",
       refused("CSV", "error on line 3: serialnumber is longer than 64 characters")},
      {"a meter state of 60 KB", "csv", kHeader + "a,M-D1,,2024-03-01T10:00:00+00:00,1,1,0,0,0," + longCell + "\n",
       refused("CSV", "error on line 2: meterstate is longer than 32 characters")},
      {"a register of 60 KB of digits", "csv",
       kHeader + row + "a,M-D1,,2024-03-01T11:00:00+00:00,1,1" + std::string(60000, '0') + ",0,0,0,\n",
       refused("CSV", "error on line 3: sumforwardactive is longer than 64 characters")},
      {"a meter name of 256 characters", "csv",
       kHeader + accented + "\xc3\xa9,M-D1,,2024-03-01T10:00:00+00:00,1,1,0,0,0,\n",
       refused("CSV", "error on line 2: metername is longer than 255 characters")},
      {"a meter name of 255 characters of two bytes", "csv",
       kHeader + accented + ",M-D1,,2024-03-01T10:00:00+00:00,1,1,0,0,0,\n", ""},
      {"a serial number of 60 KB in the second element", "json",
       R"([{"serialnumber":"M-D1","datetime":"2024-03-01T10:00:00Z","sumforwardactive":1},{"serialnumber":")" +
           longCell + R"(","datetime":"2024-03-01T11:00:00Z","sumforwardactive":2}])",
       refused("JSON", "error on element 2: serialnumber is longer than 64 characters")},
      {"a time of 60 KB, its key in another case", "json",
       R"([{"serialnumber":"M-D1","DateTime":")" + longCell + R"(","sumforwardactive":1}])",
       refused("JSON", "error on element 1: datetime is longer than 64 characters")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only reads are cleared between cases, so the count of 1 or 0 belongs to the case at hand.
    testing::RunSQL(srv_->dbName(), "DELETE FROM meterreads;");
    auto r = Import("system", "portal=demo&source=s&format=" + c.format, c.body);
    if (c.reply.empty()) {
      EXPECT_EQ(r.status, 202) << r.body;
      EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 1);
      continue;
    }
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
    // In the two cases with a valid row before the long cell, that row must not be stored either:
    // a file is taken whole or not at all.
    EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 0);
  }
  const std::string log = testing::TestLogText();
  // Visits each log line with a run of 1000 p's. It searches for a shorter run than the 60000 sent
  // because logged bodies are cut. After a hit the search goes on from the end of that line, so a
  // line is checked once.
  for (size_t at = log.find(std::string(1000, 'p')); at != std::string::npos;
       at = log.find(std::string(1000, 'p'), log.find('\n', at))) {
    // On the first line rfind finds no line break and returns npos, and adding 1 wraps that to 0,
    // the start of the text.
    const size_t start = log.rfind('\n', at) + 1;
    // The text before the run has to mark the line as the raw body; a long cell in another kind of
    // line fails here.
    EXPECT_NE(log.substr(start, at - start).find("raw meter read data"), std::string::npos)
        << log.substr(start, 300);
  }
}

TEST_F(ReadImportHttpTest, ImportStoresReadsThenMeterStates) {
  // yes is no true word: the registers are kWh.
  const std::string csv = kHeader +
                          "a,M-D1,,2024-03-01T10:00:00+00:00,1,12.5,0,0,0,\n"
                          "a,M-D1,,2024-03-02T10:00:00+00:00,1,13.5,0,0,0,\n"
                          "a,M-D1,,2024-03-03T10:00:00+00:00,1,14.5,0,0,0,Connected\n"
                          "a,M-D2,,2024-03-03T10:00:00+00:00,1,0,0,0,0,connected\n"
                          "a,M-D1,,2024-03-03T11:00:00+00:00,1,15,0,0,0,on\n";
  auto r = Import("system", "portal=demo&source=bulk&format=csv&watts=yes", csv);
  EXPECT_EQ(r.status, 202) << r.error;
  EXPECT_EQ(r.body, R"({"error":0,"data":{"parsed_reads":5}})");
  // Registers in kWh are stored in Wh: 12.5 becomes 12500 and 15 becomes 15000.
  EXPECT_EQ(Registers("M-D1"), (std::vector<double>{12500, 13500, 14500, 15000}));
  EXPECT_EQ(Registers("M-D2"), std::vector<double>{});  // no register: counted, not stored
  // The steps from 12500 to 13500 and from 13500 to 14500 are 1000 each. The first read has none
  // before it and the last step is 500, so two rows match.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE usagediff = 1000 AND source = 'bulk' AND account = 'A1'"), 2);
  EXPECT_EQ(State("M-D1"), "CONNECTED");
  // M-D2 stays CONNECTING although its row says connected.
  EXPECT_EQ(State("M-D2"), "CONNECTING");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM life WHERE serialnumber = 'M-D1' AND description = "
                  "'Updating meter state for M-D1 from DISCONNECTED to CONNECTED to match read'"),
            1);
  // One life row in total, so neither the state "on" nor the row of M-D2 added an entry.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM life"), 1);

  // JSON with watts: the register stays Wh and the store rounds it.
  r = Import("alice", "source=bulk&format=JSON&watts=True",
             R"([{"serialnumber":"M-D1","datetime":"2024-03-04T10:00:00Z","sumforwardactive":15012.5,"portal":"other"}])");
  EXPECT_EQ(r.status, 202) << r.error;
  EXPECT_EQ(r.body, R"({"error":0,"data":{"parsed_reads":1}})");
  // 15012.5 was already in Wh, so it is not multiplied, just rounded up to 15013.
  EXPECT_EQ(Registers("M-D1"), (std::vector<double>{12500, 13500, 14500, 15000, 15013}));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads WHERE portal = 'demo'"), 5);  // the meter's portal

  // A file of only the header.
  r = Import("system", "source=bulk&format=csv", kHeader);
  EXPECT_EQ(r.body, R"({"error":0,"data":{"parsed_reads":0}})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 5);
}

// The reads of a file are stored together or not at all, while meter states are handled apart from
// them. One unknown serial number therefore costs M-D1 its read but not its new state.
TEST_F(ReadImportHttpTest, UnknownMeterDropsTheBatchButNotItsStates) {
  const std::string csv = kHeader +
                          "a,M-D1,,2024-03-01T10:00:00+00:00,1,12.5,0,0,0,connected\n"
                          "a,NOPE,,2024-03-01T10:00:00+00:00,1,1,0,0,0,\n";
  auto r = Import("system", "source=bulk&format=csv", csv);
  EXPECT_EQ(r.status, 202);
  // The count is of parsed rows, so it includes the unknown meter and says nothing about what was
  // stored.
  EXPECT_EQ(r.body, R"({"error":0,"data":{"parsed_reads":2}})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 0);
  EXPECT_EQ(State("M-D1"), "CONNECTED");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM life"), 1);
}

TEST_F(ReadImportHttpTest, NoImportIntoAnotherTenantsMeter) {
  // Alice's file names a meter of portal "other": it is handled like a
  // missing one, so neither its read nor its state is taken.
  const std::string csv = kHeader + "a,M-O1,,2024-03-01T10:00:00+00:00,1,12.5,0,0,0,connected\n";
  auto r = Import("alice", "portal=demo&source=bulk&format=csv", csv);
  // The reply is the same 202 as for a valid file; that the meter was passed over shows in the
  // tables alone.
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM meterreads"), 0);
  EXPECT_EQ(State("M-O1"), "DISCONNECTED");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM life"), 0);

  // A user of portal "*" may.
  r = Import("root", "source=bulk&format=csv", csv);
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(Registers("M-O1"), std::vector<double>{12500});
  EXPECT_EQ(State("M-O1"), "CONNECTED");
}

TEST_F(ReadImportHttpTest, Query) {
  // The times sit on the edges of the range used below: midnight of 1 March, midnight of 15 March
  // and one second after it.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp,
                            sumforwardactive, usagediff) VALUES
      ('demo', 'A1', 'L1', 'M-D1', 'M-D1', 's', '2024-02-28 12:00:00', 100, 0),
      ('demo', 'A1', 'L1', 'M-D1', 'M-D1', 's', '2024-03-01 00:00:00', 200, 100),
      ('demo', 'A1', 'L1', 'M-D1', 'M-D1', 's', '2024-03-10 08:00:00', 300, 100),
      ('demo', 'A1', 'L1', 'M-D1', 'M-D1', 's', '2024-03-15 00:00:00', 400, 100),
      ('demo', 'A1', 'L1', 'M-D1', 'M-D1', 's', '2024-03-15 00:00:01', 500, 100),
      ('other', 'B1', 'L9', 'M-O1', 'M-O1', 's', '2024-03-01 00:00:00', 700, 0);
  )SQL");
  database::Meter meter;
  meter.Portal = "demo";
  meter.SerialNumber = "M-D1";
  auto all = database::GetAllMeterReads(srv_->db(), meter);
  ASSERT_TRUE(all);
  // The expected body is built from the database call and the shared encoder, so the route has to
  // return exactly those reads in that order.
  const std::string allBody = http::EncodeResponse(http::Response{0, "", database::ToJSON(*all, srv_->db().Zone())});
  // A query that finds no reads answers with null, not with an empty array.
  const std::string null = R"({"error":0,"data":null})";

  struct Case {
    std::string who, query;
    int status;
    std::vector<double> registers;  // of the reply's reads
    std::string body = "";          // exact reply, when given
  };
  // Both ends of the range are included, and a date means its midnight: up to 2024-03-15 the read
  // of 400 is in and 500, one second later, is out. An unreadable from drops the whole range, even
  // with a good to, and an unreadable to drops only itself. A from after the to finds nothing.
  const std::vector<Case> cases = {
      {"system", "serialnumber=M-D1", 200, {100, 200, 300, 400, 500}, allBody},
      {"system", "serialnumber=M-D1&from=2024-03-01&to=2024-03-15", 200, {200, 300, 400}},
      {"system", "serialnumber=M-D1&from=2024-03-01", 200, {200, 300, 400, 500}},
      {"system", "serialnumber=M-D1&from=March&to=2024-03-15", 200, {100, 200, 300, 400, 500}},
      {"system", "serialnumber=M-D1&from=2024-03-01&to=15.03.2024", 200, {200, 300, 400, 500}},
      {"system", "serialnumber=M-D1&from=2024-03-10&to=2024-03-01", 200, {}, null},
      {"system", "portal=other&serialnumber=M-D1&deviceid=x", 200, {100, 200, 300, 400, 500}},  // the meter's portal
      {"alice", "serialnumber=M-D1", 200, {100, 200, 300, 400, 500}},
      {"system", "serialnumber=NOPE", 200, {}, null},
      {"alice", "serialnumber=M-O1", 200, {}, null},  // another tenant's meter shows no reads
      {"alice", "portal=demo&serialnumber=M-O1", 200, {}, null},
      {"root", "serialnumber=M-O1", 200, {700}},
      {"alice", "portal=other&serialnumber=M-O1", 400, {}, R"({"error":201,"error_message":"invalid portal given"})"},
      {"system", "portal=nope&serialnumber=M-D1", 400, {}, R"({"error":201,"error_message":"invalid portal given"})"},
      {"system", "portal=demo", 400, {},
       R"({"error":201,"error_message":"no meter serialnumber given to fetch reads for"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    auto r = As(c.who, "GET", "/meters/reads/get?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.error;
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    // Refusals and null replies have no list to walk, so their exact body above is the whole
    // check.
    if (c.status != 200 || c.registers.empty()) continue;
    auto data = nlohmann::json::parse(r.body)["data"];
    std::vector<double> got;
    for (const auto& read : data) got.push_back(read["sumforwardactive"].get<double>());
    EXPECT_EQ(got, c.registers);
  }

  // Reads that cannot be listed.
  testing::RunSQL(srv_->dbName(), "RENAME TABLE meterreads TO meterreads_away;");
  auto failed = As("system", "GET", "/meters/reads/get?serialnumber=M-D1");
  testing::RunSQL(srv_->dbName(), "RENAME TABLE meterreads_away TO meterreads;");
  EXPECT_EQ(failed.status, 400);
  EXPECT_EQ(failed.body, R"({"error":300,"error_message":"failed fetching meter reads"})");
}

}  // namespace
}  // namespace vorla
