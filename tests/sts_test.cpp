// STS tokens over HTTP against a real MariaDB and a fake token generator that
// serves the token queue: what each command queues, answers and records, the
// generator's refusal, the give-up when it stays silent or answers late, the
// fake-token mode without a generator, another tenant's meter, a meter's last
// token, and that no token reaches the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "fakes/stsgen.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/users.h"

namespace vorla {
namespace {

using fakes::FakeStsGen;
using fakes::StsAnswer;
using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::ordered_json;

// Tests share these rows and count queue and transaction rows by serial number, so a new test
// should bring its own meter instead of borrowing one. Starting values are chosen to show a
// change: S-C-PRE begins as Arrears because toprepaid must turn it to PrePaid. S-C-TAMPER has an
// empty account and location, while S-UNASSIGNED carries the literal word unassigned, and AMI-1 is
// the meter that is not STS. Serial numbers are unique across portals, which lets the row helpers
// select without naming a portal.
constexpr const char* kFixtures = R"SQL(
  INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD'),
    ('fakeco', 'Fake Co', 'JMD');
  INSERT INTO meters (portal, account, locid, serialnumber, com, sgc, ststi, subtariff) VALUES
    ('demo', 'A1', 'L1', 'S-CLEAR', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-C-TI', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-C-FREE', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-C-ADD', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-C-PRE', 'STS', '600675', '1', 'Arrears'),
    ('demo', 'A1', 'L1', 'S-C-POST', 'STS', '600675', '1', 'PrePaid'),
    ('demo', '', '', 'S-C-TAMPER', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-C-SGC', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-C-KRN', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-REF', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A1', 'L1', 'S-LOG', 'STS', '600675', '1', 'PrePaid'),
    ('other', 'B1', 'L9', 'S-OTHER', 'STS', '700001', '2', 'PrePaid'),
    ('fakeco', 'F1', 'LF', 'S-FAKE', 'STS', '600111', '1', 'PrePaid'),
    ('demo', 'A2', 'L2', 'AMI-1', 'MultiSpeak', '', '', 'PrePaid'),
    ('demo', 'unassigned', 'unassigned', 'S-UNASSIGNED', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A7', 'L7', 'S-LAST', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A8', 'L8', 'S-LAST5', 'STS', '600675', '1', 'PrePaid'),
    ('demo', 'A9', 'L9', 'S-NOTX', 'STS', '600675', '1', 'PrePaid');
)SQL";

// One server, one database and one generator serve the whole suite, so rows written by one test
// stay visible to those after it. A request goes through Post and As to the server, which writes a
// stsmq row; the generator's current script decides how that row is answered, and TxRows,
// QueueRows and MeterRow then read the outcome straight from the database. GivesUpAtTheDeadline is
// the exception: it builds its own server and passes it to the same helpers.
class StsTest : public ::testing::Test {
 protected:
  // The order is fixed by what each step needs: the fixtures go into the server's database, and
  // the generator is built from the server's own database entry, so the server has to exist first.
  // Portal fakeco gets GenFakeTokens here, which FakeTokensWithoutAGenerator and
  // TokensNeverReachTheLog depend on.
  static void SetUpTestSuite() {
    logPath_ = testing::TestLogPath();

    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("sts"), [](config::Config& c) {
      c.StsConfig["fakeco"].GenFakeTokens = true;
    });
    testing::RunSQL(srv_->dbName(), kFixtures);
    testing::RunSQL(srv_->dbName(), testing::UsersSQL({{.login = "alice", .level = 2, .name = "Alice"}}));
    gen_ = std::make_unique<FakeStsGen>(FakeStsGen::Options{srv_->env().cfg.Databases["master"]});
    auto st = gen_->Start();
    ASSERT_TRUE(st) << st.error().msg;
  }
  static void TearDownTestSuite() {
    // The generator works on the database taken from the server's configuration, so it goes before
    // the server does.
    gen_.reset();
    srv_.reset();
  }
  void SetUp() override {
    // A script stays in force until it is replaced. Setting the default before each test keeps a
    // silent or fixed-token script from leaking into the next one.
    gen_->SetScript([](const fakes::StsRequest&) { return StsAnswer::Tokens(FakeStsGen::NewToken()); });
  }

  // Any name but "alice" goes out as the system user, so a further login needs its own branch here
  // or its requests would run with system rights.
  static HttpResponse As(TestServer& s, const std::string& who, const std::string& method,
                         const std::string& target, const std::string& body = "") {
    if (who == "alice") return s.DoBasic("alice", "alice-pw", method, target, body);
    return s.DoAsSystem(method, target, body);
  }
  static HttpResponse Post(const std::string& target, const std::string& body, const std::string& who = "system") {
    return As(*srv_, who, "POST", target, body);
  }

