// The /location/ routes over HTTP against a real MariaDB and a fake head-end
// connector: reading a location, moving customers in and out, adding,
// removing and swapping meters, with the rows, life notes and prepayment
// commands each leaves; that a change rolled back sends nothing; the tenancy
// guard; and overlapping changes of one location or meter.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/locations.h"
#include "database/meters.h"
#include "fakes/connector.h"
#include "http/envelope.h"
#include "common/tasks.h"
#include "location/hooks.h"
#include "meter/coms.h"
#include "support/connected.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/tmpdir.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Sends requests to the location routes of a running service and checks what they leave behind:
// the reply, the location and meter rows, the life notes, and the commands that reached a fake
// connector. Service, database and connector start once for the suite; before a test, SetUp waits
// for background tasks, empties the command record and reloads the fixture rows. LocLinks,
// MeterLinks and Notes read the database directly, while Commands returns what arrived since its
// last call, so a test must call it after a step whose commands it wants to see apart.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("location-http"));

// The fixture rows: portal demo with customers A1 (contract C1) and A2,
// location L1 holding prepayment meter M-MLPP and customer A1, empty location
// L2, location L4 with customer A2 (a unit wallet of 15.25 kWh) and no meter; free meters M-FREE
// (prepayment), M-STD and M-NOSRV (no server); portal other with meter M-OTHER
// and location LO.
constexpr const char* kFixture = R"SQL(
  DROP TRIGGER IF EXISTS life_fault;
  DROP TRIGGER IF EXISTS locations_fault;
  DELETE FROM customers; DELETE FROM meters; DELETE FROM locations; DELETE FROM life; DELETE FROM mq;
  DELETE FROM unitwallet;
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A2', 'kWh', 15.25);
  INSERT INTO customers (portal, account, contract, name) VALUES
    ('demo', 'A1', 'C1', 'Ann'), ('demo', 'A2', 'C2', 'Abe'), ('other', 'B1', NULL, 'Bob');
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, amiwallet, created, tariff, subtariff,
                      units) VALUES
    ('demo', 'M-MLPP', 'D-1', 'A1', 'L1', 'MultiSpeak_MLPP', 'srv1', 'units', '2020-01-01 00:00:00', 'RES', 'PrePaid', 'kWh'),
    ('demo', 'M-FREE', 'D-2', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', 'srv1', 'units', '2020-01-01 00:00:00',
     'T-FREE', 'Sub-F', 'kWh'),
    ('demo', 'M-STD', 'D-3', 'unassigned', 'unassigned', 'MultiSpeak', 'srv2', 'units', '2020-01-01 00:00:00',
     'T-STD', 'Sub-S', 'kWh'),
    ('demo', 'M-NOSRV', 'D-4', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', '', 'units', '2020-01-01 00:00:00',
     'T', 'S', 'kWh'),
    ('other', 'M-OTHER', 'D-9', 'unassigned', 'unassigned', 'MultiSpeak_MLPP', 'srv9', 'units', '2020-01-01 00:00:00',
     'T-O', 'S-O', 'kWh');
  INSERT INTO locations (portal, locid, locname, account, serialnumber, tariff, subtariff, securityseal) VALUES
    ('demo', 'L1', 'One', 'A1', 'M-MLPP', 'RES', 'PrePaid', 'S-0'),
    ('demo', 'L2', 'Two', 'unassigned', 'unassigned', 'unassigned', 'Sub-L2', ''),
    ('demo', 'L4', 'Four', 'A2', 'unassigned', 'unassigned', 'Sub-L4', ''),
    ('other', 'LO', 'Other', 'unassigned', 'unassigned', 'unassigned', '', '');
)SQL";

class LocationHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Two com types are set up so that a command wrongly sent for a MultiSpeak meter would be seen
    // as well. The delay of 0 for demo keeps the credit task that follows an enrolment short,
    // since SetUp and Commands wait for it.
    svc_ = std::make_unique<testing::ConnectedService>(testing::ConnectedService::Options{
        .name = "location_http",
        .comTypes = {"MultiSpeak_MLPP", "MultiSpeak"},
        .configure = [](config::Config& cfg) { cfg.AmiConfig["demo"].MlppSetcreditDelay = 0; }});
    ASSERT_TRUE(svc_->ok());
    srv_ = &svc_->server();
    fake_ = &svc_->connector();
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() {
    // srv_ and fake_ point into the service, so they dangle from here until they are set to null.
    svc_.reset();
    srv_ = nullptr;
    fake_ = nullptr;
  }
  void SetUp() override {
    // The order matters. A credit task left over from the last test could still write a note or
    // send a command, so it must end before the rows are reloaded. Draining comes before the
    // reload because its markers leave rows in mq, which the fixture then deletes.
    ASSERT_TRUE(tasks::WaitIdle(10s));
    DrainConnector();
    // The fixture also drops the two triggers that the rollback test creates, so they cannot
    // affect a later test even if that one stops halfway.
    testing::RunSQL(srv_->dbName(), kFixture);
  }

  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  static HttpResponse Post(const std::string& path, const Json& body, const std::string& who = "system") {
    return As(who, "POST", path, body.dump());
  }
  static Json MeterChange(const std::string& locid, const std::string& serial, const std::string& seal = "",
                          const std::string& by = "", const std::string& note = "work order 7") {
    return {{"portal", "demo"}, {"loc_id", locid}, {"serial_number", serial},
            {"seal", seal},     {"installed_by", by}, {"life_note", note}};
  }
  static Json Move(const std::string& action, const std::string& locid, const std::string& account = "") {
    return {{"portal", "demo"}, {"account", account}, {"loc_id", locid}, {"action", action}};
  }

  static database::Location Loc(const std::string& locid, const std::string& portal = "demo") {
    // Reads the row directly, not through the route, so a fault in a reply cannot hide what is
    // stored. A failed lookup marks the test as failed and gives a blank record, so the
    // comparisons that follow still run.
    auto l = database::GetLocationByID(srv_->db(), portal, locid);
    EXPECT_TRUE(l) << l.error().msg;
    return l ? *l : database::Location{};
  }
  // The lookup names no portal, so the meter of portal other can be checked with it too.
  static database::Meter MeterRow(const std::string& serial) {
    auto m = database::GetMeter(Context{}, srv_->db(), serial, "");
    EXPECT_TRUE(m) << m.error().msg;
    return m ? *m : database::Meter{};
  }
  // "locid/serial/account" of a location, "locid/account/tariff/subtariff" of a meter.
  static std::string LocLinks(const std::string& locid) {
    auto l = Loc(locid);
    return l.LocID + "/" + l.SerialNumber + "/" + l.Account;
  }
  static std::string MeterLinks(const std::string& serial) {
    auto m = MeterRow(serial);
    return m.LocID + "/" + m.Account + "/" + m.Tariff + "/" + m.Subtariff;
  }
  // account|locid|serial|event|description|login, oldest first. The credit
  // notes come from a task whose timing is its own: they are listed apart.
  static std::vector<std::string> Notes(bool credits = false) {
    // The comparison in brackets yields 1 or 0 and is matched with the flag: false lists the notes
    // of the requests themselves, true those with the event unit-adjustment.
    auto rows = srv_->db().Query(Context{},
                                 "SELECT account, locid, serialnumber, lifeevent, description, login FROM life "
                                 "WHERE (lifeevent = 'unit-adjustment') = ? ORDER BY uniq",
                                 credits);
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows)
      out.push_back(r.Str(0) + "|" + r.Str(1) + "|" + r.Str(2) + "|" + r.Str(3) + "|" + r.Str(4) + "|" + r.Str(5));
    return out;
  }

  // Commands that reached the connector since the last call, as
  // "COMMAND serial" (with " units=N" when units were sent). Every command of
  // a finished request and its credit task is in: a marker line sent after
  // them on each pipe arrives behind them.
  static std::vector<std::string> Commands() {
    // Waiting comes first because the credit is sent by a background task; a marker sent before
    // the task ended could arrive ahead of the credit, which would then be missed.
    EXPECT_TRUE(tasks::WaitIdle(10s));
    for (const char* com : {"MultiSpeak_MLPP", "MultiSpeak"}) {
      // The marker meter is made up in memory and is not a fixture row. Its Com decides which pipe
      // carries the line, so the loop sends one marker for each type.
      database::Meter marker;
      marker.Portal = "demo";
      marker.SerialNumber = "MARKER";
      marker.Com = com;
      Context ctx;
      ctx.cfg = &srv_->env().cfg;
      EXPECT_TRUE(meter::sendCmd(ctx, srv_->db(), "demo", "MARKER", marker));
    }
    const size_t from = seen_;
    // Counts from the first line not yet returned, since the record still holds the markers of
    // earlier calls. Two markers, one per pipe, mean that the lines before them have arrived.
    // Nothing is promised about the order between the two pipes.
    EXPECT_TRUE(fake_->WaitFor([from](const fakes::FakeConnector::State& s) {
      int markers = 0;
      for (size_t i = from; i < s.lines.size(); ++i) markers += s.lines[i].Command() == "MARKER";
      return markers == 2;
    }));
    auto lines = fake_->Lines();
    // The index moves past the markers as well, so a command is returned by one call and not by
    // the next.
    seen_ = lines.size();
    std::vector<std::string> out;
    for (size_t i = from; i < lines.size(); ++i) {
      if (lines[i].Command() == "MARKER") continue;
      std::string c = lines[i].Command();
      for (const auto& s : lines[i].Serials()) c += " " + s;
      // The units are shown only when the line has that field, so SETCREDIT M-FREE without a
      // number means that no amount was sent, not that the amount was 0.
      if (lines[i].json.contains("units")) c += " units=" + lines[i].json["units"].dump();
      out.push_back(c);
    }
    return out;
  }
  static void DrainConnector() { (void)Commands(); }
  // Searches the record backwards, including lines that Commands has already returned, so it can
  // be called after Commands. With no match it returns a null JSON value.
  static Json LastLine(const std::string& command) {
    auto lines = fake_->Lines();
    for (auto it = lines.rbegin(); it != lines.rend(); ++it)
      if (it->Command() == command) return it->json;
    return Json();
  }

  static inline std::unique_ptr<testing::ConnectedService> svc_;
  static inline TestServer* srv_ = nullptr;
  static inline fakes::FakeConnector* fake_ = nullptr;
  // Index into the connector's record of lines. The record lives as long as the service, so the
  // index carries over from test to test; setting it to 0 would bring back the commands of earlier
  // tests.
  static inline size_t seen_ = 0;
};

