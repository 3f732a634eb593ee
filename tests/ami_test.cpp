// AMI commands over HTTP against MariaDB, with a fake head-end connector
// reading the pipes: the exact line each command writes, its queue rows, the
// meter states, life notes and customer connection state it leaves, the
// refusals that change nothing, another tenant's meters, a connector that
// never reads its pipe, and the whole road back through the call-back and the
// time-out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "connector/connector.h"
#include "connector/pipes.h"
#include "database/database.h"
#include "fakes/connector.h"
#include "meter/ami.h"
#include "meter/scheduler.h"
#include "support/connected.h"
#include "support/event.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/tmpdir.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using fakes::FakeConnector;
using fakes::Reply;
using testing::HttpResponse;
using testing::TestServer;
using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// The call runs during static initialisation, so the environment is registered before the tests
// are run and its SetUp comes ahead of the first suite. gtest takes ownership of the object, which
// is why it is not deleted here.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("ami"));

// Portal demo holds customers A1 and A2 and the meters M1 (MultiSpeak, with
// device id and server), M2 (STS, unassigned), MH (profile PendingAny), MD
// (profile Default; demo disconnects in a window) and MX (com type Dead,
// whose connector never reads its pipe); portal other holds meter MO.
constexpr const char* kFixture = R"SQL(
  DROP TRIGGER IF EXISTS mq_refuse;
  DELETE FROM customers; DELETE FROM meters; DELETE FROM mq; DELETE FROM life; DELETE FROM meterreads;
  INSERT INTO customers (portal, account, name) VALUES ('demo', 'A1', 'Ann'), ('demo', 'A2', 'Abe'), ('other', 'B1', 'Bob');
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, meterstate, discoprofile, factor) VALUES
    ('demo', 'M1', 'D1', 'A1', 'L1', 'MultiSpeak', 's1', 'CONNECTED', '', 1),
    ('demo', 'M2', '', 'unassigned', 'unassigned', 'STS', '', 'DISCONNECTED', '', 1),
    ('demo', 'MH', 'D3', 'A2', 'L3', 'MultiSpeak', 's1', 'CONNECTED', 'PendingAny', 1),
    ('demo', 'MD', 'D4', 'A2', 'L4', 'MultiSpeak', 's1', 'CONNECTED', 'Default', 1),
    ('demo', 'MX', 'D5', 'unassigned', 'unassigned', 'Dead', '', 'CONNECTED', '', 1),
    ('other', 'MO', 'D9', 'B1', 'LO', 'MultiSpeak', 's9', 'CONNECTED', '', 1);
)SQL";

// Has to agree with the meterstate values in the fixture. The key order M1, M2, MD, MH, MO, MX is
// also what Take gets from ORDER BY serialnumber, so the two lists can be compared element by
// element.
const std::map<std::string, std::string> kStates = {{"M1", "CONNECTED"}, {"M2", "DISCONNECTED"}, {"MD", "CONNECTED"},
                                                    {"MH", "CONNECTED"}, {"MO", "CONNECTED"},    {"MX", "CONNECTED"}};

// What a command can change, as comparable text.
struct Snapshot {
  // Each row is flattened to one string, so that a table compares and prints as a list. The order
  // of these fields is also the order of the initialisers in the tests' tables.
  std::vector<std::string> states;   // serial=state
  std::vector<std::string> mq;       // portal|account|id|command|status|result|login|deviceid|server
  std::vector<std::string> notes;    // event|portal|login|account|locid|serial|description
  std::vector<std::string> group6;   // portal/account=group6, set ones only
  std::vector<std::string> stamped;  // serial numbers with a read request time
  std::vector<std::string> reads;    // serial|register
  bool operator==(const Snapshot&) const = default;
};

void PrintTo(const Snapshot& s, std::ostream* os) {
  testing::PrintLists(os, {{"states", s.states},
                           {"mq", s.mq},
                           {"notes", s.notes},
                           {"group6", s.group6},
                           {"stamped", s.stamped},
                           {"reads", s.reads}});
}

// The fixture's states with some changed.
std::vector<std::string> States(const std::map<std::string, std::string>& changes = {}) {
  std::vector<std::string> out;
  for (auto [serial, state] : kStates) {
    if (auto it = changes.find(serial); it != changes.end()) state = it->second;
    out.push_back(serial + "=" + state);
  }
  return out;
}

