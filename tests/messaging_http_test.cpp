// The e-mail, push and template routes under /messaging/ over HTTP against a
// real MariaDB: queuing e-mail (the acting portal, the parameter refusals,
// line breaks refused), address checks, push device registration and
// queuing (body refusals, portal and customer checks), formatting a template
// from a tokens body, the router's answers, and that registration tokens
// never show in the log.
#include <gtest/gtest.h>

#include <sstream>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

// The tests share one server and one database, and SetUp puts the tables back before each test. A
// test may therefore count whole tables, but must not rely on rows or registrations left by
// another. The log is not reset between tests.
class MessagingHttpTest : public ::testing::Test {
 protected:
  // The log starts before the server so that the server's own lines are caught too. Two settings
  // carry expectations below: ForcePortal makes "other" the portal that user system acts for, and
  // the language es for demo decides which template FormatTokens gets when no customer is named.
  static void SetUpTestSuite() {
    testing::StartTestLog(true);  // debug lines included
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("messaging_http"), [](config::Config& c) {
      c.ForcePortal = "other";
      c.Portals["demo"].Lang = "es";
    });
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() { srv_.reset(); }
  // Ann has both an account and a contract number, so tests can name her by either and check that
  // A100 comes back. Her fcmnotify starts at 0 so that RegisterDevice can see it switched on. The
  // notice template exists in English only under '*' and in Spanish only under demo, so the text
  // of a reply shows which row was picked.
  void SetUp() override {
    testing::RunSQL(srv_->dbName(), R"SQL(
      DELETE FROM email; DELETE FROM cloudmessage; DELETE FROM fcmdevice; DELETE FROM customers; DELETE FROM content;
      INSERT INTO customers (portal, account, contract, name, defaultlang, fcmnotify) VALUES
        ('demo', 'A100', 'C-100', 'Ann', 'en', 0), ('other', 'B100', 'C-900', 'Bob', 'en', 0);
      INSERT INTO content (portal, contentid, lang, content) VALUES
        ('*', 'notice', 'en', 'Paid [amount] on [account], token [sts_token]'),
        ('demo', 'notice', 'es', 'Pago [amount]');
    )SQL");
  }
  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  static int64_t Count(const std::string& sql) { return testing::Count(srv_->db(), sql); }
  // Builds the exact reply text, since the tests compare whole bodies as strings: key order and
  // spacing count. Refusal(201, "no subject given") gives {"error":201,"error_message":"no subject
  // given"}. The message is pasted in unescaped, so it must hold no quotes or backslashes.
  static std::string Refusal(int code, const std::string& msg) {
    return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + msg + R"("})";
  }

  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(MessagingHttpTest, EmailSendQueuesForTheActingPortal) {
  auto r = As("alice", "GET", "/messaging/email/send?to=ann%40example.com&subject=Bill&body=Hello&touser=A100");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["error"], 0);
  EXPECT_EQ(j["data"]["Portal"], "demo");
  EXPECT_EQ(j["data"]["Login"], "alice");
  EXPECT_EQ(j["data"]["Account"], "A100");
  EXPECT_EQ(j["data"]["Status"], "SEND");
  EXPECT_EQ(j["data"]["RetryCount"], 0);
  // A number above 0 shows that the reply carries the key of a stored row, not a default.
  EXPECT_GT(j["data"]["Uniq"].get<int64_t>(), 0);

  // Without touser the account is stored as "unknown", and the portal comes from ForcePortal
  // rather than from a tenant of the user.
  r = As("system", "GET", "/messaging/email/send?to=ann%40example.com&subject=Bill&body=Hello");
  ASSERT_EQ(r.status, 200) << r.body;
  j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["data"]["Portal"], "other");
  EXPECT_EQ(j["data"]["Account"], "unknown");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email WHERE status = 'SEND'"), 2);
}

// The message text travels in the query: the request line masks it as it
// masks an SMS text, and no line above debug level carries it.
TEST_F(MessagingHttpTest, EmailBodyStaysOutOfTheInfoLog) {
  // Earlier tests write to the same log, so only the text added from here on is searched.
  const size_t from = testing::TestLogText().size();
  auto r = As("alice", "GET", "/messaging/email/send?to=ann%40example.com&subject=Bill&body=Private%20Okapi%20note");
  ASSERT_EQ(r.status, 200) << r.body;
  // The reply does return the decoded text. This proves that the message got through, so its
  // absence from the log below means something.
  EXPECT_EQ(nlohmann::json::parse(r.body)["data"]["Body"], "Private Okapi note");
  const std::string log = testing::TestLogText().substr(from);
  // The logged query keeps its percent encoding; only the value of body is replaced.
  EXPECT_NE(log.find("/messaging/email/send?to=ann%40example.com&subject=Bill&body=*****"), std::string::npos) << log;
  std::istringstream lines(log);
  int above = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find("\tDEBUG\t") != std::string::npos) continue;
    ++above;
    EXPECT_EQ(line.find("Okapi"), std::string::npos) << line;
  }
  // Guards against an empty pass: if no lines above debug level had been logged, the loop would
  // have checked nothing.
  EXPECT_GT(above, 1);
}