// Expected bodies are built with ToJSON and EncodeJSON from records read directly, so this test
// fixes the envelope and the choice of record, not how the fields of a location are written.
TEST_F(LocationHttpTest, GetLocation) {
  const auto zone = srv_->db().Zone();
  // A location as the envelope writes it.
  auto encoded = [zone](const database::Location& l) { return http::EncodeJSON(database::ToJSON(l, zone)).value(); };
  const std::string l1 = R"({"error":0,"data":)" + encoded(Loc("L1")) + "}";
  const std::string placeholder = R"({"error":0,"data":)" + encoded(database::PlaceholderLocation("demo")) + "}";
  // An unknown location is answered with the error and also a blank record under data; a request
  // refused with 201 has no data at all.
  const std::string empty = encoded(database::Location{});
  const std::string badPortal = R"({"error":201,"error_message":"invalid or no portal given"})";
  struct Case {
    std::string who, query;
    int status;
    std::string body;
  };
  // LO exists, but in portal other: asked for within demo it gets the same answer as L9, which
  // does not exist. Naming portal other itself is refused for alice with the words used for an
  // unknown portal, while root may read it. The id unassigned gives the placeholder, although the
  // fixture has no such row.
  const std::vector<Case> cases = {
      {"system", "portal=demo&locid=L1", 200, l1},
      {"alice", "portal=demo&locid=L1", 200, l1},
      {"alice", "portal=demo&locid=unassigned", 200, placeholder},
      {"alice", "portal=demo&locid=L9", 400,
       R"({"error":300,"error_message":"failed to fetch location information: failed looking up location: )"
       R"(failed to lookup location information: sql: no rows in result set","data":)" + empty + "}"},
      {"alice", "portal=demo&locid=LO", 400,
       R"({"error":300,"error_message":"failed to fetch location information: failed looking up location: )"
       R"(failed to lookup location information: sql: no rows in result set","data":)" + empty + "}"},
      {"alice", "portal=other&locid=LO", 400, badPortal},
      {"system", "portal=nope&locid=L1", 400, badPortal},
      {"system", "locid=L1", 400, badPortal},
      {"system", "portal=demo", 400, R"({"error":201,"error_message":"no location id given to fetch details for"})"},
      {"root", "portal=other&locid=LO", 200,
       R"({"error":0,"data":)" + encoded(Loc("LO", "other")) + "}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    auto r = As(c.who, "GET", "/location/get-location?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
  }
}

// These answers are plain text ending in a line break, not the JSON envelope. A known path with
// the wrong method gives 405, while an unknown path gives 404, and a trailing slash is enough to
// make a path unknown.
TEST_F(LocationHttpTest, RouterAnswersUnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET", "/location/get-location/", 404, "unknown endpoint requested: \"/location/get-location/\"\n"},
      {"POST", "/location/move", 404, "unknown endpoint requested: \"/location/move\"\n"},
      {"GET", "/location/move-customer", 405, "Method GET is not allowed for this endpoint\n"},
      {"POST", "/location/get-location", 405, "Method POST is not allowed for this endpoint\n"},
      {"GET", "/location/add-meter", 405, "Method GET is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = As("system", c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(As("nobody", "GET", "/location/get-location?portal=demo&locid=L1").status, 401);
}