// One service, its database and its fake connector are shared by the whole suite; SetUp puts back
// the tables, the connector's script and the read position. Tests with a case table call SetUp
// again for each case, because gtest runs it once per test and a case must not see what the one
// before it left.
class AmiTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    svc_ = std::make_unique<testing::ConnectedService>(testing::ConnectedService::Options{
        .name = "ami", .comTypes = {"MultiSpeak", "STS"}, .callbacks = true, .configure = [](config::Config& cfg) {
          cfg.Svc.PipeOpenTimeoutMs = 500;
          // With this mode demo holds back disconnects of meters with profile Default, as the
          // disconnect cases expect.
          cfg.AmiConfig["demo"].DiscoMode = "DISCORANGE";
          cfg.AmiConfig["demo"].DiscoDeadline = "08:00-17:00";
          cfg.AmiConfig["other"].DiscoMode = "";
        }});
    ASSERT_TRUE(svc_->ok());
    srv_ = &svc_->server();
    fake_ = &svc_->connector();
    fake_->SetOnLine(CountOpenRows);
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() {
    svc_.reset();
    srv_ = nullptr;
    fake_ = nullptr;
  }

  void SetUp() override {
    // The script goes first, because one left by WholeRoad refers to that test's own case table,
    // which may be gone by now. Flush comes last, so that lines still on their way from an earlier
    // case fall before seen_ and are not taken for the next one's.
    fake_->SetScript({});
    testing::RunSQL(srv_->dbName(), kFixture);
    seen_ = Flush();
  }

  static HttpResponse As(const std::string& who, const std::string& method, const std::string& path,
                         const std::string& body) {
    const std::string target = "/meters/ami-control/" + path;
    return srv_->DoAs(who, method, target, body);
  }

  // Writes a marker line into every pipe the fake reads and waits for all of
  // them: every line written before has then been read. Returns the count of
  // lines read so far, markers included.
  static size_t Flush() {
    const size_t before = fake_->Lines().size();
    Context ctx = srv_->ctx();
    // Each pipe needs a mark of its own, since order is kept within one pipe but not between the
    // two. A com type added to the service's options has to be added here and to the count of 2
    // below.
    for (const char* com : {"MultiSpeak", "STS"}) {
      auto mark = connector::New();
      mark.Cmd = "MARK";
      EXPECT_TRUE(mark.Send(ctx, com));
    }
    EXPECT_TRUE(fake_->WaitFor([&](const FakeConnector::State& s) {
      size_t marks = 0;
      for (size_t i = before; i < s.lines.size(); ++i) marks += s.lines[i].Command() == "MARK";
      return marks == 2;
    }));
    return fake_->Lines().size();
  }

  // The lines (com type: line) written since SetUp or the last call.
  std::vector<std::string> NewLines() {
    // Flush comes first because a command's line may still be in the pipe when its HTTP reply
    // arrives. The range ends at the count Flush returned, and the marks within it are left out.
    const size_t end = Flush();
    auto lines = fake_->Lines();
    std::vector<std::string> out;
    for (size_t i = seen_; i < end; ++i)
      if (lines[i].Command() != "MARK") out.push_back(lines[i].comType + ": " + lines[i].line);
    seen_ = end;
    return out;
  }

  static std::vector<std::string> Column(const char* sql) { return testing::Column(srv_->db(), sql); }

  static Snapshot Take() {
    Snapshot s;
    s.states = Column("SELECT CONCAT(serialnumber, '=', meterstate) FROM meters ORDER BY serialnumber");
    // CONCAT_WS skips a NULL argument together with its separator, so COALESCE keeps the fields in
    // place: a row without a result reads INPROGRESS||system and not INPROGRESS|system. Ordering
    // by uniq makes the sequence repeatable.
    s.mq = Column(
        "SELECT CONCAT_WS('|', portal, account, id, command, status, COALESCE(result, ''), login, "
        "COALESCE(deviceid, ''), COALESCE(server, '')) FROM mq ORDER BY uniq");
    s.notes = Column(
        "SELECT CONCAT_WS('|', lifeevent, portal, login, account, locid, serialnumber, description) "
        "FROM life ORDER BY uniq");
    s.group6 = Column(
        "SELECT CONCAT(portal, '/', account, '=', group6) FROM customers WHERE group6 <> '' ORDER BY portal, account");
    s.stamped = Column("SELECT serialnumber FROM meters WHERE lastreadreq IS NOT NULL ORDER BY serialnumber");
    s.reads = Column("SELECT CONCAT(serialnumber, '|', sumforwardactive) FROM meterreads ORDER BY uniq");
    return s;
  }

  // The req_id every queue row carries; empty when there are none, "mixed"
  // when they differ.
  static std::string QueueReqID() {
    auto ids = Column("SELECT DISTINCT COALESCE(reqid, '') FROM mq");
    if (ids.empty()) return "";
    return ids.size() == 1 ? ids[0] : "mixed";
  }

  // What the connector finds in the queue when it reads a line.
  static void CountOpenRows(const fakes::ReceivedLine& l) {
    // Runs on the connector's side when a line is read, while the test may be looking into the
    // map, hence the mutex. The query is made before the lock is taken, so nobody waits on the
    // database while holding it.
    const auto n =
        testing::Count(srv_->db(), "SELECT COUNT(*) FROM mq WHERE reqid = ? AND status = 'INPROGRESS'", l.ReqID());
    std::lock_guard lk(mu_);
    openRowsAtRead_[l.ReqID()] = n;
  }

  static int64_t OpenRowsAtRead(const std::string& reqID) {
    std::lock_guard lk(mu_);
    auto it = openRowsAtRead_.find(reqID);
    // -2 cannot be a row count, so a line that was not read fails the comparison instead of
    // passing for one that found zero rows.
    return it == openRowsAtRead_.end() ? -2 : it->second;
  }

  static inline std::unique_ptr<testing::ConnectedService> svc_;
  static inline TestServer* srv_ = nullptr;
  static inline FakeConnector* fake_ = nullptr;
  static inline std::mutex mu_;
  static inline std::map<std::string, int64_t> openRowsAtRead_;
  size_t seen_ = 0;
};