TEST_F(MessagingHttpTest, EmailSendRefusals) {
  struct Case {
    std::string query;
    int status;
    std::string body;
  };
  // Error 201 marks a parameter refused up front, 300 an error from the sending step. A parameter
  // given twice is refused like a missing one. An empty subject gets 201, but an empty address
  // passes the first check and fails as an invalid address with 300. %0D%0A decodes to a line
  // break, which could start a further mail header such as Bcc. An address with a display name is
  // refused as well.
  const std::vector<Case> cases = {
      {"subject=s&body=b", 400, Refusal(201, "no email address given")},
      {"to=a%40bb.cc&to=b%40bb.cc&subject=s&body=b", 400, Refusal(201, "no email address given")},
      {"to=ann%40example.com&subject=&body=b", 400, Refusal(201, "no subject given")},
      {"to=ann%40example.com&subject=s&subject=t&body=b", 400, Refusal(201, "no subject given")},
      {"to=ann%40example.com&subject=s", 400, Refusal(201, "no email body given")},
      {"to=&subject=s&body=b", 400, Refusal(300, "error sending message: invalid email address")},
      {"to=ann%40example.com%0D%0ABcc%3A+eve%40example.com&subject=s&body=b", 400,
       Refusal(300, "error sending message: invalid email address")},
      {"to=ann%40example.com&subject=s%0D%0ABcc%3A+eve%40example.com&body=b", 400,
       Refusal(300, "error sending message: the subject must not contain a line break")},
      {"to=Ann+Demo+%3Cann%40example.org%3E&subject=s&body=b", 400,
       Refusal(300, "error sending message: invalid email address")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = As("alice", "GET", "/messaging/email/send?" + c.query);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // Counted once after the loop: a row queued by any of the cases would show here.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM email"), 0);
}

TEST_F(MessagingHttpTest, EmailValidate) {
  EXPECT_EQ(As("alice", "GET", "/messaging/email/validate").body, Refusal(201, "no email address given"));
  EXPECT_EQ(As("alice", "GET", "/messaging/email/validate?email=a%40b").body, R"({"error":0,"data":true})");
  // The plus decodes to a space. A bad address is a normal answer, error 0 with data false; only a
  // missing one is an error. The line before shows that a domain without a dot is accepted.
  EXPECT_EQ(As("alice", "GET", "/messaging/email/validate?email=a+b%40cd.ef").body, R"({"error":0,"data":false})");
}

TEST_F(MessagingHttpTest, RegisterDevice) {
  const std::string token = "device-registration-token-Okapi-0123456789";
  // Must come before the first request that carries the token.
  testing::AddSecret(token);
  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // Each body has one fault, so the reply tells which check caught it. An account sent as a number
  // is not converted but makes the whole body unreadable. An unknown account passes the field
  // checks and fails only at registration, hence 300 instead of 201.
  const std::vector<Case> cases = {
      {"not json", 400, Refusal(200, "failed to read JSON from request body")},
      {R"({"portal":"demo","account":1})", 400, Refusal(200, "failed to read JSON from request body")},
      {R"({"portal":"nope","account":"A100","fcmid":"x"})", 400, Refusal(201, "invalid portal given")},
      {R"({"portal":"demo","fcmid":"x"})", 400, Refusal(201, "customer account number is required")},
      {R"({"portal":"demo","account":"A100"})", 400, Refusal(201, "device ID is required")},
      {R"({"portal":"demo","account":"NOPE","fcmid":"x"})", 400, Refusal(300, "failed registering device")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto r = As("alice", "POST", "/messaging/fcm/register", c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fcmdevice"), 0);

  // Portal and FCMID are spelled in capitals here and in lower case above: key names match
  // regardless of case. The customer is named by contract number, and the device must still end up
  // with account A100.
  auto r = As("alice", "POST", "/messaging/fcm/register",
              R"({"Portal":"demo","account":"C-100","FCMID":")" + token + R"("})");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"error":0})");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM fcmdevice WHERE accountID = (SELECT uniq FROM customers WHERE account = 'A100')"),
            1);
  // SetUp stored 0, so the 1 comes from the registration.
  EXPECT_EQ(Count("SELECT fcmnotify FROM customers WHERE account = 'A100'"), 1);
}

TEST_F(MessagingHttpTest, SendPushNotification) {
  auto r = As("alice", "POST", "/messaging/fcm/send",
              R"({"portal":"demo","account":"C-100","title":"T","body":"B","transaction":42,"priority":"HIGH"})");
  ASSERT_EQ(r.status, 200) << r.body;
  auto j = nlohmann::json::parse(r.body);
  EXPECT_EQ(j["data"]["account"], "A100");
  EXPECT_EQ(j["data"]["action"], "SEND");
  // 36 characters is the length of a UUID in text form: 32 hex digits and 4 hyphens.
  EXPECT_EQ(j["data"]["msg_id"].get<std::string>().size(), 36u);
  // The request asked for priority HIGH, yet the row holds normal.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloudmessage WHERE priority = 'normal' AND `transaction` = 42"), 1);

  struct Case {
    std::string body;
    int status;
    std::string reply;
  };
  // The number 42 was accepted above; the string "42" makes the body unreadable. The last reply is
  // written out because a failure to queue also returns a data object with empty fields, which
  // Refusal does not build.
  const std::vector<Case> cases = {
      {R"({"portal":"demo","account":"A100","title":"T","body":"B","transaction":"42"})", 400,
       Refusal(200, "failed to read JSON from request body")},
      {R"({"portal":"nope","account":"A100","title":"T","body":"B"})", 400, Refusal(201, "invalid portal given")},
      {R"({"portal":"demo","account":"","title":"T","body":"B"})", 400,
       Refusal(201, "customer account number is required")},
      {R"({"portal":"demo","account":"A100","body":"B"})", 400, Refusal(201, "message title is required")},
      {R"({"portal":"demo","account":"A100","title":"T"})", 400, Refusal(201, "message body is required")},
      {R"({"portal":"demo","account":"NOPE","title":"T","body":"B"})", 400,
       R"({"error":300,"error_message":"failed to queue message for delivery",)"
       R"("data":{"msg_uniq":0,"msg_id":"","account":"","action":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto res = As("alice", "POST", "/messaging/fcm/send", c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  // The one row is the message queued at the start of the test.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM cloudmessage"), 1);
}

TEST_F(MessagingHttpTest, FormatTokens) {
  struct Case {
    std::string what, query, body;
    int status;
    std::string reply;
  };
  // Ann's own language, en, wins over the portal's es, and as demo has no English row the shared
  // one is used. Tokens are set in groups of four: 20 digits give five groups with four spaces
  // between them. A missing token still leaves those four spaces, which with the one in the
  // template makes the five after "token". "$5.00" must come out unchanged, not read as a group
  // reference. An unknown portal is not refused here, unlike in the push routes.
  const std::vector<Case> cases = {
      {"no template, bad body not read", "", "not json", 400, Refusal(201, "no message template given")},
      {"unreadable body", "?template=notice", R"({"units":"x"})", 400,
       Refusal(200, "failed to read JSON from request body")},
      {"a customer's language", "?template=notice", R"({"portal":"demo","account":"A100","amount":"$5.00"})", 200,
       R"({"error":0,"data":{"sms":"Paid $5.00 on A100, token     ","email":""}})"},
      {"no account: the portal's language", "?template=notice", R"({"portal":"demo","amount":"$5.00"})", 200,
       R"({"error":0,"data":{"sms":"Pago $5.00","email":""}})"},
      {"unknown portal: the shared English template", "?template=notice",
       R"({"portal":"nope","amount":"1","sts_token":"12345678901234567890"})", 200,
       R"({"error":0,"data":{"sms":"Paid 1 on , token 1234 5678 9012 3456 7890","email":""}})"},
      {"unknown account", "?template=notice", R"({"portal":"demo","account":"NOPE"})", 400,
       R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"},
      {"unknown template", "?template=missing", R"({"portal":"demo"})", 400,
       R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = As("alice", "POST", "/messaging/format/tokens" + c.query, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
}

TEST_F(MessagingHttpTest, RouterAnswers) {
  struct Case {
    std::string method, target;
    int status;
    std::string body;
  };
  // The text of a 405 ends in a line break, which the comparison includes. Under /messaging/format
  // even the bare path refuses GET, while an unknown path under /messaging/fcm/ answers GET with
  // 200.
  const std::vector<Case> cases = {
      {"POST", "/messaging/email/send", 405, "Method POST is not allowed for this endpoint\n"},
      {"POST", "/messaging/email/validate", 405, "Method POST is not allowed for this endpoint\n"},
      {"GET", "/messaging/fcm/send", 405, "Method GET is not allowed for this endpoint\n"},
      {"GET", "/messaging/fcm/register", 405, "Method GET is not allowed for this endpoint\n"},
      {"GET", "/messaging/format/tokens", 405, "Method GET is not allowed for this endpoint\n"},
      // Unknown paths under /messaging/fcm/ and the rest of /messaging/: an
      // empty 200 reply.
      {"GET", "/messaging/fcm/", 200, ""},
      {"POST", "/messaging/format/other", 200, ""},
      {"GET", "/messaging/format", 405, "Method GET is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto r = As("alice", c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // The body "{}" lacks every required field and would earn a 400 from the handler; 401 shows that
  // the user is turned away first.
  EXPECT_EQ(As("nobody", "POST", "/messaging/fcm/send", "{}").status, 401);
}

}  // namespace
}  // namespace vorla