// Bad bodies are answered in two ways: 300 when the body cannot be read, which includes valid JSON
// with a wrong type such as a number for portal, and 201 when a field is missing or its value is
// not allowed.
TEST_F(LocationHttpTest, RequestChecks) {
  struct Case {
    std::string path, body, reply;
  };
  auto body = [](Json j) { return j.dump(); };
  // Takes the JSON by value, so erasing a key leaves the shared body whole for the other cases.
  auto without = [](Json j, const char* key) {
    j.erase(key);
    return j.dump();
  };
  auto withPortal = [](Json j, const char* portal) {
    j["portal"] = portal;
    return j.dump();
  };
  const auto change = MeterChange("L2", "M-FREE");
  const std::string readFailed = R"({"error":300,"error_message":"failed to read POST body"})";
  auto refused = [](const std::string& msg) { return R"({"error":201,"error_message":")" + msg + R"("})"; };
  // MoveIn with capitals is refused just like a missing action, so the action is matched by exact
  // case.
  const std::vector<Case> cases = {
      {"/location/move-customer", "not json", readFailed},
      {"/location/move-customer", R"({"portal":1})", readFailed},
      {"/location/move-customer", withPortal(Move("movein", "L2", "A1"), "nope"), refused("invalid portal given")},
      {"/location/move-customer", body(Move("movein", "", "A1")), refused("missing location ID to move customer")},
      {"/location/move-customer", body(Move("MoveIn", "L2", "A1")),
       refused("no action or invalid action to perform specified")},
      {"/location/move-customer", without(Move("movein", "L2", "A1"), "action"),
       refused("no action or invalid action to perform specified")},
      {"/location/swap-meter", "[1,2", readFailed},
      {"/location/swap-meter", withPortal(change, "nope"), refused("invalid portal given")},
      {"/location/add-meter", withPortal(change, "nope"), refused("invalid portall given")},
      {"/location/remove-meter", withPortal(change, ""), refused("invalid portall given")},
      {"/location/add-meter", without(change, "loc_id"), refused("missing location ID for meter swap")},
      {"/location/remove-meter", without(change, "serial_number"), refused("missing serial number for new meter")},
      {"/location/swap-meter", without(change, "serial_number"), refused("missing serial number for new meter")},
      {"/location/remove-meter", without(change, "life_note"), refused("missing life note for meter swap")},
      {"/location/add-meter", R"({"portal":"demo","serial_number":"M-FREE"})",
       refused("missing location ID for meter swap")},  // the first fault is answered
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body);
    auto r = As("system", "POST", c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(LocLinks("L2"), "L2/unassigned/unassigned");
  EXPECT_TRUE(Notes().empty());
}

// The steps build on each other: L1 must be empty before A2 can move in, and reading the commands
// after the move-out keeps them apart from those of the move-in.
TEST_F(LocationHttpTest, MoveOutThenInAgain) {
  // Out: whoever is on L1 leaves, whatever account the request names.
  auto out = Post("/location/move-customer", Move("moveout", "L1", "A2"));
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(out.body, R"({"error":0})");
  // A1 left although the body named A2. The meter stays on the location; only the account goes.
  EXPECT_EQ(LocLinks("L1"), "L1/M-MLPP/unassigned");
  EXPECT_EQ(MeterLinks("M-MLPP"), "L1/unassigned/RES/PrePaid");
  EXPECT_EQ(Commands(), std::vector<std::string>{"UNENROLLPPM M-MLPP"});
  const auto unenroll = LastLine("UNENROLLPPM");
  // The command carries the links as they are after the move: the account is already unassigned,
  // while the location is still L1 because the meter stays there.
  EXPECT_EQ(unenroll["account"], Json::array({"unassigned"}));
  EXPECT_EQ(unenroll["locid"], Json::array({"L1"}));
  EXPECT_EQ(unenroll["meter"], Json::parse(R"([{"serial_number":"M-MLPP","id":"D-1","server":"srv1"}])"));

  // In, by contract number: the account number is stored.
  auto in = Post("/location/move-customer", Move("movein", "L1", "C2"), "alice");
  ASSERT_EQ(in.status, 200) << in.body;
  // C2 is a contract number. The lookup takes either kind, and the account A2 behind it is what
  // goes into the location row and the meter row.
  EXPECT_EQ(LocLinks("L1"), "L1/M-MLPP/A2");
  EXPECT_EQ(MeterLinks("M-MLPP"), "L1/A2/RES/PrePaid");
  // The credit carries the unit-wallet balance of the new customer.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM M-MLPP", "SETCREDIT M-MLPP units=15.25"}));
  EXPECT_EQ(LastLine("SETCREDIT")["account"], Json::array({"A2"}));

  // A move-out writes two notes, so that it is found both under the customer, with location and
  // meter unassigned, and under the location, with the account unassigned. A move-in has all three
  // links and needs one.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "A1|unassigned|unassigned|out|customer A1 moved out of loc: L1/meter: M-MLPP|system",
                         "unassigned|L1|M-MLPP|out|customer A1 moved out of loc: L1/meter: M-MLPP|system",
                         "A2|L1|M-MLPP|in|customer A2 moved into loc: L1/meter: M-MLPP|alice",
                     }));
  // The credit note carries the login system although alice asked for the move, because it comes
  // from the task and not from her request.
  EXPECT_EQ(Notes(true), std::vector<std::string>{
                             "A2|L1|M-MLPP|unit-adjustment|SETCREDIT 15.250000 units sent to meter M-MLPP|system"});
  // Filtering by M-MLPP keeps the marker commands out of the count. The three rows are the
  // withdrawal, the enrolment and the credit, in the order they were queued.
  auto mq = srv_->db().Query(Context{}, "SELECT command, id, account, login FROM mq WHERE id = 'M-MLPP' ORDER BY uniq");
  ASSERT_TRUE(mq);
  ASSERT_EQ(mq->size(), 3u);
  EXPECT_EQ(mq->rows[0].Str(0) + mq->rows[0].Str(2), "UNENROLLPPMunassigned");
  EXPECT_EQ(mq->rows[2].Str(0) + mq->rows[2].Str(2) + mq->rows[2].Str(3), "SETCREDITA2system");
}

TEST_F(LocationHttpTest, MovesWithoutAMeter) {
  // Into a location with no meter: only the location changes, nothing is sent.
  ASSERT_EQ(Post("/location/move-customer", Move("movein", "L2", "A1")).status, 200);
  // A1 is still on L1 as well: moving into a second location does not require leaving the first.
  EXPECT_EQ(LocLinks("L2"), "L2/unassigned/A1");
  // Into "unassigned": nothing changes, the move succeeds.
  ASSERT_EQ(Post("/location/move-customer", Move("movein", "unassigned", "A2")).status, 200);
  // Out of a location without a meter: its own account is the one leaving.
  ASSERT_EQ(Post("/location/move-customer", Move("moveout", "L4")).status, 200);
  EXPECT_EQ(LocLinks("L4"), "L4/unassigned/unassigned");
  EXPECT_TRUE(Commands().empty());
  // The move into unassigned changes no row but still gets its note. The request for L4 named no
  // account, so the A2 in its notes was read from the location before it was cleared.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "A1|L2|unassigned|in|customer A1 moved into loc: L2/meter: unassigned|system",
                         "A2|unassigned|unassigned|in|customer A2 moved into loc: unassigned/meter: unassigned|system",
                         "A2|unassigned|unassigned|out|customer A2 moved out of loc: L4/meter: unassigned|system",
                         "unassigned|L4|unassigned|out|customer A2 moved out of loc: L4/meter: unassigned|system",
                     }));
}

