// Com-type changes over HTTP and inside a caller's transaction, the MLPP
// commands they send through a fake head-end connector, the meter listing
// with com types, and the check of reported MLPP states.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/tasks.h"
#include "database/database.h"
#include "database/meters.h"
#include "database/systemusers.h"
#include "fakes/connector.h"
#include "meter/coms.h"
#include "support/connected.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testserver.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using namespace std::chrono_literals;
using Json = nlohmann::json;

// Registered while static variables are initialised, so it is in place before the tests run; the
// framework takes ownership of the object and deletes it.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("coms"));

// Portal demo: MultiSpeak meter M-MS of customer A1 (12.5 kWh in the unit
// wallet), MLPP meter M-PP, STS meter M-STS, MultiSpeak meter M-LONE whose
// account has no customer; portal other: MultiSpeak meter M-OTHER.
constexpr const char* kFixture = R"SQL(
  DROP TRIGGER IF EXISTS meters_fault;
  DELETE FROM customers; DELETE FROM meters; DELETE FROM life; DELETE FROM mq; DELETE FROM unitwallet;
  INSERT INTO customers (portal, account, name) VALUES ('demo', 'A1', 'Ann');
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A1', 'kWh', 12.5);
  INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, created, units) VALUES
    ('demo', 'M-MS', 'D-1', 'A1', 'L1', 'MultiSpeak', 'srv1', '2020-01-01 00:00:00', 'kWh'),
    ('demo', 'M-PP', 'D-2', 'A1', 'L2', 'MultiSpeak_MLPP', 'srv1', '2020-01-01 00:00:00', 'kWh'),
    ('demo', 'M-STS', 'D-3', 'A1', 'L3', 'STS', '', '2020-01-01 00:00:00', 'kWh'),
    ('demo', 'M-LONE', 'D-4', 'GHOST', 'L4', 'MultiSpeak', 'srv1', '2020-01-01 00:00:00', 'kWh'),
    ('other', 'M-OTHER', 'D-9', 'B1', 'L9', 'MultiSpeak', 'srv9', '2020-01-01 00:00:00', 'kWh');
)SQL";

// One service, server and fake connector serve the whole suite, while each test starts from the
// fixture's rows. The connector keeps the lines of earlier tests, so seen_ marks where the current
// test begins. srv_ and fake_ point into svc_ and own nothing.
class ComsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The delay is set to 0 for portal demo so that the credit command follows enrolment without a
    // wait.
    svc_ = std::make_unique<testing::ConnectedService>(testing::ConnectedService::Options{
        .name = "coms",
        .comTypes = {"MultiSpeak_MLPP", "MultiSpeak", "STS"},
        .configure = [](config::Config& cfg) { cfg.AmiConfig["demo"].MlppSetcreditDelay = 0; }});
    // Stops before the pointers are taken from a service that did not come up.
    ASSERT_TRUE(svc_->ok());
    srv_ = &svc_->server();
    fake_ = &svc_->connector();
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() {
    svc_.reset();
    srv_ = nullptr;
    fake_ = nullptr;
  }
  void SetUp() override {
    // Tasks of the test before must end first: a late one could add a line after the count is
    // taken, or rows after the tables are reset.
    ASSERT_TRUE(tasks::WaitIdle(10s));
    seen_ = fake_->Lines().size();
    // Also drops the fault trigger, so a test that creates it need not clean up after itself.
    testing::RunSQL(srv_->dbName(), kFixture);
  }

  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  // The body always names portal demo; tests of another portal build their own request.
  static HttpResponse Change(const std::string& serial, const std::string& com, const std::string& who = "alice") {
    return As(who, "POST", "/meters/com-types/update-meter-coms",
              Json{{"portal", "demo"}, {"serial_number", serial}, {"com_type", com}}.dump());
  }
  // Reads the table rather than a reply, so it shows what was really stored. A failed read is
  // reported and gives "", which matches no expected type.
  static std::string ComOf(const std::string& serial) {
    auto m = database::GetMeter(Context{}, srv_->db(), serial, "");
    EXPECT_TRUE(m) << m.error().msg;
    return m ? m->Com : "";
  }
  // event|description|login, oldest first.
  static std::vector<std::string> Notes() {
    // Sorted by uniq to give a stable order. A failed query is reported here, since the empty list
    // it leads to would satisfy the tests that expect no notes.
    auto rows = srv_->db().Query(Context{}, "SELECT lifeevent, description, login FROM life ORDER BY uniq");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Str(0) + "|" + r.Str(1) + "|" + r.Str(2));
    return out;
  }
  // "pipe:COMMAND serial[ units=N]" of the lines since the test began, once
  // every task has ended; each has its queue row.
  static std::vector<std::string> Commands() {
    // The tasks must end before the queue is counted, or the count could still grow. With 5 lines
    // seen before and 2 queue rows it waits for 7 lines.
    EXPECT_TRUE(tasks::WaitIdle(10s));
    // A negative count is raised to 0, because as an unsigned number it would become a huge number
    // of lines to wait for.
    const auto want = static_cast<size_t>(std::max<int64_t>(0, testing::Count(srv_->db(), "SELECT COUNT(*) FROM mq")));
    EXPECT_TRUE(fake_->WaitForLines(seen_ + want));
    std::vector<std::string> out;
    auto lines = fake_->Lines();
    // Runs to the end of the list and not to the expected count, so a line without a queue row
    // shows up too. seen_ is left alone: a second call in the same test returns the same lines
    // again unless the test moves the mark.
    for (size_t i = seen_; i < lines.size(); ++i) {
      std::string c = lines[i].comType + ":" + lines[i].Command();
      for (const auto& s : lines[i].Serials()) c += " " + s;
      if (lines[i].json.contains("units")) c += " units=" + lines[i].json["units"].dump();
      out.push_back(c);
    }
    return out;
  }

  static inline std::unique_ptr<testing::ConnectedService> svc_;
  static inline TestServer* srv_ = nullptr;
  static inline fakes::FakeConnector* fake_ = nullptr;
  static inline size_t seen_ = 0;
};