// "{R}" in a line stands for the request's req_id.
std::string WithReqID(std::string line, const std::string& reqID) {
  if (auto at = line.find("{R}"); at != std::string::npos) line.replace(at, 3, reqID);
  return line;
}

// Each case checks one command from several sides: the reply, the pipe line, the tables, and the
// queue as the connector saw it. The life notes name the user who asked, such as alice, while the
// queue rows carry system as their login whoever asked.
TEST_F(AmiTest, Commands) {
  // A meter's id and server appear in the line only when they are set: M1 has both, while M2 has
  // neither and is sent as its serial number alone.
  const std::string m1 = R"({"serial_number":"M1","id":"D1","server":"s1"})";
  const std::string a1 = R"("account":["A1"],"locid":["L1"],"meter":[)" + m1 + "]";
  struct Case {
    const char* name;
    std::string who, path, body;
    std::string data;                // the reply's data
    std::vector<std::string> lines;  // com type: line
    // A meter's state moves in two steps: CONNECT or PENDINGDISCO before the write, CONNECTING or
    // DISCONNECTING after it. A wanted CONNECT therefore means that the write failed, and a wanted
    // PENDINGDISCO that the meter was held.
    Snapshot want;
  };
  // The first serial number alone picks the pipe. With M1 and M2 the STS meter goes down the
  // MultiSpeak pipe too; with X9 in front no com type is found, so M1 stays at CONNECT, its queue
  // row ends as DONE with FAIL, and an error note is added. Customer A1 is marked CONNECTED in
  // group6 even then, although nothing was sent.
  const std::vector<Case> cases = {
      {"connect: one line to the first meter's pipe, whatever the others' com types",
       "alice", "connect", R"({"portal":"demo","serial_numbers":["M1","M2"],"life_note":"by phone"})",
       R"({"states_updated":2})",
       {R"(MultiSpeak: {"req_id":"{R}","account":["A1","unassigned"],"locid":["L1","unassigned"],"meter":[)" + m1 +
        R"(,{"serial_number":"M2"}],"command":"CONNECT"})"},
       {States({{"M1", "CONNECTING"}, {"M2", "CONNECTING"}}),
        {"demo|A1|M1|CONNECT|INPROGRESS||system|D1|s1", "demo|unassigned|M2|CONNECT|INPROGRESS||system||"},
        {"connect|demo|alice|A1|L1|M1|Connecting meter M1 Additional: by phone",
         "connect|demo|alice|unassigned|unassigned|M2|Connecting meter M2 Additional: by phone"},
        {"demo/A1=CONNECTED"}, {}, {}}},
      {"connect: an unknown or differently written serial number is passed over",
       "alice", "connect", R"({"portal":"demo","serial_numbers":["M1","X9","m2"]})",
       R"({"states_updated":1})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"CONNECT"})"},
       {States({{"M1", "CONNECTING"}}), {"demo|A1|M1|CONNECT|INPROGRESS||system|D1|s1"},
        {"connect|demo|alice|A1|L1|M1|Connecting meter M1"}, {"demo/A1=CONNECTED"}, {}, {}}},
      {"connect: a first meter that does not exist fails the whole batch",
       "alice", "connect", R"({"portal":"demo","serial_numbers":["X9","M1"]})",
       R"({"error_count":1,"errors":[{"serial_number":"M1","error":"can not send commands to meters without AMI/AMR com type"}]})",
       {},
       {States({{"M1", "CONNECT"}}), {"demo|A1|M1|CONNECT|DONE|FAIL|system|D1|s1"},
        {"connect|demo|alice|A1|L1|M1|Connecting meter M1", "error|demo|alice|A1|L1|M1|Command CONNECT failed to run"},
        {"demo/A1=CONNECTED"}, {}, {}}},
      {"connect: a connector that never reads its pipe fails the batch within the pipe deadline",
       "system", "connect", R"({"portal":"demo","serial_numbers":["MX"]})",
       R"({"error_count":1,"errors":[{"serial_number":"MX","error":"failed to open socket for writing: connector for com type \"Dead\" is not reading its pipe"}]})",
       {},
       {States({{"MX", "CONNECT"}}), {"demo|unassigned|MX|CONNECT|DONE|FAIL|system|D5|"},
        {"connect|demo|system|unassigned|unassigned|MX|Connecting meter MX",
         "error|demo|system|unassigned|unassigned|MX|Command CONNECT failed to run"},
        {}, {}, {}}},
      {"disconnect: PendingAny and Default meters of a windowed portal are held",
       "alice", "disconnect", R"({"portal":"demo","serial_numbers":["MH","M1","MD"],"life_note":"arrears"})",
       R"({"states_updated":3})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"DISCONNECT"})"},
       {States({{"MH", "PENDINGDISCO"}, {"M1", "DISCONNECTING"}, {"MD", "PENDINGDISCO"}}),
        {"demo|A1|M1|DISCONNECT|INPROGRESS||system|D1|s1"},
        {"disconnect|demo|alice|A1|L1|M1|Disconnecting meter M1 Additional: arrears"},
        {"demo/A1=DISCONNECTED"}, {}, {}}},
      {"disconnect: every meter held sends nothing",
       "alice", "disconnect", R"({"portal":"demo","serial_numbers":["MH","MD"]})",
       R"({"states_updated":2})", {},
       {States({{"MH", "PENDINGDISCO"}, {"MD", "PENDINGDISCO"}}), {}, {}, {}, {}, {}}},
      {"read: stamps the read request of the portal's meter, changes no state",
       "alice", "read", R"({"portal":"demo","serial_numbers":["M1"],"life_note":"audit"})",
       R"({"reads":1})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"READ"})"},
       {States(), {"demo|A1|M1|READ|INPROGRESS||system|D1|s1"},
        {"readmeter|demo|alice|A1|L1|M1|On-demand read for meter M1 Additional: audit"}, {}, {"M1"}, {}}},
      {"get-state: notes without the extra text",
       "alice", "get-state", R"({"portal":"demo","serial_numbers":["M1"],"life_note":"ignored"})",
       R"({"states_updated":1})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"GETSTATE"})"},
       {States(), {"demo|A1|M1|GETSTATE|INPROGRESS||system|D1|s1"},
        {"getstate|demo|alice|A1|L1|M1|Getting current meter state for meter M1"}, {}, {}, {}}},
      {"units/add: ADDCREDIT with the units",
       "alice", "units/add", R"({"portal":"demo","serial_numbers":["M1"],"units":2.5,"life_note":"top-up"})",
       R"({"unit_adjustments":1})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"ADDCREDIT","units":2.5})"},
       {States(), {"demo|A1|M1|ADDCREDIT|INPROGRESS||system|D1|s1"},
        {"unit-adjustment|demo|alice|A1|L1|M1|add-units 2.500000 units sent to meter M1 Additional: top-up"}, {}, {},
        {}}},
      {"units/set: 0 units leave the key out; query and further path elements are ignored",
       "alice", "units/set/extra?x=1", R"({"portal":"demo","serial_numbers":["M1"]})",
       R"({"unit_adjustments":1})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"SETCREDIT"})"},
       {States(), {"demo|A1|M1|SETCREDIT|INPROGRESS||system|D1|s1"},
        {"unit-adjustment|demo|alice|A1|L1|M1|set-units 0.000000 units sent to meter M1"}, {}, {}, {}}},
      {"another tenant's meter is passed over as if it did not exist",
       "alice", "connect", R"({"portal":"demo","serial_numbers":["M1","MO"]})",
       R"({"states_updated":1})",
       {R"(MultiSpeak: {"req_id":"{R}",)" + a1 + R"(,"command":"CONNECT"})"},
       {States({{"M1", "CONNECTING"}}), {"demo|A1|M1|CONNECT|INPROGRESS||system|D1|s1"},
        {"connect|demo|alice|A1|L1|M1|Connecting meter M1"}, {"demo/A1=CONNECTED"}, {}, {}}},
      {"another tenant's meter alone: nothing read, changed or sent",
       "alice", "disconnect", R"({"portal":"demo","serial_numbers":["MO"]})", "{}", {},
       {States(), {}, {}, {}, {}, {}}},
      {"a user of every portal may act on it",
       "root", "disconnect", R"({"portal":"other","serial_numbers":["MO"]})", R"({"states_updated":1})",
       {R"(MultiSpeak: {"req_id":"{R}","account":["B1"],"locid":["LO"],"meter":[{"serial_number":"MO","id":"D9","server":"s9"}],"command":"DISCONNECT"})"},
       {States({{"MO", "DISCONNECTING"}}), {"other|B1|MO|DISCONNECT|INPROGRESS||system|D9|s9"},
        {"disconnect|other|root|B1|LO|MO|Disconnecting meter MO"}, {"other/B1=DISCONNECTED"}, {}, {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto res = As(c.who, "POST", c.path, c.body);
    // A batch whose meters fail still answers 200 with error 0; the failures are listed per meter
    // inside data.
    ASSERT_EQ(res.status, 200) << res.error << res.body;
    EXPECT_EQ(res.body, R"({"error":0,"data":)" + c.data + "}");
    // The service generates the id, so it is read back from the queue and put into the expected
    // lines. Without queue rows it is empty, and the cases that leave none expect no line either.
    const std::string reqID = QueueReqID();
    EXPECT_NE(reqID, "mixed");
    std::vector<std::string> want;
    for (const auto& l : c.lines) want.push_back(WithReqID(l, reqID));
    EXPECT_EQ(NewLines(), want);
    EXPECT_EQ(Take(), c.want);
    // The rows were committed before the line went out.
    if (!want.empty()) {
      // With two meters in the batch both rows have to be INPROGRESS when the line is read; 0 or 1
      // would mean that the line overtook the commit, and a connector answering at once would find
      // no row for its report.
      EXPECT_EQ(OpenRowsAtRead(reqID), static_cast<int64_t>(c.want.mq.size()));
    }
  }
}

// An unreadable body or an empty meter list gives error 200, a bad portal 201 and a bad command
// 300, each with HTTP status 400. Whatever the reason, no line may be written and no table may
// change, so these checks have to come before the first write.
TEST_F(AmiTest, RefusedRequestsChangeNothing) {
  const std::string body = R"({"portal":"demo","serial_numbers":["M1","M2"]})";
  struct Case {
    const char* name;
    std::string who, method, path, body;
    int status;
    std::string reply;
  };
  // Another tenant's portal gets the same answer as one that does not exist, so the reply does not
  // give away which portals there are. 1e39 is above the largest 32-bit float, about 3.4e38, and
  // already fails when the body is read.
  const std::vector<Case> cases = {
      {"GET", "alice", "GET", "connect", body, 405, "Method GET is not allowed\n"},
      {"no credentials", "", "POST", "connect", body, 401, ""},
      {"body not JSON", "alice", "POST", "connect", "{portal", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"empty body", "alice", "POST", "connect", "", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"serial numbers not a list", "alice", "POST", "connect", R"({"portal":"demo","serial_numbers":"M1"})", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"units as text", "alice", "POST", "units/add", R"({"portal":"demo","serial_numbers":["M1"],"units":"2"})", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"units beyond a 32-bit float", "alice", "POST", "units/add",
       R"({"portal":"demo","serial_numbers":["M1"],"units":1e39})", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"unknown portal", "alice", "POST", "connect", R"({"portal":"nope","serial_numbers":["M1"]})", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"another tenant's portal", "alice", "POST", "connect", R"({"portal":"other","serial_numbers":["MO"]})", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"no serial numbers", "alice", "POST", "connect", R"({"portal":"demo","serial_numbers":[]})", 400,
       R"({"error":200,"error_message":"no meter serialnumber given to act on"})"},
      {"no command", "alice", "POST", "", body, 400,
       R"({"error":300,"error_message":"Invalid AMI/AMR command \"\" for meter(s) [M1 M2]"})"},
      {"units without add or set", "alice", "POST", "units", body, 400,
       R"({"error":300,"error_message":"Invalid AMI/AMR command \"units\" for meter(s) [M1 M2]"})"},
      {"units with another sub-command", "alice", "POST", "units/double", body, 400,
       R"({"error":300,"error_message":"Invalid AMI/AMR command \"units\" for meter(s) [M1 M2]"})"},
      {"unknown command", "alice", "POST", "reboot", body, 400,
       R"({"error":300,"error_message":"Invalid AMI/AMR command \"reboot\" for meter(s) [M1 M2]"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    const Snapshot before = Take();
    auto res = As(c.who, c.method, c.path, c.body);
    EXPECT_EQ(res.status, c.status) << res.error;
    // An empty reply in the table leaves the body unchecked, as in the case without credentials.
    if (!c.reply.empty()) {
      EXPECT_EQ(res.body, c.reply);
    }
    EXPECT_EQ(NewLines(), std::vector<std::string>{});
    EXPECT_EQ(Take(), before);
  }
}