TEST_F(LocationHttpTest, MoveRefusals) {
  // The added rows each bring one fault: L5 has a prepayment meter without a wallet, L6 and the
  // meter it names disagree, and L7 names a meter that has no row.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO meters (portal, serialnumber, account, locid, com, server, amiwallet, created) VALUES
      ('demo', 'M-WALLETLESS', 'unassigned', 'L5', 'MultiSpeak_MLPP', 's', '', '2020-01-01'),
      ('demo', 'M-ASTRAY', 'Z9', 'L9', 'MultiSpeak_MLPP', 's', 'units', '2020-01-01');
    INSERT INTO locations (portal, locid, locname, account, serialnumber) VALUES
      ('demo', 'L5', 'Five', 'unassigned', 'M-WALLETLESS'), ('demo', 'L6', 'Six', 'A1', 'm-astray'),
      ('demo', 'L7', 'Seven', 'unassigned', 'M-GONE');
  )SQL");
  struct Case {
    Json body;
    std::string err;
  };
  // L6 names its meter in other letters: found all the same, but its
  // serial number, location and account all differ from the location's.
  const std::vector<Case> cases = {
      {Move("moveout", "L2"), "location and meter already unassigned"},
      {Move("movein", "L1", "A2"), "location and meter currently assigned to another account"},
      {Move("movein", "L2", ""), "failed looking up customer account : no user login provided"},
      {Move("movein", "L2", "B1"),
       R"(failed looking up customer account B1: invalid account or contract number given \"B1\" for portal \"demo\")"},
      {Move("movein", "L9", "A1"), "failed looking up location L9: failed to lookup location information: "
                                   "sql: no rows in result set"},
      {Move("movein", "L5", "A1"), "meter M-WALLETLESS does not have a valid wallet set"},
      {Move("moveout", "L6"), "location and meter records do not match or are out of sync"},
      {Move("movein", "L7", "A1"),
       "failed looking up meter on location L7: no meter found with serial number: M-GONE or ID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = Post("/location/move-customer", c.body);
    EXPECT_EQ(r.status, 400);
    // The message is pasted into the JSON text as it stands, so a quotation mark in it has to be
    // written escaped in the case, as in the one for B1.
    EXPECT_EQ(r.body, R"({"error":300,"error_message":"failed to move in/out customer, error: )" + c.err + R"("})");
  }
  EXPECT_EQ(LocLinks("L1"), "L1/M-MLPP/A1");
  EXPECT_EQ(LocLinks("L2"), "L2/unassigned/unassigned");
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(Commands().empty());
}

TEST_F(LocationHttpTest, AddAndRemove) {
  // L4 already has customer A2, so the added meter takes on that account and is enrolled for it,
  // with A2's balance of 15.25 as the credit.
  auto add = Post("/location/add-meter", MeterChange("L4", "M-FREE", "S-9", "Tech Tom"));
  ASSERT_EQ(add.status, 200) << add.body;
  EXPECT_EQ(add.body, R"({"error":0})");
  EXPECT_EQ(LocLinks("L4"), "L4/M-FREE/A2");
  EXPECT_EQ(MeterLinks("M-FREE"), "L4/A2/T-FREE/Sub-F") << "adding changes no tariff";
  EXPECT_EQ(Loc("L4").SecuritySeal, "") << "adding stores no seal";
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM M-FREE", "SETCREDIT M-FREE units=15.25"}));
  EXPECT_EQ(LastLine("ENROLLPPM")["account"], Json::array({"A2"}));

  // Removing leaves the customer on the location and blanks the seal when none is given.
  auto remove = Post("/location/remove-meter", MeterChange("L1", "M-MLPP", "", "", "broken"), "alice");
  ASSERT_EQ(remove.status, 200) << remove.body;
  EXPECT_EQ(LocLinks("L1"), "L1/unassigned/A1");
  EXPECT_EQ(Loc("L1").SecuritySeal, "");
  // The meter loses its account and its location but keeps its tariff, while A1 stays on L1.
  EXPECT_EQ(MeterLinks("M-MLPP"), "unassigned/unassigned/RES/PrePaid");
  EXPECT_EQ(Commands(), std::vector<std::string>{"UNENROLLPPM M-MLPP"});
  EXPECT_EQ(LastLine("UNENROLLPPM")["account"], Json::array({"unassigned"}));
  // In the move-out test the command still named L1. Here the location is gone too, since the
  // command describes the meter as it is after its removal.
  EXPECT_EQ(LastLine("UNENROLLPPM")["locid"], Json::array({"unassigned"}));

  // A seal without its fitter is stored but gets no note; a non-prepayment meter gets no command.
  ASSERT_EQ(Post("/location/add-meter", MeterChange("L2", "M-STD")).status, 200);
  ASSERT_EQ(Post("/location/remove-meter", MeterChange("L2", "M-STD", "S-3", "", "swap out")).status, 200);
  EXPECT_EQ(Loc("L2").SecuritySeal, "S-3");
  EXPECT_TRUE(Commands().empty());

  // The notes of M-STD have the account unassigned because L2 has no customer; those of M-FREE and
  // M-MLPP carry the account found on their location.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "A2|L4|M-FREE|install|Meter Installed: work order 7|system",
                         "A2|L4|M-FREE|seal|Seal: S-9 by: Tech Tom|system",
                         "A1|L1|M-MLPP|remove|Meter Removed: broken|alice",
                         "unassigned|L2|M-STD|install|Meter Installed: work order 7|system",
                         "unassigned|L2|M-STD|remove|Meter Removed: swap out|system",
                     }));
}

