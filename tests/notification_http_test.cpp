// The customer notices of POST /messaging/format against a real MariaDB: what
// each notice puts into every placeholder of a template, which notice a
// message with several asks wins, the portal guard on the receipt (it shows
// an STS token), and the replies to bad requests.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

// Customer 2001 of portal demo (JMD) has the MultiSpeak currency-wallet meter
// N1 (its first) and the STS unit-wallet meter N2, a currency wallet of
// 12.50, a kWh wallet of 3.25 and an arrears of 30.00; transaction 8001 was
// bought on N2. Portal other holds transaction 8002 and meter X9.
constexpr const char* kFixture = R"SQL(
  INSERT INTO customers (portal, account, contract, name, defaultlang) VALUES
    ('demo', '2001', 'K2001', 'Dee', 'en'), ('other', '3001', 'K3001', 'Oli', 'en');
  INSERT INTO meters (portal, serialnumber, account, locid, com, units, amiwallet) VALUES
    ('demo', 'N1', '2001', 'L1', 'MultiSpeak', 'kWh', 'currency'),
    ('demo', 'N2', '2001', 'L1', 'STS', 'kWh', 'units'),
    ('other', 'X9', '3001', 'L9', 'STS', 'kWh', 'units');
  INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', '2001', 12.5);
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', '2001', 'kWh', 3.25);
  INSERT INTO specialarrears (portal, account, arrearsid, amount, payplan, arrearstype, startdate) VALUES
    ('demo', '2001', 1, -30, '100%', 'CIS', '2023-02-01T00:00:00Z');
  INSERT INTO transactions (uniq, portal, login, account, serialnumber, created, type, ststoken, currency, amount,
                            paid, other, arrears, wh, units) VALUES
    (8001, 'demo', 'x', '2001', 'N2', '2024-01-01 10:00:00', 'cash', '11112222333344445555', 'JMD', 20, 20, 5, 2,
     12345, 'kWh'),
    (8002, 'other', 'x', '3001', 'X9', '2024-01-01 10:00:00', 'cash', '66667777888899990000', 'USD', 9, 9, 0, 0, 1000,
     'kWh');
  INSERT INTO content (portal, contentid, lang, content) VALUES
    ('*', 'all', 'en', '[portal]|[account]|[serial_number]|[amount]|[unit_amt]|[units]|[sts_token]|[wallet]|[curr_wallet]|[eta_days]|[arrears]|[arrears_balance]|[avg_usage]|[start_date]');
)SQL";

// One server and one seeded database serve both tests, so the expected texts rely on the fixture
// rows staying as inserted.
class NotificationHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("notification_http"));
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), kFixture);
    // The receipt prints the token in groups of four, which a search for the unbroken digits would
    // not find, so the first token is registered in both spellings.
    for (const char* s : {"11112222333344445555", "1111 2222 3333 4444 5555", "66667777888899990000"})
      testing::AddSecret(s);
  }
  // Stops the server when the suite ends; as a static member it would otherwise live until the
  // program's static objects are destroyed.
  static void TearDownTestSuite() { srv_.reset(); }
  // The user alice may use portal demo but not other, which the refusals below rely on.
  static HttpResponse Format(const std::string& body, const std::string& method = "POST") {
    return srv_->DoAs("alice", method, "/messaging/format", body);
  }
  // The endpoint returns the same text as SMS and as email. The text goes into the JSON unescaped,
  // so an expected text must not contain a quote or a backslash.
  static std::string OK(const std::string& text) {
    return R"({"error":0,"data":{"sms":")" + text + R"(","email":")" + text + R"("}})";
  }
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(NotificationHttpTest, EachNoticeFillsTheTemplate) {
  struct Case {
    std::string name;
    std::string body;
    std::string text;
  };
  // Ends in a comma inside an open object, so each case has to add a member and the closing brace.
  // The case that asks for nothing sends a trans_id of 0, which counts as no receipt.
  const std::string head = R"({"template":"all","portal":"demo",)";
  const std::vector<Case> cases = {
      // The customer's first meter (N1, a currency wallet) decides, not the
      // meter of the sale.
      {"receipt", head + R"("receipt":{"trans_id":8001}})",
       "demo|2001|N1|$20.00|$5.00||1111 2222 3333 4444 5555|$12.50||0|$2.00|-$30.00|0.00|[start_date]"},
      {"balance of a unit wallet, no estimate switch",
       head + R"("balance_notice":{"account":"2001","serial_number":"N2","balance":4.5,"usage":1.25,"days":3}})",
       "demo|2001|N2||0.00|kWh|    |4.50||3|||1.25|[start_date]"},
      {"balance of a currency wallet",
       head + R"("balance_notice":{"account":"K2001","serial_number":"N1","balance":4.5,"usage":1.25,"days":3}})",
       "demo|2001|N1||0.00||    |$4.50||3|||$1.25|[start_date]"},
      {"balance without a meter", head + R"("balance_notice":{"account":"2001","balance":4.5}})",
       "demo|2001|||0.00||    |0.00||0|||0.00|[start_date]"},
      {"arrears: amount and start date from the stored debt",
       head + R"("arrears":{"arrears_id":1,"account":"2001","amount":"ignored","start_date":"2020-01-01T00:00:00Z"}})",
       "demo|2001||-$30.00|0.00||    |0.00||0|||0.00|2023-02-01"},
      {"all three: the arrears notice wins over a failing receipt",
       head + R"("receipt":{"trans_id":8002},"balance_notice":{"account":"2001"},"arrears":{"arrears_id":1,"account":"2001"}})",
       "demo|2001||-$30.00|0.00||    |0.00||0|||0.00|2023-02-01"},
      {"none asked", head + R"("Receipt":{"trans_id":0}})", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Format(c.body);
    // Non-fatal checks let the remaining cases run, and the body is compared byte for byte, key
    // order included.
    EXPECT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.body, OK(c.text));
  }
}