  // Turns each row into a map from column name to text, with SQL NULL shown as "NULL" so that it
  // differs from an empty string: an unset stskeyrev reads "NULL", an unanswered token1 reads "".
  // The arg is bound to the one placeholder in sql. A failed query is reported as a non-fatal
  // failure and gives an empty list, because a function that returns a value cannot use ASSERT;
  // callers therefore check the size before indexing.
  static std::vector<std::map<std::string, std::string>> Select(database::Database& db, const std::string& sql,
                                                                const std::string& arg) {
    Context ctx;
    auto rows = db.Query(ctx, sql, arg);
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<std::map<std::string, std::string>> out;
    if (!rows) return out;
    for (const auto& row : *rows) {
      std::map<std::string, std::string> m;
      for (size_t i = 0; i < rows->columns->size(); ++i) m[(*rows->columns)[i]] = row.IsNull(i) ? "NULL" : row.Str(i);
      out.push_back(std::move(m));
    }
    return out;
  }
  // Rows come in the order of uniq, so back() is the latest one. The creation time differs on
  // every run and is therefore reduced to a "1" or "0" telling whether it is set. A null s means
  // the suite's shared server.
  static std::vector<std::map<std::string, std::string>> TxRows(const std::string& serial, TestServer* s = nullptr) {
    return Select((s ? *s : *srv_).db(),
                  "SELECT portal, login, account, locid, serialnumber, type, status, substatus, amount, cctrans, "
                  "authcode, payinfo, description, wh, source, arrears, charges, services, ststoken, paid, currency, "
                  "created IS NOT NULL AS has_created FROM transactions WHERE serialnumber = ? ORDER BY uniq",
                  serial);
  }
  // The serial number sits in the column edsn here. As in TxRows, the completion time is reduced
  // to "1" or "0" and the newest row comes last.
  static std::vector<std::map<std::string, std::string>> QueueRows(const std::string& serial,
                                                                   TestServer* s = nullptr) {
    return Select((s ? *s : *srv_).db(),
                  "SELECT uniq, portal, status, command, token1, token2, completedatetime IS NOT NULL AS completed "
                  "FROM stsmq WHERE edsn = ? ORDER BY uniq",
                  serial);
  }
  // A missing meter gives an empty map. Indexing that map yields "", so a check against a
  // non-empty value fails cleanly instead of reading out of range.
  static std::map<std::string, std::string> MeterRow(const std::string& serial) {
    auto rows = Select(srv_->db(),
                       "SELECT sgc, ststi, subtariff, servicestatus, stskeyrev FROM meters WHERE serialnumber = ?",
                       serial);
    return rows.empty() ? std::map<std::string, std::string>{} : rows.front();
  }
  // Counts the whole queue over all portals and meters, so a row written under an unexpected
  // serial number is noticed as well.
  static int64_t QueueCount() { return testing::Count(srv_->db(), "SELECT COUNT(*) FROM stsmq"); }

  // Builds the expected body as text. Replies are compared byte for byte, which is why Json is the
  // ordered variant: keys come out in the order they are added here. An empty token leaves its key
  // out altogether, so Reply("changekrn", "S-REF") is
  // {"error":0,"data":{"sts_command":"changekrn","serialnumber":"S-REF"}}.
  static std::string Reply(const std::string& command, const std::string& serial, const std::string& t1 = "",
                           const std::string& t2 = "") {
    Json data = {{"sts_command", command}, {"serialnumber", serial}};
    if (!t1.empty()) data["token1"] = t1;
    if (!t2.empty()) data["token2"] = t2;
    return Json{{"error", 0}, {"data", data}}.dump();
  }
  // The code is the one inside the body and is independent of the HTTP status: 300 comes with
  // status 400 from the command routes but with 500 from get-last-sts-token.
  static std::string Refusal(int code, const std::string& msg) {
    return Json{{"error", code}, {"error_message", msg}}.dump();
  }

  static inline std::string logPath_;
  static inline std::unique_ptr<TestServer> srv_;
  static inline std::unique_ptr<FakeStsGen> gen_;
};

TEST_F(StsTest, ClearCreditEndToEnd) {
  // The same command under both route prefixes; each request counts the
  // meter's earlier ones of the last ten minutes in its time offset.
  const std::vector<std::string> prefixes = {"/sts/", "/meters/coms/sts/", "/sts/"};
  for (size_t i = 0; i < prefixes.size(); ++i) {
    SCOPED_TRACE(prefixes[i]);
    const std::string token = FakeStsGen::NewToken();
    // The token is captured by value because the generator keeps the script after this iteration's
    // string is gone.
    gen_->SetScript([token](const fakes::StsRequest&) { return StsAnswer::Tokens(token); });

    auto r = Post(prefixes[i] + "clearcredit", R"({"portal":"demo","serial_number":"S-CLEAR"})");
    EXPECT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.body, Reply("clear", "S-CLEAR", token));

    auto q = gen_->LastFor("S-CLEAR");
    EXPECT_EQ(q.portal, "demo");
    EXPECT_EQ(q.status, "REQ0");
    EXPECT_EQ(q.command, "clear");
    EXPECT_EQ(q.sgc, "600675");
    EXPECT_EQ(q.ti, "1");
    // The amount is text, right-aligned to eight characters: five spaces and "0.0" here, four
    // spaces and "12.5" in the freeissue case below.
    EXPECT_EQ(q.kwh, "     0.0");
    EXPECT_EQ(q.newsgc, "");
    // Each earlier request adds 60, so the three passes expect 0, 60 and 120. This holds only
    // while no other test has queued a command for S-CLEAR on the shared server;
    // BadRequestsWriteNothing uses the same meter but must leave no row.
    EXPECT_EQ(q.timeoffset, static_cast<int64_t>(60 * i));
    EXPECT_FALSE(q.requestdatetime.empty());

    auto tx = TxRows("S-CLEAR");
    // Transactions add up over the passes, one for each. Being an ASSERT, it also guards the
    // back() below.
    ASSERT_EQ(tx.size(), i + 1);
    // The whole row is compared, so a column added to the SELECT in TxRows needs an entry here
    // too.
    const std::map<std::string, std::string> want = {
        {"portal", "demo"},     {"login", "system"},     {"account", "A1"},        {"locid", "L1"},
        {"serialnumber", "S-CLEAR"}, {"type", "MGMT"},   {"status", "APPROVED"},   {"substatus", "CLEAR"},
        {"amount", "0.0000"},   {"cctrans", "0"},        {"authcode", "0"},        {"payinfo", ""},
        {"description", ""},    {"wh", "0"},             {"source", "web"},        {"arrears", "0.0000"},
        {"charges", "0.0000"},  {"services", "0.0000"},  {"ststoken", token},      {"paid", "0.0000"},
        {"currency", "FREE"},   {"has_created", "1"}};
    EXPECT_EQ(tx.back(), want);
  }
}