TEST_F(LocationHttpTest, AddAndRemoveRefusals) {
  struct Case {
    std::string path;
    Json body;
    std::string err;
  };
  // Adding is refused from either side with the same words: L1 already has a meter, and M-MLPP
  // already has a location. Removing M-FREE fails on L1, which has another meter, and on L2, which
  // has none, so the serial number in the request guards against removing the wrong meter.
  const std::vector<Case> cases = {
      {"/location/add-meter", MeterChange("L1", "M-FREE"),
       "failed to add meter, error: location/meter already attached to another entity"},
      {"/location/add-meter", MeterChange("L2", "M-MLPP"),
       "failed to add meter, error: location/meter already attached to another entity"},
      {"/location/add-meter", MeterChange("L2", "M-NOSRV"),
       "failed to add meter, error: meter M-NOSRV does not have a valid server set"},
      {"/location/add-meter", MeterChange("L2", "M-NONE"),
       "failed to add meter, error: failed looking up meter M-NONE: no meter found with serial number: M-NONE or ID: "},
      {"/location/remove-meter", MeterChange("L1", "M-FREE"),
       "failed to remove meter, error: location either has no meter or has a different meter attached"},
      {"/location/remove-meter", MeterChange("L2", "M-FREE"),
       "failed to remove meter, error: location either has no meter or has a different meter attached"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.body.dump());
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":300,"error_message":")" + c.err + R"("})");
  }
  EXPECT_EQ(LocLinks("L1"), "L1/M-MLPP/A1");
  EXPECT_EQ(LocLinks("L2"), "L2/unassigned/unassigned");
  EXPECT_EQ(MeterLinks("M-FREE"), "unassigned/unassigned/T-FREE/Sub-F");
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(Commands().empty());
}

// Two swaps in a row on L1: the first replaces a prepayment meter with another kind, the second
// goes back to a prepayment meter, so that withdrawal and enrolment are seen apart.
TEST_F(LocationHttpTest, Swap) {
  // From a prepayment meter to another kind: only the withdrawal.
  auto r = Post("/location/swap-meter", MeterChange("L1", "M-STD", "S-5", "Tech Tom", "meter dead"));
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, R"({"error":0})");
  auto l1 = Loc("L1");
  EXPECT_EQ(LocLinks("L1"), "L1/M-STD/A1");
  EXPECT_EQ(l1.SecuritySeal, "S-5");
  EXPECT_EQ(l1.Tariff, "RES");
  EXPECT_EQ(MeterLinks("M-MLPP"), "unassigned/unassigned/RES/PrePaid");
  // M-STD came with T-STD and Sub-S. A swap overwrites both, unlike adding a meter, which keeps
  // the meter's own.
  EXPECT_EQ(MeterLinks("M-STD"), "L1/A1/RES/PrePaid") << "the old meter's tariff, the location's subtariff";
  EXPECT_EQ(Commands(), std::vector<std::string>{"UNENROLLPPM M-MLPP"});

  // From another kind to a prepayment meter: only the enrolment and its credit.
  testing::RunSQL(srv_->dbName(), "UPDATE meters SET tariff = 'COM' WHERE serialnumber = 'M-STD'");
  ASSERT_EQ(Post("/location/swap-meter", MeterChange("L1", "M-FREE")).status, 200);
  // L1 still had RES, so COM can only have come from the outgoing meter M-STD: the swap copies its
  // tariff to the location as well as to the new meter.
  EXPECT_EQ(Loc("L1").Tariff, "COM");
  EXPECT_EQ(Loc("L1").SecuritySeal, "");
  EXPECT_EQ(MeterLinks("M-FREE"), "L1/A1/COM/PrePaid");
  // A1 has no row in unitwallet, so the credit goes out without units, unlike the one for A2.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM M-FREE", "SETCREDIT M-FREE"}));

  // The removal is noted before the installation, and the seal last. The notes of a removed meter
  // still name A1 and L1, though its row no longer does. The second swap gave no seal and so has
  // no seal note.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         "A1|L1|M-MLPP|remove|Meter Removed: meter dead|system",
                         "A1|L1|M-STD|install|Meter Installed: meter dead|system",
                         "A1|L1|M-STD|seal|Seal: S-5 by: Tech Tom|system",
                         "A1|L1|M-STD|remove|Meter Removed: work order 7|system",
                         "A1|L1|M-FREE|install|Meter Installed: work order 7|system",
                     }));
}