TEST_F(AmiTest, MeterWhoseQueueRowFailsIsNotSent) {
  // The connector's report on a meter without a queue row would be refused
  // whole, so such a meter must stay out of the line.
  testing::RunSQL(srv_->dbName(), R"SQL(
    DELIMITER //
    CREATE TRIGGER mq_refuse BEFORE INSERT ON mq FOR EACH ROW
    BEGIN
      IF NEW.id = 'M2' THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused by test trigger';
      END IF;
    END//
    DELIMITER ;
  )SQL");
  // The trigger refuses M2's row within the same request that writes M1's. It stays in the
  // database after this test, until the fixture of the next SetUp drops it in its first statement.
  auto res = As("alice", "POST", "connect", R"({"portal":"demo","serial_numbers":["M1","M2"]})");
  ASSERT_EQ(res.status, 200) << res.error;
  auto reply = Json::parse(res.body);
  EXPECT_EQ(reply["data"]["states_updated"], 1);
  EXPECT_EQ(reply["data"]["error_count"], 1);
  EXPECT_EQ(reply["data"]["errors"][0]["serial_number"], "M2");
  const std::string reqID = QueueReqID();
  // M2 has to be absent from account and locid as well as from meter: the three lists run in
  // parallel, so an entry left in one would pair values of different meters.
  EXPECT_EQ(NewLines(), std::vector<std::string>{WithReqID(
                            R"(MultiSpeak: {"req_id":"{R}","account":["A1"],"locid":["L1"],"meter":[{"serial_number":"M1","id":"D1","server":"s1"}],"command":"CONNECT"})",
                            reqID)});
  const Snapshot s = Take();
  // M2 stays at CONNECT, the state set ahead of the write, because only a meter that was sent
  // moves on to CONNECTING.
  EXPECT_EQ(s.states, States({{"M1", "CONNECTING"}, {"M2", "CONNECT"}}));
  EXPECT_EQ(s.mq, std::vector<std::string>{"demo|A1|M1|CONNECT|INPROGRESS||system|D1|s1"});
  EXPECT_EQ(s.notes, std::vector<std::string>{"connect|demo|alice|A1|L1|M1|Connecting meter M1"});
}