// Each case has a meter to itself, which is what allows the exact checks below: one queue row, one
// transaction and a time offset of 0.
TEST_F(StsTest, CommandsQueueAnswerAndRecord) {
  struct Case {
    std::string route, serial, body;  // body: the fields beside portal and serial_number
    bool twoTokens;
    // The queue row; an empty command: none is written.
    std::string qCommand, qKwh, qTI, qSGC, qNewSGC;
    // The sts_command in the answer, which need not be the queued command: addcredit is queued as
    // "issue" but answered as "addcredit", while freeissue is queued and answered as "issue".
    std::string reply;
    // The transaction row; an empty type: none is written.
    std::string txType, txSubstatus, txWh, txAccount, txLocID;
    // Meter columns after the command.
    std::map<std::string, std::string> meter;
  };
  // For freeissue, 12.5 units are queued as "    12.5" kWh and recorded as 12500 Wh, with both
  // tokens joined in one column. The addcredit case queues the same values but must leave no
  // transaction. For changeti the queue row already carries the new index 2, not the 1 the meter
  // had. An empty substatus beside a filled type, as for toprepaid, is an exact expectation and
  // not a skipped check.
  const std::vector<Case> cases = {
      {"changeti", "S-C-TI", R"("ti":"2")", false, "ststi", "     0.0", "2", "600675", "", "ststi", "MGMT", "STSTI",
       "0", "A1", "L1", {{"ststi", "2"}}},
      {"freeissue", "S-C-FREE", R"("units":12.5)", true, "issue", "    12.5", "1", "600675", "", "issue", "FREE",
       "FREE", "12500", "A1", "L1", {{"ststi", "1"}, {"subtariff", "PrePaid"}}},
      {"addcredit", "S-C-ADD", R"("units":12.5)", false, "issue", "    12.5", "1", "600675", "", "addcredit", "", "",
       "", "", "", {}},
      {"toprepaid", "S-C-PRE", "", false, "toprepaid", "     0.0", "1", "600675", "", "toprepaid", "MGMT", "", "0",
       "A1", "L1", {{"subtariff", "PrePaid"}}},
      {"topostpaid", "S-C-POST", "", false, "topostpaid", "     0.0", "1", "600675", "", "topostpaid", "MGMT", "",
       "0", "A1", "L1", {{"subtariff", "Arrears"}}},
      // A meter without account or location records them as unassigned.
      {"tamperreset", "S-C-TAMPER", "", false, "tamper", "     0.0", "1", "600675", "", "tamper", "MGMT", "TAMPER",
       "0", "unassigned", "unassigned", {}},
      // The token is built for the old SGC; the meter keeps its service status.
      {"changesgc", "S-C-SGC", R"("old_sgc":"111111","new_sgc":"222222")", false, "changesgc", "     0.0", "1",
       "111111", "222222", "changesgc", "MGMT", "SGCCHANGE", "0", "A1", "L1",
       {{"sgc", "222222"}, {"servicestatus", "0"}}},
      // A new key revision number is recorded without a token.
      {"changekrn", "S-C-KRN", R"("krn":2)", false, "", "", "", "", "", "changekrn", "", "", "", "", "",
       {{"stskeyrev", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.route);
    // With one token t2 stays empty, and Reply then expects no token2 key at all.
    const std::string t1 = FakeStsGen::NewToken(), t2 = c.twoTokens ? FakeStsGen::NewToken() : "";
    gen_->SetScript([t1, t2](const fakes::StsRequest&) { return StsAnswer::Tokens(t1, t2); });
    // The fields are joined as text, so c.body must be a valid fragment without a leading comma.
    // The first case gives {"portal":"demo","serial_number":"S-C-TI","ti":"2"}.
    std::string body = R"({"portal":"demo","serial_number":")" + c.serial + "\"";
    if (!c.body.empty()) body += "," + c.body;
    body += "}";

    auto r = Post("/sts/" + c.route, body);
    EXPECT_EQ(r.status, 200) << r.error;
    // The script would hand out t1 even for changekrn, so a command that wrongly went to the queue
    // would show a token in its reply.
    EXPECT_EQ(r.body, c.qCommand.empty() ? Reply(c.reply, c.serial) : Reply(c.reply, c.serial, t1, t2));

    auto queued = QueueRows(c.serial);
    if (c.qCommand.empty()) {
      EXPECT_TRUE(queued.empty());
    } else {
      ASSERT_EQ(queued.size(), 1u);
      auto q = gen_->LastFor(c.serial);
      EXPECT_EQ(q.command, c.qCommand);
      EXPECT_EQ(q.kwh, c.qKwh);
      EXPECT_EQ(q.ti, c.qTI);
      EXPECT_EQ(q.sgc, c.qSGC);
      EXPECT_EQ(q.newsgc, c.qNewSGC);
      EXPECT_EQ(q.timeoffset, 0);
    }

    auto tx = TxRows(c.serial);
    if (c.txType.empty()) {
      EXPECT_TRUE(tx.empty());
    } else {
      ASSERT_EQ(tx.size(), 1u);
      EXPECT_EQ(tx[0]["type"], c.txType);
      EXPECT_EQ(tx[0]["substatus"], c.txSubstatus);
      EXPECT_EQ(tx[0]["wh"], c.txWh);
      EXPECT_EQ(tx[0]["account"], c.txAccount);
      EXPECT_EQ(tx[0]["locid"], c.txLocID);
      // Two tokens are stored in one column with "-" between them; a single token is stored bare.
      EXPECT_EQ(tx[0]["ststoken"], c.twoTokens ? t1 + "-" + t2 : t1);
      EXPECT_EQ(tx[0]["status"], "APPROVED");
    }
    auto m = MeterRow(c.serial);
    // Only the columns a case lists are compared. For addcredit and tamperreset the map is empty,
    // so nothing about the meter is checked.
    for (const auto& [col, want] : c.meter) EXPECT_EQ(m[col], want) << col;
  }
}

TEST_F(StsTest, BadRequestsWriteNothing) {
  // Earlier tests have left rows in the queue, so the check compares with this count and not with
  // zero.
  const auto before = QueueCount();
  // This request passes the checks on the body and fails only at the meter lookup, which is why it
  // has code 300 where a missing field has 201.
  const auto clearNone = Refusal(300, "Failed generating clear credit token for meter S-NONE error: failed to get "
                                      "meter STS info: sql: no rows in result set");
  struct Case {
    std::string who, method, target, body;
    int status;
    std::string reply;
  };
  // Portal and meter are valid, so a refusal of a body built on this fragment comes from what is
  // added to it or left out of it.
  const std::string demo = R"("portal":"demo","serial_number":"S-CLEAR")";
  const std::string unreadable = Refusal(200, "failed to read JSON from request body");
  // Keys of nested objects count too: 100,000 of them in under 700 KB.
  std::string wide = "{" + demo + R"(,"krn":2,"x":[)";
  // Ten keys in 61 characters. The 10,000 copies give 100,000 nested keys and about 620 KB, and
  // portal, serial_number, krn and x bring the total to 100,004, just over the cap. Counting only
  // the top level would find four keys and let the request through. The nesting is three levels
  // deep, well under the limit of 64, so the key cap is what answers.
  const std::string ten = R"({"a":0,"b":0,"c":0,"d":0,"e":0,"f":0,"g":0,"h":0,"i":0,"j":0})";
  for (int i = 0; i < 10000; ++i) wide += (i ? "," : "") + ten;
  wide += "]}";
  // Texts are compared exactly as the service sends them, spelling included. Zero units count as
  // none given. The numbers sit at different limits: 1e400 is beyond a double, 1e39 fits a double
  // but not a float, and 9223372036854775808 is one more than a signed 64-bit integer holds. An
  // oversized number in ken refuses the request although its krn is valid. The 405 answer is plain
  // text ending in a newline, not JSON.
  const std::vector<Case> cases = {
      {"system", "POST", "/sts/freeissue", "{" + demo + "}", 400, Refusal(201, "no unit value given")},
      {"system", "POST", "/sts/freeissue", "{" + demo + R"(,"units":0})", 400, Refusal(201, "no unit value given")},
      {"system", "POST", "/sts/addcredit", "{" + demo + "}", 400, Refusal(201, "no unit value given")},
      {"system", "POST", "/sts/changeti", "{" + demo + R"(,"ti":""})", 400, Refusal(201, "no new TI given")},
      {"system", "POST", "/sts/changesgc", "{" + demo + R"(,"old_sgc":"1"})", 400, Refusal(201, "now new SGC given")},
      {"system", "POST", "/sts/changesgc", "{" + demo + R"(,"new_sgc":"1"})", 400, Refusal(201, "no old SGC given")},
      {"system", "POST", "/sts/changekrn", "{" + demo + "}", 400, Refusal(201, "no new KRN given")},
      {"system", "POST", "/sts/", "{" + demo + "}", 400, Refusal(300, "Invalid STS command for meter S-CLEAR")},
      {"system", "POST", "/meters/coms/sts/bogus", "{" + demo + "}", 400,
       Refusal(300, "Invalid STS command for meter S-CLEAR")},
      // The body is checked before the command word.
      {"system", "POST", "/sts/bogus", R"({"portal":"nope","serial_number":"S-CLEAR"})", 400,
       Refusal(201, "invalid portal given")},
      {"system", "POST", "/sts/clearcredit", R"({"portal":"demo"})", 400, Refusal(201, "no meter serialnumber given")},
      {"system", "POST", "/sts/clearcredit", "", 400, Refusal(200, "failed to read JSON from request body")},
      {"system", "POST", "/sts/clearcredit", "not json", 400, Refusal(200, "failed to read JSON from request body")},
      {"system", "POST", "/sts/clearcredit", R"([1,2])", 400, Refusal(200, "failed to read JSON from request body")},
      {"system", "POST", "/sts/freeissue", "{" + demo + R"(,"units":"12"})", 400,
       Refusal(200, "failed to read JSON from request body")},
      {"system", "POST", "/sts/changekrn", "{" + demo + R"(,"krn":2.5})", 400,
       Refusal(200, "failed to read JSON from request body")},
      // Numbers no field can hold, and bodies beyond the reader's caps.
      {"system", "POST", "/sts/freeissue", "{" + demo + R"(,"units":1e400})", 400, unreadable},
      {"system", "POST", "/sts/freeissue", "{" + demo + R"(,"units":1e39})", 400, unreadable},
      {"system", "POST", "/sts/changekrn", "{" + demo + R"(,"krn":9223372036854775808})", 400, unreadable},
      {"system", "POST", "/sts/changekrn", "{" + demo + R"(,"ken":-1e400,"krn":2})", 400, unreadable},
      {"system", "POST", "/sts/changekrn",
       "{" + demo + R"(,"krn":2,"x":)" + std::string(10000, '[') + std::string(10000, ']') + "}", 400,
       Refusal(200, "failed to read JSON from request body: nested deeper than 64 levels")},
      {"system", "POST", "/sts/changekrn", wide, 400,
       Refusal(200, "failed to read JSON from request body: more than 100000 keys in the body")},
      // Keys are matched regardless of case; a serial number no meter has.
      {"system", "POST", "/sts/clearcredit", R"({"Portal":"demo","SERIAL_NUMBER":"S-NONE"})", 400, clearNone},
      // A portal the user may not act in is refused like an unknown one.
      {"alice", "POST", "/sts/clearcredit", R"({"portal":"other","serial_number":"S-OTHER"})", 400,
       Refusal(201, "invalid portal given")},
      {"system", "GET", "/sts/clearcredit", "", 405, "Method GET is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + " " + c.body);
    auto r = As(*srv_, c.who, c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.reply);
  }
  // An unchanged count covers all the cases at once, including those that name another meter or
  // portal.
  EXPECT_EQ(QueueCount(), before);
  EXPECT_EQ(MeterRow("S-CLEAR")["ststi"], "1");
  // Several refused bodies carried a valid krn of 2, so a NULL here shows that none of them was
  // applied before the refusal.
  EXPECT_EQ(MeterRow("S-CLEAR")["stskeyrev"], "NULL");
}

// A key revision for a meter the request's portal does not have changes
// nothing and is answered as a missing meter is on the other commands; the
// same revision again is no failure.
TEST_F(StsTest, ChangeKRNOfAMissingMeter) {
  auto gone = [](const std::string& serial) {
    return Refusal(300, "Failed generating change krn tokens for meter " + serial +
                            " error: failed to update meter KRN: sql: no rows in result set");
  };
  struct Case {
    std::string who, body, reply;
  };
  // S-OTHER and S-FAKE exist, but in other portals than the demo named in the request. The system
  // user is refused as well, so it is the portal in the request that limits the update and not
  // merely the rights of the user.
  const std::vector<Case> cases = {
      {"system", R"({"portal":"demo","serial_number":"S-NONE","krn":3})", gone("S-NONE")},
      {"system", R"({"portal":"demo","serial_number":"S-OTHER","krn":3})", gone("S-OTHER")},
      {"alice", R"({"portal":"demo","serial_number":"S-OTHER","krn":3})", gone("S-OTHER")},
      {"alice", R"({"portal":"demo","serial_number":"S-FAKE","krn":3})", gone("S-FAKE")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.body);
    auto r = Post("/sts/changekrn", c.body, c.who);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, c.reply);
  }
  // The replies alone would not show an update made in the wrong portal, so the two meters are
  // read back.
  EXPECT_EQ(MeterRow("S-OTHER")["stskeyrev"], "NULL");
  EXPECT_EQ(MeterRow("S-FAKE")["stskeyrev"], "NULL");

  // The second pass writes the 7 that is already there. MariaDB can report zero affected rows for
  // such an update, and that must not be taken for a missing meter.
  for (int i = 0; i < 2; ++i) {
    auto r = Post("/meters/coms/sts/changekrn", R"({"portal":"demo","serial_number":"S-REF","krn":7})", "alice");
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(r.body, Reply("changekrn", "S-REF"));
  }
  EXPECT_EQ(MeterRow("S-REF")["stskeyrev"], "7");
}

TEST_F(StsTest, GeneratorRefusal) {
  struct Case {
    std::string token1;
    bool refused;
  };
  // What counts as a refusal is "Error: " followed by a number, with or without text after it. The
  // third answer starts the same way but has no number, so it passes as an ordinary token. The
  // code itself does not reach the caller: 12 and 7 give the same message.
  const std::vector<Case> cases = {
      {"Error: 12 invalid SGC", true},
      {"Error: 7", true},
      {"Error: x is a token all the same", false},
  };
  // Expected transactions for S-REF so far: 0 after each refusal and 1 after the last case. The
  // key revision test uses this meter too but records no transaction.
  size_t recorded = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token1);
    gen_->SetScript([t = c.token1](const fakes::StsRequest&) { return StsAnswer::Refuse(t); });
    auto r = Post("/sts/clearcredit", R"({"portal":"demo","serial_number":"S-REF"})");
    if (c.refused) {
      EXPECT_EQ(r.status, 400);
      EXPECT_EQ(r.body, Refusal(300, "Failed generating clear credit token for meter S-REF error: invalid parameters "
                                     "passed to omrix module, verify SGC, TI, KRN for the meter before attempting "
                                     "again"));
    } else {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.body, Reply("clear", "S-REF", c.token1));
      ++recorded;
    }
    // The queue row keeps the generator's answer; only tokens are recorded.
    auto q = QueueRows("S-REF");
    // Each pass adds a queue row, so the answer under test is in the last one.
    ASSERT_FALSE(q.empty());
    EXPECT_EQ(q.back()["token1"], c.token1);
    EXPECT_EQ(TxRows("S-REF").size(), recorded);
  }
}