// The meters come in the order they were inserted, not by serial number: M-LONE is last. The other
// portal's M-OTHER is absent, and a filter that matches nothing gives an empty data object without
// a meters key.
TEST_F(ComsTest, ListMetersWithComTypes) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  const Case cases[] = {
      {"portal=demo",
       200,
       R"({"error":0,"data":{"meters":[{"serial_number":"M-MS","com_type":"MultiSpeak"},)"
       R"({"serial_number":"M-PP","com_type":"MultiSpeak_MLPP"},{"serial_number":"M-STS","com_type":"STS"},)"
       R"({"serial_number":"M-LONE","com_type":"MultiSpeak"}]}})"},
      {"portal=demo&com=STS", 200, R"({"error":0,"data":{"meters":[{"serial_number":"M-STS","com_type":"STS"}]}})"},
      {"portal=demo&com=LoRa", 200, R"({"error":0,"data":{}})"},
      {"portal=", 400, R"({"error":200,"error_message":"invalid or no portal given \"\""})"},
      {"portal=nowhere", 400, R"({"error":200,"error_message":"invalid or no portal given \"nowhere\""})"},
  };
  for (const auto& c : cases) {
    // No credentials: the listing is open.
    auto r = As("", "GET", "/meters/get-meters?" + c.query);
    EXPECT_EQ(r.status, c.status) << c.query;
    EXPECT_EQ(r.body, c.body) << c.query;
  }
}