TEST_F(AmiTest, DirectCalls) {
  Context ctx = srv_->ctx();
  {
    SCOPED_TRACE("inside a transaction a command refuses to run");
    // Queue rows have to be committed before the line is written, or the connector could answer a
    // command whose row is not visible yet. Inside a caller's transaction the command cannot
    // ensure that, so it has to refuse before it changes anything.
    auto tx = database::Begin(ctx, srv_->db());
    ASSERT_TRUE(tx) << tx.error().msg;
    meter::Data d = meter::Connect(ctx, **tx, "system", {"M1"}, "demo", "");
    // Committing would make visible whatever the command had changed, so the untouched snapshot
    // below proves more than it would after a rollback.
    ASSERT_TRUE((*tx)->Commit());
    EXPECT_EQ(meter::ToJSON(d).dump(),
              R"({"error_count":1,"errors":[{"serial_number":"M1","error":"AMI commands can not run inside a database transaction"}]})");
    EXPECT_EQ(NewLines(), std::vector<std::string>{});
    EXPECT_EQ(Take(), (Snapshot{States(), {}, {}, {}, {}, {}}));
  }
  {
    SCOPED_TRACE("an empty portal writes the notes under %");
    // The refused command above changed nothing, so the fixture is still fresh here. M1 is found
    // without a portal being named, and the note carries % in the portal's place.
    meter::Data d = meter::GetState(ctx, srv_->db(), "system", {"M1"}, "");
    EXPECT_EQ(d.StatesUpdated, 1);
    EXPECT_EQ(NewLines().size(), 1u);
    EXPECT_EQ(Take().notes, std::vector<std::string>{"getstate|%|system|A1|L1|M1|Getting current meter state for meter M1"});
  }
  {
    SCOPED_TRACE("a forced disconnect holds nothing");
    SetUp();
    // The last argument forces the disconnect. MH and MD are the meters that the same request
    // without it leaves at PENDINGDISCO; forced, they go out together in a single line, in the
    // order given.
    meter::Data d = meter::Disconnect(ctx, srv_->db(), "system", {"MH", "MD"}, "demo", "", true);
    EXPECT_EQ(d.StatesUpdated, 2);
    auto lines = NewLines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(R"("meter":[{"serial_number":"MH","id":"D3","server":"s1"},{"serial_number":"MD","id":"D4","server":"s1"}],"command":"DISCONNECT")"),
              std::string::npos)
        << lines[0];
    EXPECT_EQ(Take().states, States({{"MH", "DISCONNECTING"}, {"MD", "DISCONNECTING"}}));
  }
}

