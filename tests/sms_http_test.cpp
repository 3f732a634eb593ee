// The /messaging/ SMS routes over HTTP against a real MariaDB: queuing a
// message (the acting portal, ForcePortal for the system user, customers
// found in that portal only, the SendSms switch, the parameter refusals),
// phone-number validation by the portal's regions, the tenancy refusals, the
// router's answers, and that the message text never shows in the log.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "comms/sms/sender.h"
#include "database/database.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

const std::string& LogPath() { return testing::TestLogPath(); }

// Flushes the logger before opening the file, so lines it still holds are part of the returned
// text. The whole file is read, including what earlier tests of the run have logged.
std::string ReadLog() {
  clog::Flush();
  std::ifstream in(LogPath());
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One server and one database serve the whole suite. SetUp resets only the sms, customers and
// meters rows before each test; the configuration, the portals and the table names carry over. A
// test that flips a setting or renames a table therefore has to put it back itself, or the tests
// after it run against the changed state.
class SMSHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::StartTestLog(false);  // JSON lines at the service's usual level
    // The two SMS portals differ in sender name and in regions, so a stored fromnum or a
    // validation result shows whose settings were applied. ForcePortal is "other" rather than
    // "demo", which keeps the system user's rows apart from alice's.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("sms_http"), [](config::Config& c) {
      c.Coms.SendSms = true;
      c.ForcePortal = "other";
      config::SMSConfig demo;
      demo.SendMethod = "test";
      demo.From = "DEMO";
      demo.RegionCode = {"JM"};
      c.Coms.SMS["demo"] = demo;
      config::SMSConfig other;
      other.SendMethod = "test";
      other.From = "OTHER";
      other.RegionCode = {"GB", "TT"};
      c.Coms.SMS["other"] = other;
    });
    srv_->AddDemoTenants();
    // A portal that exists but has no entry in Coms.SMS, for validating a number where no regions
    // are configured.
    testing::RunSQL(srv_->dbName(), "INSERT INTO portals (portal, portalname, mnytext) VALUES ('third', 'Third', 'TTD')");
  }
  static void TearDownTestSuite() {
    srv_.reset();
  }
  void SetUp() override {
    // Ann and Bob mirror each other in two portals, with account, contract, phone and meter all
    // different, so a lookup that strays into the wrong portal shows up in the row. Emptying sms
    // is what lets the tests compare Rows() with zero.
    testing::RunSQL(srv_->dbName(), R"SQL(
      DELETE FROM sms; DELETE FROM customers; DELETE FROM meters;
      INSERT INTO customers (portal, account, contract, name, phone1) VALUES
        ('demo', 'A100', 'C-100', 'Ann', '8765550100'),
        ('other', 'B100', 'C-900', 'Bob', '8765550199');
      INSERT INTO meters (portal, account, locid, serialnumber) VALUES
        ('demo', 'A100', 'L1', 'M1'), ('other', 'B100', 'L9', 'M9');
    )SQL");
  }
  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target) {
    return srv_->DoAs(who, method, target);
  }
  // portal|account|serialnumber|action|tonum|fromnum|reply|login of a row.
  static std::string Row(int64_t uniq) {
    // The ninth column, type, ends the string. The loop below reads exactly nine columns, so a
    // column added here needs a new bound there and a new field in the expected rows. A failed
    // query is reported and gives an empty string, which matches no expected row.
    auto r = srv_->db().QueryRow(Context{}, "SELECT portal, account, serialnumber, action, tonum, fromnum, reply, "
                                            "login, type FROM sms WHERE uniq = ?", uniq);
    EXPECT_TRUE(r) << r.error().msg;
    if (!r) return "";
    std::string out;
    // The bar goes before every column but the first, so an empty column stays visible as two bars
    // in a row: "demo|unassigned||SEND" has no serial number.
    for (size_t i = 0; i < 9; ++i) out += (i ? "|" : "") + r->Str(i);
    return out;
  }
  static int64_t Rows() { return testing::Count(srv_->db(), "SELECT COUNT(*) FROM sms"); }

  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(SMSHttpTest, SendQueuesForTheActingPortal) {
  struct Case {
    std::string what, who, query;
    std::string wantRow;  // portal|account|serial|action|tonum|fromnum|reply|login|type
  };
  // The number is stored as it arrives after URL decoding: "%2B1+876+555+0100" becomes "+1 876 555
  // 0100", with no normalising. Contract C-100 resolves to account A100, and the given serial MX
  // is kept although Ann's meter is M1. An account not found in the caller's portal is stored as
  // given, with an empty serial, which is why alice's row can read B100 without M9. Portal "*" has
  // no SMS settings, so its sender is empty.
  const std::vector<Case> cases = {
      {"unknown number", "alice", "phoneNumber=8765559999&messageText=Hello+there",
       "demo|unassigned||SEND|8765559999|DEMO|Hello there|alice|notify"},
      {"number of a customer", "alice", "phoneNumber=8765550100&messageText=hi",
       "demo|A100|M1|SEND|8765550100|DEMO|hi|alice|notify"},
      {"by contract, serial given", "alice", "phoneNumber=%2B1+876+555+0100&messageText=hi&account=C-100&serialnumber=MX",
       "demo|A100|MX|SEND|+1 876 555 0100|DEMO|hi|alice|notify"},
      // Another tenant's customer is not looked at: the message stays the
      // caller's, unassigned.
      {"number of another portal's customer", "alice", "phoneNumber=8765550199&messageText=hi",
       "demo|unassigned||SEND|8765550199|DEMO|hi|alice|notify"},
      {"account of another portal", "alice", "phoneNumber=8765550199&messageText=hi&account=B100",
       "demo|B100||SEND|8765550199|DEMO|hi|alice|notify"},
      {"system user acts in ForcePortal", "system", "phoneNumber=8765550199&messageText=hi",
       "other|B100|M9|SEND|8765550199|OTHER|hi|system|notify"},
      {"user of portal *", "root", "phoneNumber=8765550100&messageText=hi",
       "*|unassigned||SEND|8765550100||hi|root|notify"},
      {"a number no region accepts is still queued", "alice", "phoneNumber=12&messageText=hi",
       "demo|unassigned||SEND|12|DEMO|hi|alice|notify"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = As(c.who, "GET", "/messaging/sms/send?" + c.query);
    ASSERT_EQ(r.status, 200) << r.body;
    // The ordered JSON type keeps the members in the order of the body, so the key comparison
    // below checks their order as well as their names; the plain type would sort them.
    auto j = nlohmann::ordered_json::parse(r.body);
    EXPECT_EQ(j["error"], 0);
    const auto& d = j["data"];
    std::vector<std::string> keys;
    for (const auto& [k, _] : d.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"msg_uniq", "msg_id", "account", "serial_number", "action", "to_num",
                                              "from_num"}));
    EXPECT_EQ(d["action"], "SEND");
    EXPECT_EQ(d["msg_id"].get<std::string>().size(), 36u);
    // The row is looked up by the msg_uniq of the answer, which ties the reply to the record it
    // reports.
    EXPECT_EQ(Row(d["msg_uniq"].get<int64_t>()), c.wantRow);
    // B100 may appear in the answer only where the expected row has it. When alice texts Bob's
    // number without naming an account, the reply must not reveal that the number belongs to B100.
    EXPECT_EQ(r.body.find("B100") != std::string::npos, c.wantRow.find("B100") != std::string::npos);
  }

  // Queued messages go out through the portal's gateway.
  EXPECT_EQ(sms::SendPortalPass(srv_->ctx(), srv_->db(), srv_->env().cfg, "demo"), 6);
}