TEST_F(StsTest, GivesUpAtTheDeadline) {
  // A server of its own that waits a short while for the generator.
  TestServer s(testing::UniqueDBName("sts_giveup"), [](config::Config& c) { c.Svc.StsTokenTimeoutMs = 300; });
  testing::RunSQL(s.dbName(), kFixtures);
  FakeStsGen gen(FakeStsGen::Options{s.env().cfg.Databases["master"]});
  ASSERT_TRUE(gen.Start());
  const std::string body = R"({"portal":"demo","serial_number":"S-CLEAR"})";
  const std::string gaveUp = Refusal(300, "Failed generating clear credit token for meter S-CLEAR error: failed "
                                          "getting a response from omrix: context deadline exceeded");

  // Silence: the row stays as it was written.
  gen.SetScript([](const fakes::StsRequest&) { return StsAnswer::Silent(); });
  auto r = As(s, "system", "POST", "/sts/clearcredit", body);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, gaveUp);
  auto q = QueueRows("S-CLEAR", &s);
  ASSERT_EQ(q.size(), 1u);
  // The service leaves the row open when it gives up: the status is still the one it was queued
  // with and no token is filled in.
  EXPECT_EQ(q[0]["status"], "REQ0");
  EXPECT_EQ(q[0]["token1"], "");

  // A late answer: the reply has gone before the tokens arrive, and they are
  // never recorded.
  const std::string late = FakeStsGen::NewToken();
  // The answer comes after 1500 ms against a limit of 300 ms, so the request has given up long
  // before the tokens are written.
  gen.SetScript(
      [late](const fakes::StsRequest&) { return StsAnswer::Tokens(late).Late(std::chrono::milliseconds(1500)); });
  r = As(s, "system", "POST", "/sts/clearcredit", body);
  EXPECT_EQ(r.status, 400) << r.error;
  EXPECT_EQ(r.body, gaveUp);
  // Waits until the generator has dealt with this very row. Without the wait, the token1 check
  // would race with the late write, and the check for no transactions would run too early to mean
  // anything.
  ASSERT_TRUE(gen.WaitForServed(gen.LastFor("S-CLEAR").uniq));
  q = QueueRows("S-CLEAR", &s);
  ASSERT_EQ(q.size(), 2u);
  EXPECT_EQ(q[1]["token1"], late);
  EXPECT_TRUE(TxRows("S-CLEAR", &s).empty());

  // Both unanswered requests still count towards the meter's time offset.
  gen.SetScript([](const fakes::StsRequest&) { return StsAnswer::Tokens(FakeStsGen::NewToken()); });
  r = As(s, "system", "POST", "/sts/clearcredit", body);
  EXPECT_EQ(r.status, 200) << r.body;
  // Two earlier requests at 60 each make 120, although neither of them got a token in time.
  EXPECT_EQ(gen.LastFor("S-CLEAR").timeoffset, 120);
  EXPECT_EQ(TxRows("S-CLEAR", &s).size(), 1u);
}

