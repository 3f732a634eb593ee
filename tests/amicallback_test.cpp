// The head-end connectors' call-back over HTTP against a real MariaDB: which
// call-backs are refused (and then change nothing), and what an accepted one
// does to meter states, reads, life notes and the request queue.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/bodyfield.h"
#include "clog/clog.h"
#include "common/jsonparse.h"
#include "database/database.h"
#include "http/envelope.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

constexpr const char* kPath = "/meters/ami-control/callback";

// What the call-back can change, as comparable text.
struct Snapshot {
  std::vector<std::string> states;  // serial=state
  std::vector<std::string> mq;      // id:status:result
  std::vector<std::string> notes;   // event|portal|account|locid|serial|login|description
  std::vector<std::string> reads;   // portal|account|locid|serial|source|datetime|register|multiplier|usagediff|status
  bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
  testing::PrintLists(os, {{"states", s.states}, {"mq", s.mq}, {"notes", s.notes}, {"reads", s.reads}});
}

class AmiCallbackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The JSON lines at info level, which the tests parse.
    testing::StartTestLog(false);
    logPath_ = testing::TestLogPath();
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("amicallback"));
    testing::RunSQL(srv_->dbName(), R"SQL(
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');
      DELIMITER //
      CREATE TRIGGER meters_refuse_bad BEFORE UPDATE ON meters FOR EACH ROW
      BEGIN
        IF NEW.serialnumber = 'BAD' THEN
          SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test trigger';
        END IF;
      END//
      DELIMITER ;
    )SQL");
  }
  static void TearDownTestSuite() {
    srv_.reset();
  }

  void SetUp() override {
    for (const char* sql : {"DELETE FROM meters", "DELETE FROM mq", "DELETE FROM life", "DELETE FROM meterreads",
                            "INSERT INTO meters (portal, account, locid, serialnumber, factor, meterstate) VALUES "
                            "('demo', 'A1', 'L1', 'M1', 2.5, 'CONNECTING'), "
                            "('demo', 'A2', 'L2', 'M2', 1, 'DISCONNECTING'), "
                            "('demo', 'A3', 'L3', 'M3', 1, 'DISCONNECTED'), "
                            "('demo', 'A4', 'L4', 'BAD', 1, 'CONNECTING')"}) {
      Exec(sql);
    }
  }

  static void Exec(const std::string& sql) {
    Context ctx;
    auto r = srv_->db().Exec(ctx, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }

  // Open queue rows of request uuid for the serial numbers.
  static void Queue(const std::string& uuid, const std::string& command, const std::vector<std::string>& serials) {
    Context ctx;
    for (const auto& s : serials) {
      auto r = srv_->db().Exec(ctx,
                               "INSERT INTO mq (portal, id, command, requestdatetime, login, reqid) "
                               "VALUES ('demo', ?, ?, NOW(), 'system', ?)",
                               s, command, uuid);
      ASSERT_TRUE(r) << r.error().msg;
    }
  }

  static Snapshot Take() {
    Snapshot s;
    auto q = [](const char* sql) { return testing::Column(srv_->db(), sql); };
    s.states = q("SELECT CONCAT(serialnumber, '=', meterstate) FROM meters ORDER BY serialnumber");
    s.mq = q("SELECT CONCAT(id, ':', status, ':', COALESCE(result, ''), "
             "IF(status = 'DONE' AND completedatetime IS NULL, ':no completion time', '')) FROM mq ORDER BY uniq");
    s.notes = q("SELECT CONCAT_WS('|', lifeevent, portal, account, locid, serialnumber, login, description) "
                "FROM life ORDER BY uniq");
    s.reads = q("SELECT CONCAT_WS('|', portal, account, locid, serialnumber, source, "
                "DATE_FORMAT(billingtimestamp, '%Y-%m-%d %H:%i:%s'), sumforwardactive, multiplier, usagediff, "
                "status) FROM meterreads ORDER BY uniq");
    return s;
  }

  static HttpResponse Post(const std::string& query, const std::string& body) {
    return srv_->Do("POST", std::string(kPath) + query, body);
  }

  // The log lines (as JSON objects) whose message is msg.
  static std::vector<nlohmann::json> LogLines(const std::string& msg) {
    clog::Flush();
    std::vector<nlohmann::json> out;
    std::ifstream in(logPath_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.is_object() && j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }

  static inline std::string logPath_;
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(AmiCallbackTest, QueryParameters) {
  struct Case {
    std::string method, query;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"POST", "?portal=nope&source=hes", 400, R"({"error":200,"error_message":"invalid portal \"nope\""})"},
      {"POST", "?portal=nope", 400, R"({"error":200,"error_message":"invalid portal \"nope\""})"},
      {"POST", "?portal=demo", 400, R"({"error":200,"error_message":"source parameter field is required"})"},
      {"POST", "?source=", 400, R"({"error":200,"error_message":"source parameter field is required"})"},
      {"POST", "?portal=demo&source=hes", 200, ""},
      {"POST", "?source=hes", 200, ""},
      {"GET", "?source=hes", 405, "Method GET is not allowed for this endpoint"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.query);
    // A call-back that would change something if it got through.
    SetUp();
    Queue("U1", "CONNECT", {"M1"});
    const Snapshot before = Take();
    auto res = srv_->Do(c.method, kPath + c.query,
                        R"({"uuid":"U1","command":"CONNECT","result":"success","data":[{"serial_number":"M1"}]})");
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.body.substr(0, c.body.size()), c.body);
    if (c.status == 200) {
      EXPECT_TRUE(res.body.empty()) << res.body;
      EXPECT_NE(Take(), before);
    } else {
      EXPECT_EQ(Take(), before);
    }
  }
}