TEST_F(SMSHttpTest, SendRefusals) {
  const std::string noPhone = R"({"error":201,"error_message":"no phone number given"})";
  const std::string noText = R"({"error":201,"error_message":"no message text given"})";
  struct Case {
    std::string who, target;
    int status;
    std::string body;
  };
  // The phone number is checked before the text: with both missing, the answer names the phone
  // number. An empty value counts as missing.
  const std::vector<Case> cases = {
      {"alice", "/messaging/sms/send?messageText=hi", 400, noPhone},
      {"alice", "/messaging/sms/send", 400, noPhone},
      {"alice", "/messaging/sms/send?phoneNumber=&messageText=hi", 400, noPhone},
      {"alice", "/messaging/sms/send?phoneNumber=8765550100", 400, noText},
      {"alice", "/messaging/sms/send?phoneNumber=8765550100&messagetext=hi", 400, noText},  // names are exact
      {"nobody", "/messaging/sms/send?phoneNumber=8765550100&messageText=hi", 401,
       R"({"error":100,"error_message":"Invalid credentials"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = As(c.who, "GET", c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }

  // The running server reads this same configuration object, so the switch takes effect on the
  // next request. It is turned back on before the answer is checked.
  srv_->env().cfg.Coms.SendSms = false;
  auto off = As("alice", "GET", "/messaging/sms/send?phoneNumber=8765550100&messageText=hi");
  srv_->env().cfg.Coms.SendSms = true;
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(off.body, R"({"error":300,"error_message":"system not configured to send SMS messages"})");
  // Covers the refusals of the loop and the switched-off request together, and has to run while
  // the sms table still has its name.
  EXPECT_EQ(Rows(), 0);

  // A queue that cannot be written.
  testing::RunSQL(srv_->dbName(), "RENAME TABLE sms TO sms_away");
  // With the table renamed away the insert fails. The name is restored before the checks, because
  // the next SetUp deletes from sms.
  auto failed = As("alice", "GET", "/messaging/sms/send?phoneNumber=8765550100&messageText=hi");
  testing::RunSQL(srv_->dbName(), "RENAME TABLE sms_away TO sms");
  EXPECT_EQ(failed.status, 400);
  auto j = nlohmann::json::parse(failed.body);
  EXPECT_EQ(j["error"], 300);
  // Only the start is compared, since the rest of the message is the underlying error.
  EXPECT_TRUE(j["error_message"].get<std::string>().starts_with(
      "error sending message: failed to queue SMS message: failed to add new SMS record: "))
      << failed.body;
}

TEST_F(SMSHttpTest, ValidateByTheRegionsOfThePortal) {
  // Builds the refusal for a number that no region accepts. It quotes the number with its
  // separators removed, so "07911+123456", decoded to "07911 123456", is reported as 07911123456.
  // Unlike the parameter refusals, this body also carries an empty data member.
  auto refused = [](const std::string& digits) {
    return R"({"error":300,"error_message":"failed to validate phone number: failed to validate given phone number: \")" +
           digits + R"(\" does not appear to be a valid phone number","data":""})";
  };
  struct Case {
    std::string who, portal, number;
    int status;
    std::string body;
  };
  // A number passes if one of the portal's regions accepts it: 868 765 4321 passes in "other"
  // through TT, the second entry. The result is the digits as given, so the country code stays
  // when present (18765550100) and is not added when absent (8765550100). Alice gets the same
  // answer for a portal that is not hers as for one that does not exist. ForcePortal does not fill
  // in an empty portal here, even for the system user.
  const std::vector<Case> cases = {
      {"alice", "demo", "%2B1+(876)+555-0100", 200, R"({"error":0,"data":"18765550100"})"},
      {"alice", "demo", "876-555-0100", 200, R"({"error":0,"data":"8765550100"})"},
      {"alice", "demo", "555", 400, refused("555")},
      {"alice", "demo", "07911+123456", 400, refused("07911123456")},  // a GB number: not a JM one
      {"root", "other", "868+765+4321", 200, R"({"error":0,"data":"8687654321"})"},   // second region
      {"system", "other", "07911+123456", 200, R"({"error":0,"data":"07911123456"})"},  // first region
      {"system", "third", "8765550100", 400, refused("8765550100")},  // no SMS settings
      // Refusals before the number is looked at.
      {"alice", "other", "8765550100", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"alice", "nope", "8765550100", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"system", "", "8765550100", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"alice", "demo", "", 400, R"({"error":201,"error_message":"no phone number given"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.portal + " " + c.number);
    // Portal and number are pasted into the query as they are, so the table has to hold them
    // already URL-encoded: "+" stands for a space and "%2B" for a plus sign.
    auto r = As(c.who, "GET", "/messaging/sms/validate?portal=" + c.portal + "&phoneNumber=" + c.number);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Validation does not depend on the SendSms switch.
  srv_->env().cfg.Coms.SendSms = false;
  auto r = As("alice", "GET", "/messaging/sms/validate?portal=demo&phoneNumber=8765550100");
  srv_->env().cfg.Coms.SendSms = true;
  EXPECT_EQ(r.status, 200);
}

TEST_F(SMSHttpTest, RouterAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // Unknown paths under sms/ and email/ get a 404 naming the path, while those under fcm/ and
  // directly under /messaging/ get an empty 200. The plain-text answers end in a newline, which
  // the comparison includes. The format route is reached without a body and refuses that itself,
  // in JSON.
  const std::vector<Case> cases = {
      {"POST", "/messaging/sms/send?phoneNumber=1&messageText=x", 405, "Method POST is not allowed for this endpoint\n"},
      {"POST", "/messaging/sms/validate", 405, "Method POST is not allowed for this endpoint\n"},
      {"GET", "/messaging/sms/other", 404, "unknown endpoint requested: \"/messaging/sms/other\"\n"},
      {"GET", "/messaging/sms/", 404, "unknown endpoint requested: \"/messaging/sms/\"\n"},
      {"GET", "/messaging/email/other", 404, "unknown endpoint requested: \"/messaging/email/other\"\n"},
      {"GET", "/messaging/fcm/other", 200, ""},
      {"GET", "/messaging/other", 200, ""},
      {"POST", "/messaging/format", 400, R"({"error":200,"error_message":"failed to read JSON from request body"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = As("alice", c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The first case carried a complete message, so an empty table shows that the refused method
  // queued nothing.
  EXPECT_EQ(Rows(), 0);
  // The same path gives alice an empty 200, so the 401 comes from the credentials and not from the
  // route.
  EXPECT_EQ(As("nobody", "GET", "/messaging/other").status, 401);
}

// The text travels in the query; the request's log line masks it, and no
// line at the service's usual level carries it.
TEST_F(SMSHttpTest, MessageTextStaysOutOfTheLog) {
  auto r = As("alice", "GET", "/messaging/sms/send?phoneNumber=8765550100&messageText=Secret%20Zebra%3A%20Word");
  ASSERT_EQ(r.status, 200);
  srv_->env().cfg.Coms.SendSms = false;
  // The second request varies what the masking has to handle: the text comes first, so the mask
  // must end at the next "&"; spaces are written as "+" instead of "%20"; and the request is
  // refused because sending is off.
  As("alice", "GET", "/messaging/sms/send?messageText=Secret+Zebra%3A+Word&phoneNumber=8765550100");
  srv_->env().cfg.Coms.SendSms = true;
  const std::string log = ReadLog();
  EXPECT_NE(log.find("/messaging/sms/send?phoneNumber=8765550100&messageText=*****"), std::string::npos);
  EXPECT_NE(log.find("messageText=*****&phoneNumber=8765550100"), std::string::npos);
  // Single words are searched for because they read the same in either encoding and in the decoded
  // text, where a search for the whole phrase would match only one form.
  EXPECT_EQ(log.find("Secret"), std::string::npos);
  EXPECT_EQ(log.find("Zebra"), std::string::npos);
}

}  // namespace
}  // namespace vorla