TEST_F(LocationHttpTest, SwapRefusals) {
  testing::RunSQL(srv_->dbName(), "UPDATE meters SET server = '' WHERE serialnumber = 'M-STD'");
  struct Case {
    Json body;
    std::string err;
  };
  // A swap needs a meter to replace: an empty location and the id unassigned are both pointed to
  // adding one instead. Naming the meter that is already there is refused, not treated as already
  // done.
  const std::vector<Case> cases = {
      {MeterChange("L2", "M-FREE"), "location L2 has no meter to swap, add one instead"},
      {MeterChange("unassigned", "M-FREE"), "location unassigned has no meter to swap, add one instead"},
      {MeterChange("L1", "M-MLPP"), "meter M-MLPP is same meter already on location"},
      {MeterChange("L1", "M-STD"), "meter M-STD does not have a valid server set"},
      {MeterChange("L9", "M-FREE"),
       "failed looking up location L9, error: failed to lookup location information: sql: no rows in result set"},
      {MeterChange("L1", "M-NONE"), "failed to find new meter to swap for current meter on location L1: no meter "
                                    "found with serial number: M-NONE or ID: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    auto r = Post("/location/swap-meter", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":300,"error_message":")" + c.err + R"("})");
  }
  // A meter still linked somewhere cannot come in.
  ASSERT_EQ(Post("/location/add-meter", MeterChange("L2", "M-FREE")).status, 200);
  (void)Commands();
  // M-FREE now sits on L2, which has no customer, so the link to a location alone is enough to
  // refuse it. The commands of the add were discarded just before, so the check at the end sees
  // this request alone.
  auto r = Post("/location/swap-meter", MeterChange("L1", "M-FREE"));
  EXPECT_EQ(r.body, R"({"error":300,"error_message":"meter M-FREE still attached to a location or an account"})");
  EXPECT_EQ(LocLinks("L1"), "L1/M-MLPP/A1");
  EXPECT_EQ(MeterLinks("M-MLPP"), "L1/A1/RES/PrePaid");
  EXPECT_TRUE(Commands().empty());
}

// Commands must go out only after the transaction has committed, because a rollback can undo rows
// but cannot call back a line the connector has received.
TEST_F(LocationHttpTest, NothingIsSentForAChangeRolledBack) {
  // The seal note is the last write of each change: refusing it rolls back all before it.
  testing::RunSQL(srv_->dbName(), R"SQL(
    DELIMITER //
    CREATE TRIGGER life_fault BEFORE INSERT ON life FOR EACH ROW
      IF NEW.lifeevent = 'seal' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'seal refused'; END IF //
    CREATE TRIGGER locations_fault BEFORE UPDATE ON locations FOR EACH ROW
      IF NEW.account = 'A2' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'account refused'; END IF //
    DELIMITER ;
  )SQL");
  struct Case {
    std::string path;
    Json body;
    std::string reply;
  };
  // The bodies give both a seal and a fitter. Without the two no seal note is written, so the
  // life_fault trigger would not fire and the change would go through.
  const std::vector<Case> cases = {
      {"/location/add-meter", MeterChange("L2", "M-FREE", "S-1", "Tom"),
       "failed to add meter, error: failed to add meter to location L2 and account unassigned"},
      {"/location/remove-meter", MeterChange("L1", "M-MLPP", "S-1", "Tom"),
       "failed to remove meter, error: failed to remove meter M-MLPP from location L1"},
      {"/location/swap-meter", MeterChange("L1", "M-FREE", "S-1", "Tom"),
       "failed to perform meter swap from meter M-MLPP to meter M-FREE"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = Post(c.path, c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":300,"error_message":")" + c.reply + R"("})");
  }
  // Move-in: the meter row is written, then the location's refused.
  ASSERT_EQ(Post("/location/move-customer", Move("moveout", "L1")).status, 200);
  // This covers the three failed changes as well, since the commands were last read in SetUp. The
  // move-out itself passes the locations trigger, which refuses the account A2 alone.
  EXPECT_EQ(Commands(), std::vector<std::string>{"UNENROLLPPM M-MLPP"}) << "only the move that committed";
  auto in = Post("/location/move-customer", Move("movein", "L1", "A2"));
  EXPECT_EQ(in.body,
            R"({"error":300,"error_message":"failed to move in/out customer, error: failed to move customer into location/meter"})");

  EXPECT_TRUE(Commands().empty());
  EXPECT_EQ(LocLinks("L1"), "L1/M-MLPP/unassigned");
  // The move-in had already written A2 to this meter; unassigned here shows that the write was
  // undone along with the rest.
  EXPECT_EQ(MeterLinks("M-MLPP"), "L1/unassigned/RES/PrePaid");
  EXPECT_EQ(LocLinks("L2"), "L2/unassigned/unassigned");
  EXPECT_EQ(MeterLinks("M-FREE"), "unassigned/unassigned/T-FREE/Sub-F");
  EXPECT_EQ(Loc("L1").SecuritySeal, "S-0");
  EXPECT_EQ(Notes().size(), 2u) << "only the notes of the move-out";
  // The queue table follows the same rule: its one row is the withdrawal from the move-out. The
  // markers sent by Commands leave rows here too and are filtered out.
  EXPECT_EQ(testing::Count(srv_->db(), "SELECT COUNT(*) FROM mq WHERE command <> 'MARKER'"), 1);
}

TEST_F(LocationHttpTest, TenancyGuard) {
  // Alice (portal demo) can neither name portal other nor reach its meter.
  struct Case {
    std::string who, path;
    Json body;
    std::string reply;
  };
  auto other = [](Json j) {
    j["portal"] = "other";
    return j;
  };
  // Three barriers are checked. Portal other in alice's body is refused outright; the foreign
  // meter in a demo request looks missing to her; root and system do see the meter, and are
  // stopped by the rule that meter and location must share a portal.
  const std::vector<Case> cases = {
      {"alice", "/location/move-customer", other(Move("movein", "LO", "B1")),
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"alice", "/location/add-meter", other(MeterChange("LO", "M-OTHER")),
       R"({"error":201,"error_message":"invalid portall given"})"},
      {"alice", "/location/swap-meter", other(MeterChange("LO", "M-OTHER")),
       R"({"error":201,"error_message":"invalid portal given"})"},
      // Another tenant's meter is answered as one that does not exist...
      {"alice", "/location/add-meter", MeterChange("L2", "M-OTHER"),
       R"({"error":300,"error_message":"failed to add meter, error: failed looking up meter M-OTHER: no meter )"
       R"(found with serial number: M-OTHER or ID: "})"},
      {"alice", "/location/swap-meter", MeterChange("L1", "M-OTHER"),
       R"({"error":300,"error_message":"failed to find new meter to swap for current meter on location L1: no )"
       R"(meter found with serial number: M-OTHER or ID: "})"},
      // ...and one that may be seen still cannot join another portal's location.
      {"root", "/location/add-meter", MeterChange("L2", "M-OTHER"),
       R"({"error":300,"error_message":"failed to add meter, error: meter M-OTHER belongs to another portal"})"},
      {"system", "/location/swap-meter", MeterChange("L1", "M-OTHER"),
       R"({"error":300,"error_message":"meter M-OTHER belongs to another portal"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.path + " " + c.body.dump());
    auto r = Post(c.path, c.body, c.who);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  // A location in Alice's portal whose meter belongs to portal other is out of her reach too.
  testing::RunSQL(srv_->dbName(), "UPDATE locations SET serialnumber = 'M-OTHER' WHERE locid = 'L2'");
  auto r = Post("/location/move-customer", Move("movein", "L2", "A1"), "alice");
  EXPECT_EQ(r.body, R"({"error":300,"error_message":"failed to move in/out customer, error: failed looking up meter )"
                    R"(on location L2: no meter found with serial number: M-OTHER or ID: "})");
  EXPECT_EQ(MeterLinks("M-OTHER"), "unassigned/unassigned/T-O/S-O");
  EXPECT_EQ(Loc("LO", "other").SerialNumber, "unassigned");
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(Commands().empty());
  // The root user may act in portal other itself.
  auto own = Post("/location/add-meter", other(MeterChange("LO", "M-OTHER")), "root");
  // The same change was refused for alice above, so it was the user and not the state of the rows
  // that stood in the way.
  EXPECT_EQ(own.status, 200) << own.body;
}