TEST_F(AmiCallbackTest, RefusedCallbacksChangeNothing) {
  const std::string ok = R"("uuid":"U1","command":"CONNECT","result":"success")";
  struct Case {
    const char* name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"empty body", ""},
      {"not JSON", "{"},
      {"trailing garbage", "{" + ok + R"(,"data":[{"serial_number":"M1"}]} x)"},
      {"JSON array", "[]"},
      {"reading given as text", "{" + ok + R"(,"data":[{"serial_number":"M1","reading":"12"}]})"},
      {"time that is not RFC 3339",
       "{" + ok + R"(,"data":[{"serial_number":"M1","read_timestamp":"2024-03-15 08:00:00"}]})"},
      {"error code with a fraction", "{" + ok + R"(,"error_code":1.5,"data":[{"serial_number":"M1"}]})"},
      {"unknown request", R"({"uuid":"U9","command":"CONNECT","result":"success","data":[{"serial_number":"M1"}]})"},
      {"one of three meters without an open row",
       "{" + ok + R"(,"data":[{"serial_number":"M1"},{"serial_number":"M3"},{"serial_number":"M2"}]})"},
      {"a wildcard serial number matches no row", "{" + ok + R"(,"data":[{"serial_number":"%"}]})"},
      {"an underscore matches no other character", "{" + ok + R"(,"data":[{"serial_number":"M_"}]})"},
      {"result in other letter case",
       R"({"uuid":"U1","command":"CONNECT","result":"Success","data":[{"serial_number":"M1"}]})"},
      {"unknown command", R"({"uuid":"U1","command":"REBOOT","result":"success","data":[{"serial_number":"M1"}]})"},
      {"no result", R"({"uuid":"U1","command":"CONNECT","data":[{"serial_number":"M1"}]})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Queue("U1", "CONNECT", {"M1", "M2"});
    const Snapshot before = Take();
    auto res = Post("?source=hes", c.body);
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(Take(), before);
  }
}