// A portal of many meters is listed as its rows are read: sent in parts,
// the same bytes as the listing built whole, the com filter applied exactly.
TEST_F(ComsTest, LargeListingIsWrittenAsItIsRead) {
  constexpr int kMeters = 3000;
  std::string sql = "INSERT INTO portals (portal, portalname) VALUES ('bigm', 'Big');"
                    "INSERT INTO meters (portal, serialnumber, id, com) VALUES ";
  std::string all, sts;
  for (int i = 0; i < kMeters; ++i) {
    // The three characters make the writer escape each serial number, so escaping is checked on
    // the streamed path as well.
    const std::string serial = "BIG-" + std::to_string(i) + "<&>";
    // Odd numbers are STS meters, so the filtered listing has 1500 of the 3000 entries, starting
    // with BIG-1.
    const char* com = i % 2 ? "STS" : "MultiSpeak";
    sql += std::string(i ? "," : "") + "('bigm', '" + serial + "', '" + serial + "', '" + com + "')";
    const std::string entry = R"({"serial_number":")" + std::string("BIG-") + std::to_string(i) +
                              R"(\u003c\u0026\u003e","com_type":")" + com + R"("})";
    all += (all.empty() ? "" : ",") + entry;
    if (i % 2) sts += (sts.empty() ? "" : ",") + entry;
  }
  testing::RunSQL(srv_->dbName(), sql + ";");
  for (const auto& [query, meters] : {std::pair{std::string("portal=bigm"), all}, std::pair{std::string("portal=bigm&com=STS"), sts}}) {
    SCOPED_TRACE(query);
    auto r = As("", "GET", "/meters/get-meters?" + query);
    ASSERT_EQ(r.status, 200) << r.error;
    // Shows that the reply went out in parts, without a length known beforehand.
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked");
    EXPECT_EQ(r.body, R"({"error":0,"data":{"meters":[)" + meters + "]}}");
  }
  // The stored type is STS, so a filter in lower case finds nothing.
  EXPECT_EQ(As("", "GET", "/meters/get-meters?portal=bigm&com=sts").body, R"({"error":0,"data":{}})");
  // The fixture clears meters but not portals, so without this the extra portal would stay for the
  // tests that follow.
  testing::RunSQL(srv_->dbName(), "DELETE FROM meters WHERE portal = 'bigm'; DELETE FROM portals WHERE portal = 'bigm';");
}

TEST_F(ComsTest, EnterAndLeaveMLPP) {
  auto in = Change("M-MS", "MultiSpeak_MLPP");
  ASSERT_EQ(in.status, 200) << in.body;
  EXPECT_EQ(in.body, R"({"error":0,"data":{"meters":[{"serial_number":"M-MS","com_type":"MultiSpeak_MLPP"}]}})");
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak_MLPP");
  // Enrolment at once, then the credit with the unit-wallet balance, both through the MLPP pipe.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM M-MS",
                                                  "MultiSpeak_MLPP:SETCREDIT M-MS units=12.5"}));
  auto notes = Notes();
  // Sorted so that the check does not depend on which of the two notes is written first.
  std::sort(notes.begin(), notes.end());
  EXPECT_EQ(notes, (std::vector<std::string>{
                       "comchange|com-type for meter changed from MultiSpeak to MultiSpeak_MLPP|alice",
                       "unit-adjustment|SETCREDIT 12.500000 units sent to meter M-MS|system",
                   }));

  // The mark and the queue table have to be reset together. With the two old queue rows left in
  // place, Commands would wait for three new lines where one comes.
  seen_ = fake_->Lines().size();
  testing::RunSQL(srv_->dbName(), "DELETE FROM mq; DELETE FROM life;");
  auto out = Change("M-MS", "MultiSpeak");
  ASSERT_EQ(out.status, 200) << out.body;
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak");
  // Withdrawal still goes through the MLPP connector.
  EXPECT_EQ(Commands(), std::vector<std::string>{"MultiSpeak_MLPP:UNENROLLPPM M-MS"});
  EXPECT_EQ(Notes(), std::vector<std::string>{"comchange|com-type for meter changed from MultiSpeak_MLPP to MultiSpeak|alice"});
}

TEST_F(ComsTest, OtherSwitchesSendNothing) {
  // The type the meter has: nothing written at all.
  auto same = Change("M-STS", "STS");
  EXPECT_EQ(same.status, 200);
  // The empty data object tells the caller that no meter was changed, unlike the list of meters a
  // real change returns.
  EXPECT_EQ(same.body, R"({"error":0,"data":{}})");
  EXPECT_TRUE(Notes().empty());

  auto sts = Change("M-STS", "MultiSpeak");
  ASSERT_EQ(sts.status, 200) << sts.body;
  EXPECT_EQ(ComOf("M-STS"), "MultiSpeak");
  EXPECT_EQ(Notes(), std::vector<std::string>{"comchange|com-type for meter changed from STS to MultiSpeak|alice"});
  // Neither type is the MLPP one, so the row and the note change but the meter has nothing to be
  // told.
  EXPECT_TRUE(Commands().empty());
}