// The whole road: route, queue row, pipe line, then the connector's call-back
// or, when it stays silent, the time-out.
TEST_F(AmiTest, WholeRoad) {
  const Json reading = {{"serial_number", "M1"}, {"reading", 12345}, {"read_timestamp", "2024-03-15T08:30:00Z"}};
  // An ended command shows in the queue row's status and result, in the meter's state and, for
  // connect and disconnect, in a second life note written by system. A call-back sets DONE with
  // SUCCESS or FAIL, while the time-out pass sets FAIL with TIMEOUT.
  struct Case {
    const char* name;
    std::string path;
    Reply reply;
    bool timeout;  // run the time-out pass instead of waiting for a call-back
    std::string state;
    std::string mq;
    std::vector<std::string> notes;
    std::vector<std::string> reads;
  };
  // Without success the meter gets the opposite of what was asked for: a disconnect that fails or
  // times out gives CONNECTED, a connect that times out gives DISCONNECTED. The latter holds
  // although the fixture has M1 CONNECTED, so the state is derived from the command and not
  // restored from an earlier value.
  const std::vector<Case> cases = {
      {"connect succeeds, with a reading", "connect", Reply::Success({reading}), false, "CONNECTED",
       "demo|A1|M1|CONNECT|DONE|SUCCESS|system|D1|s1",
       {"connect|demo|alice|A1|L1|M1|Connecting meter M1", "connected|demo|system|A1|L1|M1|Connected meter M1"},
       {"M1|12345"}},
      {"disconnect fails", "disconnect", Reply::Failure(), false, "CONNECTED",
       "demo|A1|M1|DISCONNECT|DONE|FAIL|system|D1|s1",
       {"disconnect|demo|alice|A1|L1|M1|Disconnecting meter M1",
        "error|demo|system|A1|L1|M1|Command DISCONNECT reported as failed"},
       {}},
      {"get-state reports the meter's word", "get-state",
       Reply::Success({{{"serial_number", "M1"}, {"meter_state", "ARMED"}}}), false, "ARMED",
       "demo|A1|M1|GETSTATE|DONE|SUCCESS|system|D1|s1",
       {"getstate|demo|alice|A1|L1|M1|Getting current meter state for meter M1"}, {}},
      {"connect unanswered times out to DISCONNECTED", "connect", Reply::Silent(), true, "DISCONNECTED",
       "demo|A1|M1|CONNECT|FAIL|TIMEOUT|system|D1|s1",
       {"connect|demo|alice|A1|L1|M1|Connecting meter M1", "mqtimeout|demo|system|A1||M1|AMI request for CONNECT has timed out"},
       {}},
      {"disconnect unanswered times out to CONNECTED", "disconnect", Reply::Silent(), true, "CONNECTED",
       "demo|A1|M1|DISCONNECT|FAIL|TIMEOUT|system|D1|s1",
       {"disconnect|demo|alice|A1|L1|M1|Disconnecting meter M1",
        "mqtimeout|demo|system|A1||M1|AMI request for DISCONNECT has timed out"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The fake's list of call-backs grows over the cases, so the wait below is for one more than
    // there were.
    const size_t callbacks = fake_->Callbacks().size();
    // Marks pass through the same script and must stay unanswered, or the Flush calls would
    // produce call-backs of their own.
    fake_->SetScript([&c](const fakes::ReceivedLine& l) { return l.Command() == "MARK" ? Reply::Silent() : c.reply; });
    auto res = As("alice", "POST", c.path, R"({"portal":"demo","serial_numbers":["M1"]})");
    ASSERT_EQ(res.status, 200) << res.error << res.body;
    if (c.timeout) {
      EXPECT_EQ(NewLines().size(), 1u);
      config::Config cfg;
      // An age of 0 makes the row written a moment ago due at once, so the pass needs no waiting;
      // with the purge setting at 30 the row is still in the table for the checks below.
      cfg.Retention.MQExpireFreq = 0;
      cfg.Retention.MQPurgeFreq = 30;
      meter::TimeoutRequestsPass(srv_->ctx(), srv_->db(), cfg);
    } else {
      ASSERT_TRUE(fake_->WaitForCallbacks(callbacks + 1));
      auto cb = fake_->Callbacks().back();
      EXPECT_EQ(cb.status, 200) << cb.error << cb.answer;
    }
    const Snapshot s = Take();
    EXPECT_EQ(s.states, States({{"M1", c.state}}));
    EXPECT_EQ(s.mq, std::vector<std::string>{c.mq});
    EXPECT_EQ(s.notes, c.notes);
    EXPECT_EQ(s.reads, c.reads);
  }
}

// A connector may answer a command before the service has moved the meter to
// its "in progress" state: the call-back can arrive as soon as the line is in
// the pipe. The state the call-back set must stay. The order is forced: the
// connector stops reading and its pipe is filled, so the command's write waits
// until the test has set the call-back's state and lets the connector read on.
TEST_F(AmiTest, CallBackStateSurvivesTheAfterWrite) {
  // A command sets the before state, writes its line, and then moves the meter on to CONNECTING or
  // DISCONNECTING. That last step may apply only while the meter is still in the before state:
  // here it is CONNECTED or DISCONNECTED by then and has to be left alone.
  struct Case {
    const char* name;
    bool disconnect;
    std::string before;    // the state the command sets before it writes
    std::string callback;  // the state the call-back sets meanwhile
  };
  const std::vector<Case> cases = {
      {"connect answered at once", false, "CONNECT", "CONNECTED"},
      {"disconnect answered at once", true, "PENDINGDISCO", "DISCONNECTED"},
      {"disconnect failure answered at once", true, "PENDINGDISCO", "CONNECTED"},
  };
  // A pipe deadline far beyond the test's own steps, so the held write
  // waits rather than fails.
  config::Config cfg = srv_->env().cfg;
  // Set on a copy of the config, so the long deadline applies to this test's direct calls alone.
  // ctx keeps a pointer to the copy, which therefore has to outlive the command running on the
  // other thread.
  cfg.Svc.PipeOpenTimeoutMs = 60000;
  Context ctx = srv_->ctx();
  ctx.cfg = &cfg;
  const std::string pipe = connector::PipeDir(&srv_->env().cfg) + "/MultiSpeak.fifo";

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // The connector stops at the HOLD line until released (at the latest
    // when this case ends, however it ends).
    auto held = std::make_shared<testing::Event>();
    auto release = std::make_shared<testing::Event>();
    // Takes the place of CountOpenRows until the end of the case. Blocking in the handler is what
    // keeps the connector from reading its pipe; the limit of 30 seconds keeps a stalled run from
    // hanging for good.
    fake_->SetOnLine([held, release](const fakes::ReceivedLine& l) {
      if (l.Command() != "HOLD") return;
      held->Set();
      release->Wait(std::chrono::seconds(30));
    });
    // A shared_ptr built with a deleter runs it even for a null pointer, so this acts as a scope
    // guard: an ASSERT that leaves the test early also lets the connector go on.
    std::shared_ptr<void> releaseAtEnd(nullptr, [release](void*) { release->Set(); });
    auto hold = connector::New();
    hold.Cmd = "HOLD";
    ASSERT_TRUE(hold.Send(ctx, "MultiSpeak"));
    // Until this returns the connector may still be reading, and would drain what is written below
    // to fill the pipe.
    ASSERT_TRUE(held->Wait());

    // Fill the pipe while nobody reads it: short lines until the next one no
    // longer fits, so the command's longer line cannot go in either.
    int fd = ::open(pipe.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    // The open succeeds because the connector holds the read end; without a reader, O_NONBLOCK
    // makes it fail with ENXIO. The same flag makes a full pipe report EAGAIN below instead of
    // blocking this thread.
    ASSERT_GE(fd, 0) << pipe << ": " << errno;
    // With its newline a filler is 64 bytes. A pipe write of up to PIPE_BUF bytes is atomic, so a
    // filler goes in whole or not at all, and when the loop ends there is no room for another 64
    // bytes. The command's JSON line is longer than that.
    const std::string filler(63, 'F');
    const std::string fillLine = filler + "\n";
    for (;;) {
      ssize_t n = ::write(fd, fillLine.data(), fillLine.size());
      if (n < 0) {
        ASSERT_EQ(errno, EAGAIN);
        break;
      }
      ASSERT_EQ(n, static_cast<ssize_t>(fillLine.size()));
    }
    ::close(fd);

    // Runs on a thread of its own because it will block in its write. A future from std::async
    // waits in its destructor, so leaving the scope while the connector is held would stall; the
    // guard declared after it is destroyed first and prevents that.
    auto done = std::async(std::launch::async, [&] {
      return c.disconnect ? meter::Disconnect(ctx, srv_->db(), "system", {"M1"}, "demo", "", true)
                          : meter::Connect(ctx, srv_->db(), "system", {"M1"}, "demo", "");
    });
    // Released before the command is waited for, should a check below fail.
    std::shared_ptr<void> releaseBeforeWait(nullptr, [release](void*) { release->Set(); });
    // The command has set its "before" state and is now waiting to write.
    bool before = false;
    // Polls for up to 10 seconds, since the command gives no signal of its own when it has set the
    // state.
    for (auto until = std::chrono::steady_clock::now() + 10s; !before && std::chrono::steady_clock::now() < until;) {
      before = Column("SELECT meterstate FROM meters WHERE serialnumber = 'M1'") == std::vector{c.before};
      if (!before) std::this_thread::sleep_for(5ms);
    }
    EXPECT_TRUE(before);
    EXPECT_EQ(done.wait_for(0s), std::future_status::timeout) << "the write did not wait for the full pipe";
    // What the call-back does to the state.
    testing::RunSQL(srv_->dbName(), "UPDATE meters SET meterstate = '" + c.callback + "' WHERE serialnumber = 'M1'");
    // Only now may the connector read on: released before the update, the command could finish its
    // last step first, and the case would no longer test the order it is about.
    release->Set();

    const meter::Data d = done.get();
    fake_->SetOnLine(CountOpenRows);
    // One state is reported as updated although the last step left the meter's state alone, so the
    // number stands for the meter that was sent and not for a changed row.
    EXPECT_EQ(meter::ToJSON(d).dump(), R"({"states_updated":1})");
    std::vector<std::string> lines;  // the command's, without the HOLD and filler lines
    for (auto& l : NewLines())
      if (l.find(R"("command":"HOLD")") == std::string::npos && l.find(filler) == std::string::npos)
        lines.push_back(std::move(l));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find(c.disconnect ? R"("command":"DISCONNECT")" : R"("command":"CONNECT")"), std::string::npos)
        << lines[0];
    EXPECT_EQ(Take().states, States({{"M1", c.callback}}));
  }
  fake_->SetOnLine(CountOpenRows);
}

}  // namespace
}  // namespace vorla