TEST_F(AmiCallbackTest, AcceptedCallbacks) {
  const std::string ts = R"("read_timestamp":"2024-03-15T08:30:00-05:00")";
  struct Case {
    const char* name;
    std::string command;                // of the queue rows
    std::vector<std::string> queued;    // serial numbers with an open row
    std::string body;
    Snapshot want;
  };
  const std::vector<std::string> idle = {"BAD=CONNECTING", "M1=CONNECTING", "M2=DISCONNECTING", "M3=DISCONNECTED"};
  auto states = [&](std::vector<std::pair<std::string, std::string>> changes) {
    auto out = idle;
    for (auto& s : out)
      for (const auto& [serial, state] : changes)
        if (s.rfind(serial + "=", 0) == 0) s = serial + "=" + state;
    return out;
  };
  const std::vector<Case> cases = {
      {"connect succeeded, with a reading",
       "CONNECT",
       {"M1"},
       R"({"uuid":"U1","command":"CONNECT","result":"success","error_code":7,"error_msg":"ignored",)"
       R"("data":[{"serial_number":"M1","reading":5000.4,)" + ts + R"(,"meter_state":"x"}]})",
       {states({{"M1", "CONNECTED"}}),
        {"M1:DONE:SUCCESS"},
        {"connected|demo|A1|L1|M1|system|Connected meter M1"},
        {"demo|A1|L1|M1|hes|2024-03-15 13:30:00|5000|2.5|0|"}}},
      {"no meters: nothing to apply, the rows stay open for the time-out",
       "CONNECT",
       {"M1", "M3"},
       R"({"uuid":"U1","command":"CONNECT","result":"success","data":[]})",
       {idle, {"M1:INPROGRESS:", "M3:INPROGRESS:"}, {}, {}}},
      {"no reading stored without both a register and a time",
       "CONNECT",
       {"M1", "M3"},
       R"({"uuid":"U1","command":"CONNECT","result":"success","data":[{"serial_number":"M1","reading":0,)" + ts +
           R"(},{"serial_number":"M3","reading":100}]})",
       {states({{"M1", "CONNECTED"}, {"M3", "CONNECTED"}}),
        {"M1:DONE:SUCCESS", "M3:DONE:SUCCESS"},
        {"connected|demo|A1|L1|M1|system|Connected meter M1", "connected|demo|A3|L3|M3|system|Connected meter M3"},
        {}}},
      {"connect succeeded for a meter the registry lacks: only the queue row",
       "CONNECT",
       {"X9"},
       R"({"uuid":"U1","command":"CONNECT","result":"success","data":[{"serial_number":"X9"}]})",
       {idle, {"X9:DONE:SUCCESS"}, {}, {}}},
      {"disconnect succeeded for a meter the registry lacks: a note under unassigned",
       "DISCONNECT",
       {"X9"},
       R"({"uuid":"U1","command":"DISCONNECT","result":"success","data":[{"serial_number":"X9"}]})",
       {idle,
        {"X9:DONE:SUCCESS"},
        {"disconnected|unassigned|unassigned|unassigned|X9|system|Disconnected meter X9"},
        {}}},
      {"disconnect succeeded, with a reading",
       "DISCONNECT",
       {"M2"},
       R"({"uuid":"U1","command":"DISCONNECT","result":"success","data":[{"serial_number":"M2","reading":12.5,)" +
           ts + R"(}]})",
       {states({{"M2", "DISCONNECTED"}}),
        {"M2:DONE:SUCCESS"},
        {"disconnected|demo|A2|L2|M2|system|Disconnected meter M2"},
        {"demo|A2|L2|M2|hes|2024-03-15 13:30:00|13|1|0|"}}},
      {"getstate writes the reported word, an absent one as empty",
       "GETSTATE",
       {"M1", "M2"},
       R"({"uuid":"U1","command":"GETSTATE","result":"success","data":[{"serial_number":"M1","meter_state":"Armed"},)"
       R"({"serial_number":"M2"}]})",
       {states({{"M1", "Armed"}, {"M2", ""}}), {"M1:DONE:SUCCESS", "M2:DONE:SUCCESS"}, {}, {}}},
      {"read with a differing state moves the state and notes it",
       "READ",
       {"M3", "M1"},
       R"({"uuid":"U1","command":"READ","result":"success","data":[{"serial_number":"M3","reading":700,)" + ts +
           R"(,"meter_state":"CONNECTED"},{"serial_number":"M1","meter_state":"CONNECTING"}]})",
       {states({{"M3", "CONNECTED"}}),
        {"M3:DONE:SUCCESS", "M1:DONE:SUCCESS"},
        {"update|demo|A3|L3|M3|system|Updating meter state for M3 from DISCONNECTED to CONNECTED to match read"},
        {"demo|A3|L3|M3|hes|2024-03-15 13:30:00|700|1|0|"}}},
      {"credit commands only complete the queue rows",
       "SETCREDIT",
       {"M1"},
       R"({"uuid":"U1","command":"SETCREDIT","result":"success","data":[{"serial_number":"M1"}]})",
       {idle, {"M1:DONE:SUCCESS"}, {}, {}}},
      {"a serial number % completes only its own row",
       "ADDCREDIT",
       {"%", "M1"},
       R"({"uuid":"U1","command":"ADDCREDIT","result":"success","data":[{"serial_number":"%"}]})",
       {idle, {"%:DONE:SUCCESS", "M1:INPROGRESS:"}, {}, {}}},
      {"failed connect puts the meter back to disconnected",
       "CONNECT",
       {"M1", "M2"},
       R"({"uuid":"U1","command":"CONNECT","result":"fail","data":[{"serial_number":"M1"}]})",
       {states({{"M1", "DISCONNECTED"}}),
        {"M1:DONE:FAIL", "M2:INPROGRESS:"},
        {"error|demo|A1|L1|M1|system|Command CONNECT reported as failed"},
        {}}},
      {"failed disconnect",
       "DISCONNECT",
       {"M2"},
       R"({"uuid":"U1","command":"DISCONNECT","result":"fail","data":[{"serial_number":"M2"}]})",
       {states({{"M2", "CONNECTED"}}),
        {"M2:DONE:FAIL"},
        {"error|demo|A2|L2|M2|system|Command DISCONNECT reported as failed"},
        {}}},
      {"failed read: a note and the queue row",
       "READ",
       {"M3"},
       R"({"uuid":"U1","command":"READ","result":"fail","data":[{"serial_number":"M3","reading":5,)" + ts + R"(}]})",
       {idle, {"M3:DONE:FAIL"}, {"error|demo|A3|L3|M3|system|Command READ reported as failed"}, {}}},
      {"failed connect whose state change fails leaves the row open",
       "CONNECT",
       {"BAD", "M1"},
       R"({"uuid":"U1","command":"CONNECT","result":"fail","data":[{"serial_number":"BAD"},{"serial_number":"M1"}]})",
       {states({{"M1", "DISCONNECTED"}}),
        {"BAD:INPROGRESS:", "M1:DONE:FAIL"},
        {"error|demo|A1|L1|M1|system|Command CONNECT reported as failed"},
        {}}},
      {"succeeded connect whose state change fails: no note, row completed",
       "CONNECT",
       {"BAD"},
       R"({"uuid":"U1","command":"CONNECT","result":"success","data":[{"serial_number":"BAD"}]})",
       {idle, {"BAD:DONE:SUCCESS"}, {}, {}}},
      {"keys in other letter case, unknown keys ignored",
       "CONNECT",
       {"M1"},
       R"({"UUID":"U1","Command":"CONNECT","RESULT":"success","extra":[1],)"
       R"("Data":[{"Serial_Number":"M1","READING":10,"Read_Timestamp":"2024-03-15T13:30:00Z","other":{}}]})",
       {states({{"M1", "CONNECTED"}}),
        {"M1:DONE:SUCCESS"},
        {"connected|demo|A1|L1|M1|system|Connected meter M1"},
        {"demo|A1|L1|M1|hes|2024-03-15 13:30:00|10|2.5|0|"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Queue("U1", c.command, c.queued);
    auto res = Post("?portal=demo&source=hes", c.body);
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, "");
    EXPECT_EQ(Take(), c.want);
  }
}

TEST_F(AmiCallbackTest, RepeatedCallbackIsRefusedAndReadsFollowTheMetersHistory) {
  Queue("U1", "READ", {"M1"});
  Queue("U2", "READ", {"M1"});
  const std::string first =
      R"({"uuid":"U1","command":"READ","result":"success","data":[{"serial_number":"M1","reading":1000,)"
      R"("read_timestamp":"2024-03-15T08:00:00Z"}]})";
  ASSERT_EQ(Post("?source=hes", first).status, 200);
  const Snapshot after = Take();
  ASSERT_EQ(after.reads.size(), 1u);

  // The same report again finds its row finished: nothing changes.
  ASSERT_EQ(Post("?source=hes", first).status, 200);
  EXPECT_EQ(Take(), after);

  // The next request's reading is measured against the stored one.
  ASSERT_EQ(Post("?source=hes",
                 R"({"uuid":"U2","command":"READ","result":"success","data":[{"serial_number":"M1",)"
                 R"("reading":1750,"read_timestamp":"2024-03-15T09:00:00Z"}]})")
                .status,
            200);
  auto reads = Take().reads;
  ASSERT_EQ(reads.size(), 2u);
  EXPECT_EQ(reads[1], "demo|A1|L1|M1|hes|2024-03-15 09:00:00|1750|2.5|750|");
}

// Bodies and parameters built to break the decoder or the reply: none gets a
// 500 or changes anything. A body beyond the reader's caps is not read and
// says so; any other unreadable body is a refused call-back (empty 200).
TEST_F(AmiCallbackTest, HostileInput) {
  const std::string ok = R"("uuid":"U1","command":"CONNECT","result":"success")";
  std::string wide = "{" + ok + R"(,"data":[)";
  const std::string ten = R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0})";
  for (int i = 0; i < 10001; ++i) wide += (i ? "," : "") + ten;
  wide += "]}";
  const std::string longPortal(3 * http::kMaxErrorMessage, 'p');
  struct Case {
    const char* name;
    std::string query, body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"reading beyond a double", "?source=hes",
       "{" + ok + R"(,"data":[{"serial_number":"M1","reading":1e400,"read_timestamp":"2024-03-15T08:00:00Z"}]})", 200,
       ""},
      {"error code beyond a double", "?source=hes",
       "{" + ok + R"(,"error_code":-1e400,"data":[{"serial_number":"M1"}]})", 200, ""},
      {"error code beyond 64 bits", "?source=hes",
       "{" + ok + R"(,"error_code":9223372036854775808,"data":[{"serial_number":"M1"}]})", 200, ""},
      {"invalid UTF-8 in a string", "?source=hes", "{" + ok + R"(,"data":[{"serial_number":"M1)" "\xff" R"("}]})",
       200, ""},
      {"time of 256 KB", "?source=hes",
       "{" + ok + R"(,"data":[{"serial_number":"M1","read_timestamp":")" + std::string(1 << 18, '9') + R"("}]})", 200,
       ""},
      {"nested too deeply", "?source=hes",
       "{" + ok + R"(,"data":[{"serial_number":"M1"}],"x":)" + std::string(100000, '[') + std::string(100000, ']') +
           "}",
       400, R"({"error":300,"error_message":"could not read request body: nested deeper than 64 levels"})"},
      {"too many keys", "?source=hes", wide, 400,
       R"({"error":300,"error_message":"could not read request body: more than 100000 keys in the body"})"},
      {"invalid UTF-8 in the portal", "?portal=M%FF1&source=hes", "{" + ok + R"(,"data":[{"serial_number":"M1"}]})",
       400, R"({"error":200,"error_message":"invalid portal \"M\ufffd1\""})"},
      {"long portal", "?portal=" + longPortal + "&source=hes", "{" + ok + R"(,"data":[{"serial_number":"M1"}]})", 400,
       R"({"error":200,"error_message":"invalid portal \")" + longPortal.substr(0, http::kMaxErrorMessage - 16) +
           R"(..."})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    Queue("U1", "CONNECT", {"M1"});
    const Snapshot before = Take();
    auto res = Post(c.query, c.body);
    EXPECT_EQ(res.status, c.status) << res.error;
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(Take(), before);
  }
  // Still serving.
  SetUp();
  Queue("U1", "CONNECT", {"M1"});
  EXPECT_EQ(Post("?source=hes", "{" + ok + R"(,"data":[{"serial_number":"M1"}]})").status, 200);
  EXPECT_EQ(Take().states[1], "M1=CONNECTED");
}