TEST_F(StsTest, FakeTokensWithoutAGenerator) {
  // The generator leaves the portal's rows alone: the service serves them.
  gen_->SetScript([](const fakes::StsRequest& q) {
    return q.portal == "fakeco" ? StsAnswer::Silent() : StsAnswer::Tokens(FakeStsGen::NewToken());
  });
  auto r = Post("/sts/clearcredit", R"({"portal":"fakeco","serial_number":"S-FAKE"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto data = Json::parse(r.body)["data"];
  // "T" and 19 digits.
  auto shaped = [](const std::string& t) {
    return t.size() == 20 && t[0] == 'T' && t.find_first_not_of("0123456789", 1) == std::string::npos;
  };
  // A missing key reads as "", which fails the shape check below instead of throwing.
  const std::string t1 = data.value("token1", ""), t2 = data.value("token2", "");
  EXPECT_TRUE(shaped(t1)) << t1;
  EXPECT_TRUE(shaped(t2)) << t2;
  EXPECT_NE(t1, t2);

  auto q = QueueRows("S-FAKE");
  // Expects the first queue row of S-FAKE, so this test has to run before TokensNeverReachTheLog,
  // which queues another for the same meter.
  ASSERT_EQ(q.size(), 1u);
  // A row served by the service itself ends as CREATED with its completion time set, unlike the
  // REQ0 of a row still waiting.
  EXPECT_EQ(q[0]["status"], "CREATED");
  EXPECT_EQ(q[0]["token1"], t1);
  EXPECT_EQ(q[0]["token2"], t2);
  EXPECT_EQ(q[0]["completed"], "1");
  auto tx = TxRows("S-FAKE");
  ASSERT_EQ(tx.size(), 1u);
  EXPECT_EQ(tx[0]["ststoken"], t1 + "-" + t2);
}

TEST_F(StsTest, AnotherTenantsMeterLooksMissing) {
  const std::string gone = "Failed generating clear credit token for meter %s error: failed to get meter STS info: "
                           "sql: no rows in result set";
  // Puts the serial number in place of the two characters "%s". Using one template for both meters
  // is the point: apart from the serial number, the answers for a foreign meter and for one that
  // does not exist must be identical.
  auto text = [&](const std::string& serial) {
    std::string msg = gone;
    msg.replace(msg.find("%s"), 2, serial);
    return Refusal(300, msg);
  };

  auto r = Post("/sts/clearcredit", R"({"portal":"demo","serial_number":"S-OTHER"})", "alice");
  EXPECT_EQ(r.status, 400);
  EXPECT_EQ(r.body, text("S-OTHER"));
  r = Post("/sts/clearcredit", R"({"portal":"demo","serial_number":"S-NONE"})", "alice");
  EXPECT_EQ(r.body, text("S-NONE"));
  // Has to come before the system user's request at the end, which does queue a row for S-OTHER.
  EXPECT_TRUE(QueueRows("S-OTHER").empty());

  auto lastOther = As(*srv_, "alice", "GET", "/meters/get-last-sts-token?serialnumber=S-OTHER");
  auto lastNone = As(*srv_, "alice", "GET", "/meters/get-last-sts-token?serialnumber=S-NONE");
  EXPECT_EQ(lastOther.status, 500);
  // Nothing follows "ID: " because the query gave a serial number and no ID.
  EXPECT_EQ(lastOther.body, Refusal(300, "failed looking up meter information no meter found with serial number: "
                                         "S-OTHER or ID: "));
  EXPECT_EQ(lastNone.body, Refusal(300, "failed looking up meter information no meter found with serial number: "
                                        "S-NONE or ID: "));

  // The system user acts in every portal.
  r = Post("/sts/clearcredit", R"({"portal":"other","serial_number":"S-OTHER"})");
  EXPECT_EQ(r.status, 200) << r.body;
  // The code is the one stored for S-OTHER in the fixtures, so the request was built from that
  // tenant's meter.
  EXPECT_EQ(gen_->LastFor("S-OTHER").sgc, "700001");
}

TEST_F(StsTest, LastToken) {
  // The expected token is neither the newest row nor the oldest. Two newer rows have an empty or
  // NULL token, and one has a token but belongs to the account OLD, not to the meter's present
  // account A7. That leaves AAA-BBB as the latest match, ahead of the older OLDTOKEN.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO transactions (portal, login, account, locid, serialnumber, created, type, status, ststoken, wh) VALUES
      ('demo', 'bob', 'A7', 'L7', 'S-LAST', NOW() - INTERVAL 2 DAY, 'MGMT', 'APPROVED', 'OLDTOKEN', 1000),
      ('demo', 'bob', 'A7', 'L7', 'S-LAST', NOW() - INTERVAL 1 DAY, 'FREE', 'APPROVED', 'AAA-BBB', 12346),
      ('demo', 'bob', 'A7', 'L7', 'S-LAST', NOW(), 'cash', 'APPROVED', '', 99000),
      ('demo', 'bob', 'A7', 'L7', 'S-LAST', NOW(), 'cash', 'APPROVED', NULL, 99000),
      ('demo', 'bob', 'OLD', 'L7', 'S-LAST', NOW(), 'MGMT', 'APPROVED', 'FORMERACCOUNT', 99000),
      ('demo', 'bob', 'A8', 'L8', 'S-LAST5', NOW(), 'MGMT', 'APPROVED', 'FIVE', 5);
  )SQL");
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Units are Wh divided by 1000 and rounded to two decimals: 12346 Wh is 12.346 and gives 12.35,
  // and 5 Wh is 0.005 and gives 0.01, not 0. An empty serial number and an absent one are answered
  // alike with 400, whereas a meter that cannot deliver a token gives 500.
  const std::vector<Case> cases = {
      {"serialnumber=S-LAST", 200, R"({"error":0,"data":{"serial_number":"S-LAST","token":"AAA-BBB","units":12.35}})"},
      {"serialnumber=S-LAST5", 200, R"({"error":0,"data":{"serial_number":"S-LAST5","token":"FIVE","units":0.01}})"},
      {"serialnumber=AMI-1", 500, Refusal(300, "meter is not an STS meter")},
      {"serialnumber=S-UNASSIGNED", 500, Refusal(300, "meter is not attached to a customer acocunt")},
      {"serialnumber=S-NOTX", 500,
       Refusal(300, "failed looking up last transaction: no previous transaction with STS token for account and "
                    "meter")},
      {"serialnumber=", 400, Refusal(200, "no meter given")},
      {"", 400, Refusal(200, "no meter given")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = srv_->DoAsSystem("GET", "/meters/get-last-sts-token?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
  }
  EXPECT_EQ(srv_->DoAsSystem("POST", "/meters/get-last-sts-token?serialnumber=S-LAST").status, 405);
}

TEST_F(StsTest, TransactionReader) {
  // Reads through the database layer without HTTP. The ids are given explicitly so that the test
  // can ask for them. Row 9001 has a NULL created and row 9002 a NULL lastmod, so both time
  // columns are tried with and without a value. Row 9003 names a portal that has no row in
  // portals.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO portals (portal, portalname, mnytext) VALUES ('nocode', 'No code', '');
    INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, lastmod, type, status,
                              ststoken, wh, paid, amount, services, bt3wh, bt3amt, levy2, vendortrans, units) VALUES
      (9001, 'demo', 'bob', 'R1', 'L1', 'S-R', NULL, '2024-05-06 07:08:09', 'cash', 'APPROVED', 'TOK', 42,
       0.125, -0.125, 12.34, 700, 1.5, 2.25, 3, 'kWh'),
      (9002, 'nocode', 'bob', 'R1', 'L1', 'S-R', '2024-05-06 07:08:09', NULL, 'cash', 'APPROVED', NULL, 0,
       7.5, 0, 0, NULL, NULL, NULL, 0, ''),
      (9003, 'gone', 'bob', 'R1', 'L1', 'S-R', NOW(), NOW(), 'cash', 'APPROVED', '', 0, 0, 0, 0, 0, 0, 0, 0, '');
  )SQL");
  Context ctx;
  auto& db = srv_->db();
  // A NULL time is read as one second after the epoch, not as zero, so code that looks for an
  // unset time must compare with this value.
  const auto epochPlusOne = database::Time{std::chrono::seconds{1}};  // the suite runs in UTC

  auto t = database::GetTransaction(ctx, db, 9001);
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(t->Uniq, 9001);
  EXPECT_EQ(t->Created, epochPlusOne);
  EXPECT_NE(t->LastMod, epochPlusOne);
  EXPECT_EQ(t->STSToken, "TOK");
  EXPECT_EQ(t->Wh, 42);
  // Money holds hundredths, and halves round away from zero: 0.125 is 12.5 cents and becomes 13,
  // and -0.125 becomes -13. The currency comes from the portal, not from the transaction row.
  EXPECT_EQ(t->Paid, currency::Money(13, "JMD"));
  EXPECT_EQ(t->Amount, currency::Money(-13, "JMD"));
  EXPECT_EQ(t->Services, currency::Money(1234, "JMD"));
  // The arrays count from zero and the columns from one: bt3wh and bt3amt land in BTs[2], and
  // levy2 in Levy[1].
  EXPECT_EQ(t->BTs[2].Wh, 700);
  EXPECT_EQ(t->BTs[2].Amt, currency::Money(150, "JMD"));
  EXPECT_EQ(t->Levy[1].Amt, currency::Money(225, "JMD"));
  EXPECT_EQ(t->Arrears, currency::Money(0, "JMD"));
  EXPECT_EQ(t->VendorTrans, 3);
  EXPECT_EQ(t->Units, "kWh");

  // A portal without a currency code reads in USD; NULLs read as empty.
  t = database::GetTransaction(ctx, db, 9002);
  ASSERT_TRUE(t) << t.error().msg;
  EXPECT_EQ(t->Paid, currency::Money(750, "USD"));
  EXPECT_EQ(t->BTs[2].Amt, currency::Money(0, "USD"));
  EXPECT_EQ(t->STSToken, "");
  EXPECT_EQ(t->LastMod, epochPlusOne);

  struct BadRead {
    int64_t id;
    std::string prefix;
  };
  // The two failures lie at different steps. Id 9999 has no transaction at all, while 9003 is
  // found but its portal is not.
  for (const auto& f : std::vector<BadRead>{{9999, "failed to get transaction details: sql: no rows"},
                                         {9003, "failed to parse portal information: "}}) {
    auto bad = database::GetTransaction(ctx, db, f.id);
    ASSERT_FALSE(bad) << f.id;
    // rfind with position 0 can match only at the very start, so this is a prefix test; the rest
    // of the message is left open.
    EXPECT_EQ(bad.error().msg.rfind(f.prefix, 0), 0u) << bad.error().msg;
  }
}