// A change is filed under the meter's own portal. A user who may act in every
// portal naming another one is refused: its customer look-up, notes and
// queue rows would go to the wrong portal (demo's customer B1 and its wallet
// must not be read for other's meter).
TEST_F(ComsTest, TheMetersOwnPortalHoldsTheChange) {
  // Account B1 exists in both portals with different balances, so the units sent tell which wallet
  // was read: 99 for demo, 7 for other.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO customers (portal, account, name) VALUES ('demo', 'B1', 'Demo Bob'), ('other', 'B1', 'Bob');
    INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'B1', 'kWh', 99), ('other', 'B1', 'kWh', 7);
  )SQL");
  // Both users may act in every portal, so the refusal comes from the meter's own portal and not
  // from missing rights.
  for (const char* who : {"system", "root"}) {
    SCOPED_TRACE(who);
    auto r = As(who, "POST", "/meters/com-types/update-meter-coms",
                R"({"portal":"demo","serial_number":"M-OTHER","com_type":"MultiSpeak_MLPP"})");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, R"({"error":300,"error_message":"error occurred while updating meter com-type for requested )"
                      R"(meter meter M-OTHER belongs to another portal"})");
  }
  EXPECT_EQ(ComOf("M-OTHER"), "MultiSpeak");
  EXPECT_TRUE(Commands().empty());
  EXPECT_TRUE(Notes().empty());

  // Named with its own portal, the change goes through there.
  auto r = As("root", "POST", "/meters/com-types/update-meter-coms",
              R"({"portal":"other","serial_number":"M-OTHER","com_type":"MultiSpeak_MLPP"})");
  ASSERT_EQ(r.status, 200) << r.body;
  // 7 is the balance in portal other; 99 would mean that demo's wallet was used.
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM M-OTHER",
                                                  "MultiSpeak_MLPP:SETCREDIT M-OTHER units=7"}));
  auto portals = srv_->db().Query(Context{}, "SELECT DISTINCT portal FROM life");
  ASSERT_TRUE(portals);
  // Exactly one portal among all the notes, checked before the row is read.
  ASSERT_EQ(portals->size(), 1u);
  EXPECT_EQ(portals->rows[0].Str(0), "other");
}

TEST_F(ComsTest, ChangeRefusals) {
  const std::string prefix = "error occurred while updating meter com-type for requested meter ";
  // An empty reply means that just the status is checked.
  struct Case {
    std::string who, body;
    int status;
    std::string reply;
  };
  const Case cases[] = {
      {"alice", "[1", 400, R"({"error":300,"error_message":"failed to read POST body"})"},
      {"alice", R"({"portal":"other","serial_number":"M-OTHER","com_type":"STS"})", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"alice", R"({"portal":"demo","com_type":"STS"})", 400,
       R"({"error":201,"error_message":"no meter serialnumber given to update com-type for"})"},
      {"alice", R"({"portal":"demo","serial_number":"M-MS"})", 400,
       R"({"error":201,"error_message":"no com-type specified to switch meter to"})"},
      {"alice", R"({"portal":"demo","serial_number":"M-MS","com_type":"LoRa"})", 400,
       R"({"error":300,"error_message":")" + prefix + R"(invalid or unsupported com-type: LoRa"})"},
      {"alice", R"({"portal":"demo","serial_number":"NOPE","com_type":"STS"})", 400,
       R"({"error":300,"error_message":")" + prefix + R"(failed fetching information for meter NOPE"})"},
      // Another tenant's meter looks exactly like a missing one.
      {"alice", R"({"portal":"demo","serial_number":"M-OTHER","com_type":"STS"})", 400,
       R"({"error":300,"error_message":")" + prefix + R"(failed fetching information for meter M-OTHER"})"},
      {"", R"({"portal":"demo","serial_number":"M-MS","com_type":"STS"})", 401, ""},
  };
  for (const auto& c : cases) {
    auto r = As(c.who, "POST", "/meters/com-types/update-meter-coms", c.body);
    EXPECT_EQ(r.status, c.status) << c.body;
    if (!c.reply.empty()) {
      EXPECT_EQ(r.body, c.reply) << c.body;
    }
  }
  // Checked once after the whole table: none of the refused requests may have changed a row,
  // written a note or sent a command.
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak");
  EXPECT_EQ(ComOf("M-OTHER"), "MultiSpeak");
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(Commands().empty());

  // A row update that fails leaves the row, sends nothing and writes no note.
  testing::RunSQL(srv_->dbName(), R"SQL(
    CREATE TRIGGER meters_fault BEFORE UPDATE ON meters FOR EACH ROW
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'meters are read-only today';
  )SQL");
  // The trigger makes any update of a meter row fail until the next SetUp drops it.
  auto r = Change("M-MS", "MultiSpeak_MLPP");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, R"({"error":300,"error_message":")" + prefix +
                        R"(failed to update com-type for meter M-MS to MultiSpeak_MLPP"})");
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak");
  EXPECT_TRUE(Notes().empty());
  EXPECT_TRUE(Commands().empty());
}