// The body goes into the log line of the call-back, and again into the line of
// a refusal, cut at the size every logged body is cut at.
TEST_F(AmiCallbackTest, LoggedBodiesAreCut) {
  const std::string marker = "marker-" + NewUUID();
  const std::string pad(4 * clog::kBodyLogLimit, 'x');
  const std::string valid = R"({"uuid":")" + marker + R"(","pad":")" + pad + R"("})";
  const std::string invalid = R"({"uuid":")" + marker + R"(","pad":")" + pad + R"(" not JSON)";
  for (const auto& body : {valid, invalid}) ASSERT_EQ(Post("?source=hes", body).status, 200);

  struct Want {
    const char* msg;
    std::vector<size_t> sizes;  // of the bodies logged, in order
  } wants[] = {{"handling AMI callback response", {valid.size(), invalid.size()}},
               {"failed unmarshaling data from request", {invalid.size()}}};
  for (const auto& want : wants) {
    SCOPED_TRACE(want.msg);
    std::vector<size_t> sizes;
    for (const auto& line : LogLines(want.msg)) {
      const std::string logged = line.value("body", "");
      if (logged.find(marker) == std::string::npos) continue;
      EXPECT_EQ(logged.size(), clog::kBodyLogLimit);
      EXPECT_TRUE(valid.starts_with(logged));
      EXPECT_TRUE(line.value("body_truncated", false));
      sizes.push_back(line.value("body_size", size_t{0}));
    }
    EXPECT_EQ(sizes, want.sizes);
  }
}

// A call-back of 50,000 keys is answered in about five times the time of one
// of 10,000 (reading them used to take time growing with the square).
TEST_F(AmiCallbackTest, ManyKeysInLinearTime) {
  auto body = [](int n) {
    std::string b = R"({"uuid":"U9","command":"CONNECT","result":"success","data":[{"serial_number":"M1"}])";
    for (int i = 0; i < n; ++i) b += ",\"k" + std::to_string(i) + "\":0";
    return b + "}";
  };
  const std::string small = body(10000), large = body(50000);
  auto fastest = [&](const std::string& b) {
    auto best = std::chrono::steady_clock::duration::max();
    for (int i = 0; i < 5; ++i) {
      auto start = std::chrono::steady_clock::now();
      auto res = Post("?source=hes", b);
      best = std::min(best, std::chrono::steady_clock::now() - start);
      EXPECT_EQ(res.status, 200) << res.error;
    }
    return std::chrono::duration<double>(best);
  };
  const auto tSmall = fastest(small), tLarge = fastest(large);
  EXPECT_LT(tLarge / tSmall, 12.0) << "10,000 keys: " << tSmall.count() << " s; 50,000 keys: " << tLarge.count()
                                   << " s";
}

}  // namespace
}  // namespace vorla