TEST_F(StsTest, TokensNeverReachTheLog) {
  std::vector<std::string> tokens;
  for (int i = 0; i < 4; ++i) tokens.push_back(FakeStsGen::NewToken());
  // Tokens are fixed in advance so that they can be searched for later: clear gets the first pair,
  // and the issue command of freeissue gets the second. For fakeco the generator stays silent, so
  // the service's own tokens are covered as well.
  gen_->SetScript([tokens](const fakes::StsRequest& q) {
    if (q.portal == "fakeco") return StsAnswer::Silent();
    return q.command == "clear" ? StsAnswer::Tokens(tokens[0], tokens[1]) : StsAnswer::Tokens(tokens[2], tokens[3]);
  });
  // Both routes get the same body; clearcredit still succeeds with the units field present.
  for (const std::string route : {"clearcredit", "freeissue"}) {
    auto r = Post("/sts/" + route, R"({"portal":"demo","serial_number":"S-LOG","units":3})");
    EXPECT_EQ(r.status, 200) << r.body;
  }
  auto fake = Post("/sts/tamperreset", R"({"portal":"fakeco","serial_number":"S-FAKE"})");
  ASSERT_EQ(fake.status, 200) << fake.body;
  auto data = Json::parse(fake.body)["data"];
  tokens.push_back(data.value("token1", ""));
  tokens.push_back(data.value("token2", ""));
  // This reply contains a stored token too, so the read path is searched along with the commands.
  EXPECT_EQ(srv_->DoAsSystem("GET", "/meters/get-last-sts-token?serialnumber=S-LOG").status, 200);
  ASSERT_EQ(tokens.size(), 6u);

  // Lines still in the buffer would be missing from the file, and a leaked token among them would
  // go unnoticed.
  clog::Flush();
  std::ifstream in(logPath_);
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string log = ss.str();
  // The road was logged, at debug level too.
  EXPECT_NE(log.find("unique id got back from stsmq"), std::string::npos);
  // These checks keep the search below from passing on an empty log, or on one whose level leaves
  // out the lines where a token could appear.
  EXPECT_NE(log.find("writing response"), std::string::npos);
  EXPECT_NE(log.find("generated token"), std::string::npos);
  for (const auto& t : tokens) {
    // An empty string is found in any text, so a missing token would otherwise be reported as a
    // leak.
    ASSERT_FALSE(t.empty());
    EXPECT_EQ(log.find(t), std::string::npos) << "token in the log: " << t;
  }
}

}  // namespace
}  // namespace vorla