TEST_F(LocationHttpTest, OverlappingChangesRunOneAfterAnother) {
  // Eight customers race into one empty location, and one meter is added to
  // eight locations at once: one of each wins, the others are refused.
  std::string sql;
  // The extra rows give each thread a customer or a location of its own, so that the only things
  // contested are location L2 and meter M-FREE.
  for (int i = 0; i < 8; ++i) {
    sql += "INSERT INTO customers (portal, account, name) VALUES ('demo', 'R" + std::to_string(i) + "', 'R');";
    sql += "INSERT INTO locations (portal, locid, locname) VALUES ('demo', 'LR" + std::to_string(i) + "', 'R');";
  }
  testing::RunSQL(srv_->dbName(), sql);

  // Sized before the threads start: each thread writes to its own element, so no lock is needed,
  // whereas growing the vector meanwhile would move the elements under them.
  std::vector<HttpResponse> moves(8), adds(8);
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    // The index is captured by value because the loop goes on changing it while the threads run.
    // The result vector is captured by reference and may be read only after the join.
    threads.emplace_back([i, &moves] {
      moves[i] = Post("/location/move-customer", Move("movein", "L2", "R" + std::to_string(i)));
    });
    threads.emplace_back([i, &adds] { adds[i] = Post("/location/add-meter", MeterChange("LR" + std::to_string(i), "M-FREE")); });
  }
  for (auto& t : threads) t.join();

  int movedIn = 0, added = 0;
  std::string winner, placed;
  for (int i = 0; i < 8; ++i) {
    if (moves[i].status == 200) {
      ++movedIn;
      winner = "R" + std::to_string(i);
    } else {
      // A loser must be refused by the ordinary check, having seen the winner's row. A deadlock or
      // a lock timeout would give another message and fail here.
      EXPECT_EQ(moves[i].body, R"({"error":300,"error_message":"failed to move in/out customer, error: location )"
                               R"(and meter currently assigned to another account"})");
    }
    if (adds[i].status == 200) {
      ++added;
      placed = "LR" + std::to_string(i);
    } else {
      EXPECT_EQ(adds[i].body,
                R"({"error":300,"error_message":"failed to add meter, error: location/meter already attached to another entity"})");
    }
  }
  EXPECT_EQ(movedIn, 1);
  EXPECT_EQ(added, 1);
  EXPECT_EQ(LocLinks("L2"), "L2/unassigned/" + winner);
  EXPECT_EQ(MeterLinks("M-FREE"), placed + "/unassigned/T-FREE/Sub-F");
  EXPECT_EQ(Notes().size(), 2u) << "one move-in note, one install note";
  // L2 has no meter, so the winning move-in sends nothing. Both commands belong to the added
  // meter, and its credit has no units because its location has no customer.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"ENROLLPPM M-FREE", "SETCREDIT M-FREE"}));
}

}  // namespace
}  // namespace vorla