// The error code tells the stage that refused: 200 for a body that cannot be read, 201 for the
// portal or template field, 300 when the message cannot be built. Another tenant's portal gets the
// same reply as one that does not exist, so the reply does not reveal it.
TEST_F(NotificationHttpTest, Refusals) {
  // Shared by every case with code 300, so the caller cannot tell another portal's transaction
  // from a missing one; sms and email are present but empty.
  const std::string failed = R"({"error":300,"error_message":"failed formatting the given message","data":{"sms":"","email":""}})";
  struct Case {
    std::string name;
    std::string method;
    std::string body;
    int status;
    std::string reply;
  };
  // The 405 is plain text ending in a newline, the other replies are JSON without one. For 8002
  // under demo and for meter X9 the request names a portal alice may use, so the portal check
  // passes and the refusal comes from building the notice.
  const std::vector<Case> cases = {
      {"wrong method", "GET", "{}", 405, "Method GET is not allowed for this endpoint\n"},
      {"not JSON", "POST", "{", 400, R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"a start date that is not RFC 3339", "POST",
       R"({"template":"all","portal":"demo","arrears":{"arrears_id":1,"start_date":"01/02/2023"}})", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"a wrong type", "POST", R"({"template":"all","portal":"demo","receipt":{"trans_id":"8001"}})", 400,
       R"({"error":200,"error_message":"failed to read JSON from request body"})"},
      {"unknown portal", "POST", R"({"template":"all","portal":"nowhere"})", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"another tenant's portal", "POST", R"({"template":"all","portal":"other","receipt":{"trans_id":8002}})", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"no template", "POST", R"({"portal":"demo"})", 400, R"({"error":201,"error_message":"no message template given"})"},
      {"the receipt of another portal's transaction", "POST",
       R"({"template":"all","portal":"demo","receipt":{"trans_id":8002}})", 400, failed},
      {"a missing transaction", "POST", R"({"template":"all","portal":"demo","receipt":{"trans_id":99}})", 400, failed},
      {"another portal's meter", "POST",
       R"({"template":"all","portal":"demo","balance_notice":{"account":"2001","serial_number":"X9"}})", 400, failed},
      {"a missing arrears", "POST", R"({"template":"all","portal":"demo","arrears":{"arrears_id":7,"account":"2001"}})",
       400, failed},
      {"a missing template", "POST", R"({"template":"none","portal":"demo","arrears":{"arrears_id":1,"account":"2001"}})",
       400, failed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto res = Format(c.body, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
}

}  // namespace
}  // namespace vorla