TEST_F(ComsTest, CreditWithoutCustomerOrWithUnreadableWallet) {
  Context ctx;
  // These calls do not come through a request, so the context gets its configuration by hand.
  ctx.cfg = &srv_->env().cfg;
  auto lone = database::GetMeter(ctx, srv_->db(), "M-LONE", "");
  ASSERT_TRUE(lone);
  // Changes the record in memory alone; the row keeps MultiSpeak. The command goes to the pipe of
  // the type in the record it is given.
  lone->Com = "MultiSpeak_MLPP";
  // No customer for the account: the line goes out without units.
  EXPECT_TRUE(meter::sendCmd(ctx, srv_->db(), "demo", "SETCREDIT", *lone));
  EXPECT_EQ(Commands(), std::vector<std::string>{"MultiSpeak_MLPP:SETCREDIT M-LONE"});
  // The note states 0.000000 although the command itself carries no units.
  EXPECT_EQ(Notes(), std::vector<std::string>{"unit-adjustment|SETCREDIT 0.000000 units sent to meter M-LONE|system"});

  // A wallet that cannot be read must not set the meter's credit to 0: nothing is sent.
  seen_ = fake_->Lines().size();
  // Renaming the table makes the balance query fail, which is a different case from a missing
  // customer. The queue and the notes are emptied so that the checks below see just what follows.
  testing::RunSQL(srv_->dbName(), "DELETE FROM mq; DELETE FROM life; RENAME TABLE unitwallet TO unitwallet_away;");
  auto ms = database::GetMeter(ctx, srv_->db(), "M-MS", "");
  ASSERT_TRUE(ms);
  ms->Com = "MultiSpeak_MLPP";
  EXPECT_FALSE(meter::sendCmd(ctx, srv_->db(), "demo", "SETCREDIT", *ms));
  testing::RunSQL(srv_->dbName(), "RENAME TABLE unitwallet_away TO unitwallet;");
  // Serves as a marker: Commands returns all lines since the mark, so a credit that had slipped
  // out would stand in the list beside it.
  EXPECT_TRUE(meter::sendCmd(ctx, srv_->db(), "demo", "ENROLLPPM", *ms));  // arrives alone
  EXPECT_EQ(Commands(), std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM M-MS"});
  EXPECT_TRUE(Notes().empty());
}

TEST_F(ComsTest, SwitchInsideCallersTransaction) {
  Context ctx;
  ctx.cfg = &srv_->env().cfg;
  auto& pool = srv_->db();
  auto ms = database::GetMeter(ctx, pool, "M-MS", "");
  ASSERT_TRUE(ms);

  // The error returned by the function comes back from WithTx unchanged, with no text added around
  // it.
  auto st = database::WithTx(ctx, pool,
                             [&](database::Tx& tx) { return meter::TrinityUpdateCom(ctx, tx, "LoRa", *ms); });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "LoRa is not a valid com-type");
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak");

  // Rolled back: neither the row, nor the queue row, nor any line.
  st = database::WithTx(ctx, pool, [&](database::Tx& tx) -> Status {
    // The switch itself succeeds here, so what is undone below is undone by the caller's failure
    // alone.
    if (auto t = meter::TrinityUpdateCom(ctx, tx, "MultiSpeak_MLPP", *ms); !t) return t;
    // Since the record still holds the old type, it can be used again for the next attempt.
    EXPECT_EQ(ms->Com, "MultiSpeak") << "the caller's record is left as it was";
    return Fail("the caller gives up");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak");
  // With the queue row rolled back there is no line to wait for, and any that was sent all the
  // same would be listed.
  EXPECT_TRUE(Commands().empty());

  // Committed: the lines follow the commit, the queue row is the caller's.
  st = database::WithTx(ctx, pool, [&](database::Tx& tx) -> Status {
    if (auto t = meter::TrinityUpdateCom(ctx, tx, "MultiSpeak_MLPP", *ms); !t) return t;
    // A command sent earlier could reach the meter for a change that is then rolled back.
    EXPECT_EQ(fake_->Lines().size(), seen_) << "no line before the commit";
    return {};
  });
  ASSERT_TRUE(st) << st.error().msg;
  EXPECT_EQ(ComOf("M-MS"), "MultiSpeak_MLPP");
  EXPECT_EQ(Commands(), (std::vector<std::string>{"MultiSpeak_MLPP:ENROLLPPM M-MS",
                                                  "MultiSpeak_MLPP:SETCREDIT M-MS units=12.5"}));

  // A failed row update names the meter and type and fails the caller's
  // unit, which is rolled back whole.
  testing::RunSQL(srv_->dbName(), R"SQL(
    CREATE TRIGGER meters_fault BEFORE UPDATE ON meters FOR EACH ROW
      SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'meters are read-only today';
  )SQL");
  st = database::WithTx(ctx, pool, [&](database::Tx& tx) -> Status {
    // Succeeds, because the trigger guards meters and not customers. It is there to be undone: the
    // name must be gone once the second step has failed.
    if (auto p = database::RunQuery(ctx, tx, "UPDATE customers SET name = 'probe' WHERE account = 'A1'"); !p) return p;
    return meter::TrinityUpdateCom(ctx, tx, "STS", *ms);
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "failed to update com-type for meter M-MS to STS");
  auto probes = pool.QueryRow(ctx, "SELECT COUNT(*) FROM customers WHERE name = 'probe'");
  ASSERT_TRUE(probes);
  // 0 shows that the customer update was rolled back with the failed switch; a 1 would mean that
  // half of the unit was kept.
  EXPECT_EQ(probes->Int(0), 0);
}

TEST_F(ComsTest, ReportedMLPPStates) {
  struct Case {
    std::string body;
    std::vector<std::string> notes;
  };
  // A report without ppm_active counts as not in MLPP mode, so M-PP gets a note in the first case
  // and none in the third. The source is compared by exact case: "MultiSpeak" is passed over. In
  // the last case the key Serial_Number is accepted, and the unknown meter and the other portal's
  // meter yield no note without spoiling the one for M-MS.
  const Case cases[] = {
      {R"([{"serial_number":"M-PP","com_type_source":"multispeak"}])",
       {"com-type-mismatch|meter M-PP set to MultiSpeak_MLPP, but not in MLPP mode|system"}},
      {R"([{"serial_number":"M-PP","com_type_source":"MultiSpeak"}])", {}},
      {R"([{"serial_number":"M-PP","com_type_source":"multispeak","ppm_active":true}])", {}},
      {R"([{"Serial_Number":"M-MS","com_type_source":"multispeak","ppm_active":true},)"
       R"({"serial_number":"NOPE","com_type_source":"multispeak","ppm_active":true},)"
       R"({"serial_number":"M-OTHER","com_type_source":"multispeak","ppm_active":true}])",
       {"com-type-mismatch|meter M-MS set to MultiSpeak, but is currently in MLPP mode|system"}},
  };
  for (const auto& c : cases) {
    // Each case compares the complete list of notes, so those of the case before have to go.
    testing::RunSQL(srv_->dbName(), "DELETE FROM life;");
    auto r = As("alice", "POST", "/meters/com-types/validate-mlpp", c.body);
    EXPECT_EQ(r.status, 200) << c.body;
    EXPECT_EQ(r.body, R"({"error":0})");
    // The reply says nothing about the notes, so background work has to end before they are read.
    ASSERT_TRUE(tasks::WaitIdle(10s));
    EXPECT_EQ(Notes(), c.notes) << c.body;
  }
  // A single object where a list is expected is refused as a whole.
  auto bad = As("alice", "POST", "/meters/com-types/validate-mlpp", R"({"serial_number":"M-PP"})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.body, R"({"error":300,"error_message":"failed to read POST body"})");
  // A mismatch is noted but not corrected: the stored type stays and no command is sent.
  EXPECT_EQ(ComOf("M-PP"), "MultiSpeak_MLPP");
  EXPECT_TRUE(Commands().empty());
}

}  // namespace
}  // namespace vorla
