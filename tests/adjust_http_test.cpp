// Balance adjustments over HTTP against a real MariaDB: arrears files and
// wallet adjustment files through /file-importer/balance-adj/, account
// adjustments through /transactions/adjust, every row they write (transactions,
// ledger, arrears, both journals, the balances), their notices, the line a bad
// row is refused with and the rollback of its whole file, and what concurrent
// files of one account leave.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "config/config.h"
#include "currency/currency.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/users.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::json;

// Portal demo (JMD): ops holds "trinity" and "bulkadj", clerk nothing.
// Customers 1001 (contract C1001; SMS to two numbers and push notices, the
// currency-wallet meter M1), 1002 (no notices, the unit-wallet meter M2) and
// 1003 (no meter). Credit code 4000 has the arrears type CIS.
std::string Fixture() {
  return R"SQL(
    INSERT INTO customers (portal, account, contract, name, sms1, sms2, smsnotify, fcmnotify, defaultlang) VALUES
      ('demo', '1001', 'C1001', 'Ann', '8765550101', '8765550102', 1, 1, 'en'),
      ('demo', '1002', 'C1002', 'Ben', '8765550103', '', 0, 0, 'en'),
      ('demo', '1003', 'C1003', 'Cy', '', '', 0, 0, 'en'),
      ('other', '1001', 'O1001', 'Oz', '8765550199', '', 1, 1, 'en');
    INSERT INTO meters (portal, serialnumber, account, locid, com, units, amiwallet) VALUES
      ('demo', 'M1', '1001', 'L1', 'MultiSpeak', 'kWh', 'currency'),
      ('demo', 'M2', '1002', 'L2', 'MultiSpeak', 'kWh', 'units');
    INSERT INTO content (portal, contentid, lang, content) VALUES
      ('*', 'smsarrearsissue', 'en', 'Arrears [amount] since [start_date] on [account]'),
      ('*', 'smscurrwalladj', 'en', 'Adjusted [amount], wallet [wallet]'),
      ('*', 'smsunitwalladj', 'en', 'Adjusted [unit_amt] [units], wallet [wallet]');
    INSERT INTO arrearstype (portal, coa, arrearstype, description) VALUES ('demo', '4000', 'CIS', 'CIS transfer');
  )SQL" + testing::UsersSQL({{.login = "ops", .name = "Ops", .perms = {"trinity", "bulkadj"}},
                              {.login = "clerk", .name = "Clerk"}});
}

constexpr const char* kHeader = "account,startdate,amount,paid,payplan\n";

class AdjustHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("adjust_http"), [](config::Config& c) {
      c.Portals["demo"].TransADJArrearsCOA = 4000;
      c.Svc.MaxImportBodyBytes = 64 << 10;
      // The concurrency cases post more files of one portal at once than
      // its share of the import slots.
      c.Svc.MaxFileImportsPerPortal = 0;
    });
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), Fixture());
    for (const char* s : {"ops-pw", "clerk-pw"}) testing::AddSecret(s);
  }
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override {
    SQL("DELETE FROM transactions; DELETE FROM gl; DELETE FROM specialarrears; DELETE FROM walltrans; "
        "DELETE FROM unitwalltrans; DELETE FROM wallet; DELETE FROM unitwallet; DELETE FROM sms; "
        "DELETE FROM cloudmessage;");
  }

  static HttpResponse As(const std::string& login, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoBasic(login, login + "-pw", method, target, body);
  }
  static HttpResponse BalanceAdj(const std::string& path, const std::string& body) {
    return As("ops", "POST", "/file-importer/balance-adj/" + path, body);
  }
  static HttpResponse Adjust(const std::string& body, const std::string& portal = "demo") {
    return As("ops", "POST", "/transactions/adjust?portal=" + portal, body);
  }
  static std::vector<std::string> Col(const std::string& sql) { return testing::Column(srv_->db(), sql); }
  static std::string Str(const std::string& sql) { return testing::One(srv_->db(), sql); }
  static void SQL(const std::string& sql) { testing::RunSQL(srv_->dbName(), sql); }

  // The rows a failed file must not leave, by table.
  static std::vector<std::string> Counts() {
    std::vector<std::string> out;
    for (const char* t : {"transactions", "gl", "specialarrears", "walltrans", "unitwalltrans", "sms", "cloudmessage"})
      out.push_back(std::string(t) + "=" + Str(std::string("SELECT COUNT(*) FROM ") + t));
    return out;
  }
  static std::vector<std::string> Empty() {
    return {"transactions=0", "gl=0", "specialarrears=0", "walltrans=0", "unitwalltrans=0", "sms=0", "cloudmessage=0"};
  }

  static inline std::unique_ptr<TestServer> srv_;
};

// The route's refusals, in the order the route checks them.
TEST_F(AdjustHttpTest, BalanceAdjRouteRefusals) {
  const std::string file = std::string(kHeader) + "1001,2023-01-01T00:00:00Z,10,,\n";
  struct Case {
    const char* who;
    const char* method;
    std::string target;
    std::string body;
    int status;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"clerk", "POST", "arrears?portal=demo", file, 401,
       R"({"error":101,"error_message":"user clerk not authorized to use this method"})"},
      {"ops", "GET", "arrears?portal=demo", file, 405, "Method GET is not allowed for this endpoint\n"},
      {"ops", "POST", "Arrears?portal=nowhere", file, 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"ops", "POST", "arrears?portal=other", file, 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"ops", "POST", "Arrears?portal=demo", "a,\"b\nc", 400,
       R"({"error":201,"error_message":"failed parsing request body, contents not valid CSV?"})"},
      {"ops", "POST", "units/fund?portal=demo", "", 400,
       R"({"error":201,"error_message":"empty file or no file given"})"},
      {"ops", "POST", "Arrears?portal=demo", file, 400,
       R"({"error":200,"error_message":"target \"Arrears\" is not supported"})"},
      {"ops", "POST", "currency?portal=demo", file, 400,
       R"({"error":201,"error_message":"invalid adjustment type given, only 'fund' and 'debit' allowed"})"},
      {"ops", "POST", "currency/Fund?portal=demo", file, 400,
       R"({"error":201,"error_message":"invalid adjustment type given, only 'fund' and 'debit' allowed"})"},
      {"ops", "POST", "units/debit?portal=demo", "account,startdate,amount,paid\n1001,x,1,\n", 400,
       R"({"error":300,"error_message":"failed importing unit wallet credit adjustments, error: failed to verify )"
       R"(file header: column 5 header is not payplan"})"},
      {"ops", "POST", "currency/fund?portal=demo", "Account,startdate,amount,paid,payplan\n", 400,
       R"({"error":300,"error_message":"failed importing currency wallet adjustments, error: failed to parse file )"
       R"(header: column 1 header is not account"})"},
      {"ops", "POST", "arrears?portal=demo", "account,startdate,amount\n", 400,
       R"({"error":300,"error_message":"failed importing new arrears, error: failed to validate file headers: )"
       R"(column 4 header is not paid"})"},
      {"ops", "POST", "arrears?portal=demo", kHeader, 200, R"({"error":0,"data":{}})"},
      {"ops", "POST", "currency/fund?portal=demo", "account,startdate,amount,paid,payplan,extra\n", 200,
       R"({"error":0,"data":{}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto res = As(c.who, c.method, "/file-importer/balance-adj/" + c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(Counts(), Empty());
  }
}

// One arrears file: the debt and paid parts of each row with every row they
// write, ids per account, the type of the credit code, and the notices.
TEST_F(AdjustHttpTest, ArrearsFileWritesEveryRowAndItsNotices) {
  auto res = BalanceAdj("arrears/debit?portal=demo&credit=4000&debit=1200",
                        "account,startdate,amount,paid,payplan,note\n"
                        "1001,2023-01-01T00:00:00Z,100,,,\n"
                        "1001,01/02/2023,50,40,monthly,ignored\n"
                        "1002,2023-03-01T00:00:00Z,20,-5,,\n");
  ASSERT_EQ(res.status, 200) << res.body;
  Json data = Json::parse(res.body)["data"];
  EXPECT_EQ(data["records_imported"], 3);
  ASSERT_EQ(data["customers"].size(), 3u);
  const Json& c0 = data["customers"][0];
  EXPECT_EQ(c0["account"], "1001");
  EXPECT_EQ(c0["arrears_id"], 1);
  EXPECT_EQ(c0["arrears_amount"], "$100.00");
  EXPECT_EQ(c0["start_date"], "2023-01-01T00:00:00Z");
  EXPECT_EQ(c0["arrears_type"], "CIS");
  EXPECT_EQ(data["customers"][1]["arrears_id"], 2);
  EXPECT_EQ(data["customers"][1]["arrears_amount"], "$10.00");
  EXPECT_NE(data["customers"][1]["start_date"], "2023-01-02T00:00:00Z");  // not RFC 3339: the import's time
  EXPECT_EQ(data["customers"][2]["arrears_id"], 1);
  EXPECT_EQ(data["customers"][2]["arrears_amount"], "$25.00");

  EXPECT_EQ(Col("SELECT CONCAT_WS('|', account, type, source, status, currency, arrears, paid, description) "
                "FROM transactions ORDER BY uniq"),
            (std::vector<std::string>{
                "1001|arrears|import|APPROVED|ARREARS|-100.0000|0.0000|demo|ops|1001|100.000000Special Arrears Created by import",
                "1001|arrears|import|APPROVED|ARREARS|-50.0000|0.0000|demo|ops|1001|50.000000Special Arrears Created by import",
                "1001|cash|import|APPROVED|JMD|40.0000|40.0000|demo|ops|1001|40.000000",
                "1002|arrears|import|APPROVED|ARREARS|-20.0000|0.0000|demo|ops|1002|20.000000Special Arrears Created by import",
            }));
  // Arrear and ledger rows carry the debt's transaction; the paid part's
  // transaction row is referenced by nothing.
  const std::string d1 = Str("SELECT MIN(uniq) FROM transactions");
  const std::string d2 = std::to_string(std::stoll(d1) + 1);
  const std::string d3 = std::to_string(std::stoll(d1) + 3);
  EXPECT_EQ(Col("SELECT CONCAT_WS('|', account, arrearsid, amount, payplan, arrearstype, startdate, `transaction`, "
                "login) FROM specialarrears ORDER BY uniq"),
            (std::vector<std::string>{
                "1001|1|-100.0000|100%|CIS|2023-01-01T00:00:00Z|" + d1 + "|ops",
                "1001|2|-50.0000|monthly|CIS|01/02/2023|" + d2 + "|ops",
                "1001|2|40.0000|payment|CIS|01/02/2023|" + d2 + "|ops",
                "1002|1|-20.0000|100%|CIS|2023-03-01T00:00:00Z|" + d3 + "|ops",
            }));
  EXPECT_EQ(Col("SELECT CONCAT_WS('|', account, coa, debit, credit, source, `transaction`, arrearid, artrans, "
                "description) FROM gl ORDER BY uniq"),
            (std::vector<std::string>{
                "1001|1200|100.0000|0.0000|import|" + d1 + "|1|1|Outstanding arrears amounts imported",
                "1001|4000|0.0000|100.0000|import|" + d1 + "|1|1|Outstanding arrears amounts imported",
                "1001|1200|50.0000|0.0000|import|" + d2 + "|2|1|Outstanding arrears amounts imported",
                "1001|4000|0.0000|50.0000|import|" + d2 + "|2|1|Outstanding arrears amounts imported",
                "1001|1010|40.0000|0.0000|import|" + d2 + "|2|1|ArrearsID: 2 Original: $50.00",
                "1001|1100|0.0000|40.0000|import|" + d2 + "|2|1|ArrearsID: 2 Original: $50.00",
                "1002|1200|20.0000|0.0000|import|" + d3 + "|1|1|Outstanding arrears amounts imported",
                "1002|4000|0.0000|20.0000|import|" + d3 + "|1|1|Outstanding arrears amounts imported",
            }));
  // 1001 takes SMS to both numbers and push, once per arrear; 1002 nothing.
  EXPECT_EQ(Col("SELECT CONCAT_WS('|', portal, account, tonum, reply) FROM sms ORDER BY uniq"),
            (std::vector<std::string>{
                "demo|1001|8765550101|Arrears -$100.00 since 2023-01-01 on 1001",
                "demo|1001|8765550102|Arrears -$100.00 since 2023-01-01 on 1001",
                "demo|1001|8765550101|Arrears -$50.00 since [start_date] on 1001",
                "demo|1001|8765550102|Arrears -$50.00 since [start_date] on 1001",
            }));
  EXPECT_EQ(Col("SELECT CONCAT_WS('|', title, body) FROM cloudmessage ORDER BY uniq"),
            (std::vector<std::string>{
                "New arrears issued on account|Arrears -$100.00 since 2023-01-01 on 1001",
                "New arrears issued on account|Arrears -$50.00 since [start_date] on 1001",
            }));
}

// The defaults and switches of the arrears route: codes, an untyped credit
// code, contract numbers with foreignkeys.
TEST_F(AdjustHttpTest, ArrearsCodesAndForeignKeys) {
  struct Case {
    std::string query;
    std::string account;
    int status;
    std::string gl;  // debit code/credit code of the debt's pair, or the refusal
    std::string type;
  };
  const std::vector<Case> cases = {
      {"", "1002", 200, "1100/9100", "CIStransfer"},
      {"&credit=&debit=", "1002", 200, "1100/9100", "CIStransfer"},
      {"&credit=4000", "1002", 200, "1100/4000", "CIS"},
      {"&credit=7777&debit=1300", "1002", 200, "1300/9100", "CIStransfer"},
      {"&foreignkeys=T&credit=4000", "C1002", 200, "1100/4000", "CIS"},
      {"&foreignkeys=yes", "C1002", 400,
       R"({"error":300,"error_message":"failed importing new arrears, error: error on line 2: invalid account or )"
       R"(contract number given \"C1002x\" for portal \"demo\""})",
       ""},
      {"&foreignkeys=true", "O1001", 400,
       R"({"error":300,"error_message":"failed importing new arrears, error: error on line 2: could not find )"
       R"(account with contract ID \"O1001\""})",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query + " " + c.account);
    SetUp();
    const std::string account = c.query == "&foreignkeys=yes" ? c.account + "x" : c.account;
    auto res = BalanceAdj("arrears?portal=demo" + c.query, std::string(kHeader) + account + ",2023-01-01T00:00:00Z,7,,\n");
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status != 200) {
      EXPECT_EQ(res.body, c.gl);
      EXPECT_EQ(Counts(), Empty());
      continue;
    }
    EXPECT_EQ(Str("SELECT GROUP_CONCAT(coa ORDER BY uniq SEPARATOR '/') FROM gl"), c.gl);
    EXPECT_EQ(Str("SELECT CONCAT(account, ' ', arrearstype) FROM specialarrears"), "1002 " + c.type);
    Json data = Json::parse(res.body)["data"];
    EXPECT_EQ(data["customers"][0]["account"], c.account);
    EXPECT_EQ(data["customers"][0]["arrears_type"], c.type);
  }
}

// A bad row anywhere in a file refuses the file, names its line and leaves
// no row of any earlier row, notices included.
TEST_F(AdjustHttpTest, BadRowRollsBackTheWholeFile) {
  const std::string good = "1001,2023-01-01T00:00:00Z,10,,\n1002,2023-01-01T00:00:00Z,5,,\n";
  struct Case {
    std::string path;
    std::string bad;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"arrears", "1001,2023-01-01T00:00:00Z,,,\n",
       "failed importing new arrears, error: error on line 4: amount column can not be blank"},
      {"arrears", ",2023-01-01T00:00:00Z,1,,\n",
       "failed importing new arrears, error: error on line 4: account column can not be blank"},
      {"arrears", "1001,,1,,\n",
       "failed importing new arrears, error: error on line 4: startdate column can not be blank"},
      {"arrears", "1001,2023-01-01T00:00:00Z,twelve,,\n",
       "failed importing new arrears, error: error on line 4: failed parsing amount value, error: invalid number "
       "\\\"twelve\\\""},
      {"arrears", "1001,2023-01-01T00:00:00Z,1,inf,\n",
       "failed importing new arrears, error: error on line 4: failed parsing paid value, error: invalid number "
       "\\\"inf\\\""},
      {"arrears", "9999,2023-01-01T00:00:00Z,1,,\n",
       "failed importing new arrears, error: error on line 4: invalid account or contract number given \\\"9999\\\" "
       "for portal \\\"demo\\\""},
      {"units/fund", ",x,1,,\n",
       "failed importing unit wallet credit adjustments, error: error on line 4: account column can not be blank"},
      {"units/fund", "1001,x,1.5kWh,,\n",
       "failed importing unit wallet credit adjustments, error: error on line 4: failed parsing amount value, "
       "error: invalid number \\\"1.5kWh\\\""},
      {"currency/debit", "1001,x,,,\n",
       "failed importing currency wallet adjustments, error: amount column can not be blank on line 4"},
      {"currency/fund", "1001,x,ten,,\n",
       "failed importing currency wallet adjustments, error: failed parsing amount value, error: invalid number "
       "\\\"ten\\\" on line 4"},
      {"currency/fund", "other1,x,1,,\n",
       "failed importing currency wallet adjustments, error: invalid account or contract number given "
       "\\\"other1\\\" for portal \\\"demo\\\" on line 4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.bad);
    auto res = BalanceAdj(c.path + "?portal=demo", std::string(kHeader) + good + c.bad + "1002,x,1,,\n");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":300,"error_message":")" + c.error + R"("})");
    EXPECT_EQ(Counts(), Empty());
    EXPECT_EQ(Str("SELECT COUNT(*) FROM wallet WHERE balance <> 0") + Str("SELECT COUNT(*) FROM unitwallet WHERE balance <> 0"), "00");
  }
}

// A cell of the five read that is longer than its column (64 characters) or
// not UTF-8 text is refused, with its line and column, before any statement;
// no reply or log line carries a long cell whole.
TEST_F(AdjustHttpTest, CellsBeyondTheirColumnAreRefusedByLineAndColumn) {
  const std::string good = "1001,2023-01-01T00:00:00Z,10,,\n";
  const std::string longCell(60000, 'p');  // within this suite's 64 KiB body limit
  struct Case {
    std::string path;  // under /file-importer/balance-adj/, or "adjust" for /transactions/adjust
    std::string bad;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"arrears", std::string(65, '1') + ",2023-01-01T00:00:00Z,1,,\n",
       "failed importing new arrears, error: error on line 3: account is longer than 64 characters"},
      {"arrears", "1001,2023-01-01T00:00:00Z,1,," + longCell + "\n",
       "failed importing new arrears, error: error on line 3: payplan is longer than 64 characters"},
      {"units/fund", "1001,x,1" + std::string(64, '0') + ",,\n",
       "failed importing unit wallet credit adjustments, error: error on line 3: amount is longer than 64 "
       "characters"},
      {"currency/fund", "1001," + longCell + ",1,,\n",
       "failed importing currency wallet adjustments, error: error on line 3: startdate is longer than 64 "
       "characters"},
      {"currency/debit", "10\xff" "1,x,1,,\n",
       "failed importing currency wallet adjustments, error: error on line 3: account is not valid UTF-8 text"},
      {"adjust", "1001,,1," + longCell + ",\n",
       "failed processing account adjustment, error on line 3: paid is longer than 64 characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + ": " + c.bad.substr(0, 80));
    const std::string body = std::string(kHeader) + good + c.bad;
    auto res = c.path == "adjust" ? Adjust(body) : BalanceAdj(c.path + "?portal=demo", body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, R"({"error":300,"error_message":")" + c.error + R"("})");
    EXPECT_EQ(Counts(), Empty());
  }
  EXPECT_EQ(testing::TestLogText().find(std::string(1000, 'p')), std::string::npos);
}

// Wallet files: what each kind of row writes, the balances afterwards equal
// to their journals, and one notice per row showing the balance after the
// whole file.
TEST_F(AdjustHttpTest, WalletFilesFundAndDebit) {
  struct Case {
    std::string path;
    std::string rows;
    std::vector<std::string> transactions;  // type|currency|amount|wh|units|serialnumber|locid
    std::vector<std::string> journal;
    std::string balances;  // account=balance of the wallet kind
    std::vector<std::string> sms;
  };
  const std::vector<Case> cases = {
      // No template for a row of 0 kWh: the row stands, no notice is sent.
      {"units/fund", "1001,x,0,,\n", {"CREDIT|JMD|0.0000|0|kWh|M1|L1"}, {"1001|ADJ|0|kWh"}, "1001=0", {}},
      {"units/fund", "1002,x,1.2345,,\n1002,x,2,,\n",
       {"CREDIT|JMD|0.0000|1234|kWh|M2|L2", "CREDIT|JMD|0.0000|2000|kWh|M2|L2"},
       {"1002|ADJ|1.234|kWh", "1002|ADJ|2|kWh"},
       "1002=3.234",
       {}},
      // Whole Wh from the cell's decimals: 2.01 kWh is 2010 Wh (2.01 * 1000
      // as a double falls just short of 2010).
      {"units/fund", "1001,x,2.01,,\n1001,x,1.99,,\n",
       {"CREDIT|JMD|0.0000|2010|kWh|M1|L1", "CREDIT|JMD|0.0000|1990|kWh|M1|L1"},
       {"1001|ADJ|2.01|kWh", "1001|ADJ|1.99|kWh"},
       "1001=4",
       {"8765550101|Adjusted 2.01 kWh, wallet $0.00", "8765550102|Adjusted 2.01 kWh, wallet $0.00",
        "8765550101|Adjusted 1.99 kWh, wallet $0.00", "8765550102|Adjusted 1.99 kWh, wallet $0.00"}},
      {"units/debit", "1002,x,-2,,\n1003,x,0.5,,\n",
       {"DEBIT|JMD|0.0000|2000|kWh|M2|L2", "DEBIT|JMD|0.0000|-500|kWh|unassigned|unassigned"},
       {"1002|ADJ|2|kWh", "1003|ADJ|-0.5|kWh"},
       "1002=2,1003=-0.5",
       {}},
      {"unitwallet/fund", "1001,x,3,,\n",
       {"CREDIT|JMD|0.0000|3000|kWh|M1|L1"},
       {"1001|ADJ|3|kWh"},
       "1001=3",
       {"8765550101|Adjusted 3.00 kWh, wallet $0.00", "8765550102|Adjusted 3.00 kWh, wallet $0.00"}},
      {"currency/fund", "1001,x,12.345,,\nC1001,x,-2,,\n",
       {"CREDIT|JMD|12.3500|0|kWh|M1|L1", "CREDIT|JMD|-2.0000|0|kWh|M1|L1"},
       {"1001|FUND|12.3500|ops CREDITED $12.35 into wallet 1001", "1001|FUND|-2.0000|ops CREDITED -$2.00 into wallet 1001"},
       "1001=10.3500",
       {"8765550101|Adjusted $12.35, wallet $10.35", "8765550102|Adjusted $12.35, wallet $10.35",
        "8765550101|Adjusted -$2.00, wallet $10.35", "8765550102|Adjusted -$2.00, wallet $10.35"}},
      {"currency/debit", "1002,x,2,,\n1002,x,-2,,\n",
       {"DEBIT|JMD|-2.0000|0|kWh|M2|L2", "DEBIT|JMD|-2.0000|0|kWh|M2|L2"},
       {"1002|SPEND|-2.0000|ops DEBITED -$2.00 into wallet 1002", "1002|SPEND|-2.0000|ops DEBITED -$2.00 into wallet 1002"},
       "1002=-4.0000",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    SetUp();
    auto res = BalanceAdj(c.path + "?portal=demo", std::string(kHeader) + c.rows);
    ASSERT_EQ(res.status, 200) << res.body;
    const size_t n = c.transactions.size();
    EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":)" + std::to_string(n) + "}}");
    EXPECT_EQ(Col("SELECT CONCAT_WS('|', type, currency, amount, wh, units, serialnumber, locid) FROM transactions "
                  "ORDER BY uniq"),
              c.transactions);
    EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions WHERE amount <> paid OR amount <> other OR wh <> bt1wh OR "
                  "authcode <> '0' OR source <> 'api' OR status <> 'APPROVED' OR login <> 'ops'"),
              "0");
    const bool units = c.path.find("unit") == 0;
    if (units) {
      EXPECT_EQ(Col("SELECT CONCAT_WS('|', account, type, 0 + amount, units) FROM unitwalltrans ORDER BY uniq"),
                c.journal);
      EXPECT_EQ(Str("SELECT GROUP_CONCAT(CONCAT(account, '=', 0 + balance) ORDER BY account) FROM unitwallet"), c.balances);
      EXPECT_EQ(Str("SELECT COUNT(*) FROM unitwalltrans u JOIN transactions t ON u.`transaction` = t.uniq"),
                std::to_string(n));
    } else {
      EXPECT_EQ(Col("SELECT CONCAT_WS('|', wallet, type, amount, description) FROM walltrans ORDER BY uniq"),
                c.journal);
      EXPECT_EQ(Str("SELECT GROUP_CONCAT(CONCAT(wallet, '=', balance) ORDER BY wallet) FROM wallet"), c.balances);
    }
    EXPECT_EQ(Str("SELECT COUNT(*) FROM gl"), "0");
    EXPECT_EQ(Col("SELECT CONCAT_WS('|', tonum, reply) FROM sms ORDER BY uniq"), c.sms);
    EXPECT_EQ(Str("SELECT COUNT(*) FROM cloudmessage"), std::to_string(c.sms.size() / 2));
  }
}

// A file saved as "CSV UTF-8" by a spreadsheet begins with a byte-order mark
// and ends its lines with CRLF: the header reads as typed on both CSV routes.
TEST_F(AdjustHttpTest, FilesBeginningWithAByteOrderMarkAreRead) {
  const std::string bom = "\xEF\xBB\xBF";
  const std::string header = "account,startdate,amount,paid,payplan\r\n";
  auto res = BalanceAdj("currency/fund?portal=demo", bom + header + "1001,x,12.5,,\r\n");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":1}})");
  res = Adjust(bom + header + "1001,,2.5,,\r\n");
  EXPECT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"processed":["account 1001 credited $2.50"],"error":null}})");
  EXPECT_EQ(Str("SELECT balance FROM wallet WHERE wallet = '1001'"), "15.0000");
}

// /transactions/adjust: funds, debts through the arrears import, skipped
// zero amounts, and the refusals of a body.
TEST_F(AdjustHttpTest, AccountAdjustments) {
  struct Case {
    std::string name;
    std::string body;
    int status;
    std::string reply;
    std::string wallet;     // balance of 1001's currency wallet ("<none>": no row)
    std::string arrears;    // the arrears rows, account|amount|arrearstype
    std::vector<std::string> sms = {};
  };
  const std::string h = "account,startdate,amount,paid,payplan\n";
  const std::vector<Case> cases = {
      {"header only", h, 200, R"({"error":0,"data":{"processed":null,"error":null}})", "<none>", ""},
      {"fund, debt, zero",
       h + "1001,,25.5,,\nC1001,2023-05-01T00:00:00Z,-10,4,\n1001,,0.004,,\n",
       200,
       R"({"error":0,"data":{"processed":["account 1001 credited $25.50","account C1001 new arrears for -$10.00"],)"
       R"("arrears_data":[{"account":"C1001","arrears_id":1,"arrears_amount":"$6.00","start_date":"2023-05-01T00:00:00Z",)"
       R"("arrears_type":"CIS"}],"error":null}})",
       "25.5000", "1001|-10.0000|CIS,1001|4.0000|CIS",
       // The arrears notice is queued by its row, the wallet's after the body.
       {"8765550101|Arrears -$10.00 since 2023-05-01 on 1001", "8765550102|Arrears -$10.00 since 2023-05-01 on 1001",
        "8765550101|Adjusted $25.50, wallet $25.50", "8765550102|Adjusted $25.50, wallet $25.50"}},
      {"a debt without a start date rolls back the fund before it",
       h + "1001,,25.5,,\n1002,not a date,-10,,\n", 400,
       R"({"error":300,"error_message":"failed processing account adjustment, error on line 3: failed to create )"
       R"(arrears for account adjustment, error on line 2: startdate column can not be blank"})",
       "<none>", ""},
      {"an unknown customer", h + "1001,,5,,\n4242,,5,,\n", 400,
       R"({"error":300,"error_message":"failed processing account adjustment, error on line 3: failed to find )"
       R"(matching customer with account additional: invalid account or contract number given \"4242\" for )"
       R"(portal \"demo\""})",
       "<none>", ""},
      {"an unreadable amount", h + "1001,,5,,\n1001,,5,5x,\n", 400,
       R"({"error":300,"error_message":"failed processing account adjustment, error on line 3: failed parsing )"
       R"(paid value, error: invalid number \"5x\""})",
       "<none>", ""},
      {"a short record", "a,b,c,d\n1001,,5,\n", 400,
       R"({"error":300,"error_message":"failed to read POST body, possible malformatted CSV"})", "<none>", ""},
      {"an empty body", "", 400,
       R"({"error":300,"error_message":"failed to read POST body, possible malformatted CSV"})", "<none>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    auto res = Adjust(c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
    EXPECT_EQ(Str("SELECT COALESCE((SELECT balance FROM wallet WHERE wallet = '1001'), '<none>')"), c.wallet);
    EXPECT_EQ(Str("SELECT COALESCE(GROUP_CONCAT(CONCAT_WS('|', account, amount, arrearstype) ORDER BY uniq), '') "
                  "FROM specialarrears"),
              c.arrears);
    EXPECT_EQ(Col("SELECT CONCAT_WS('|', tonum, reply) FROM sms ORDER BY uniq"), c.sms);
    if (c.status != 200) {
      EXPECT_EQ(Counts(), Empty());
    }
  }
  // The route's own refusals.
  EXPECT_EQ(As("clerk", "POST", "/transactions/adjust?portal=demo", h).body,
            R"({"error":300,"error_message":"not authorized to do this"})");
  EXPECT_EQ(Adjust(h, "other").body, R"({"error":201,"error_message":"invalid or missing portal"})");
  EXPECT_EQ(As("ops", "GET", "/transactions/adjust?portal=demo").status, 405);
}

// A body of many good records: its reply (a line per record, larger than the
// body) goes out in parts, chunked, with the bytes of the whole reply. The
// records name customer 1003 by a long contract, so that few rows make a
// reply past one part of 64 KB.
TEST_F(AdjustHttpTest, ALongReplyGoesOutInPartsWithTheSameBytes) {
  const std::string contract = "LONG-" + std::string(55, 'k');
  SQL("UPDATE customers SET contract = '" + contract + "' WHERE portal = 'demo' AND account = '1003'");
  struct Restore {
    ~Restore() { SQL("UPDATE customers SET contract = 'C1003' WHERE portal = 'demo' AND account = '1003'"); }
  } restore;
  std::string body = kHeader;
  std::string want = R"({"error":0,"data":{"processed":[)";
  constexpr int kRows = 850;
  for (int i = 0; i < kRows; ++i) {
    body += contract + (i % 2 ? ",,0.01,,\n" : ",,0.02,,\n");
    want += std::string(i ? "," : "") + "\"account " + contract + (i % 2 ? " credited $0.01\"" : " credited $0.02\"");
  }
  want += R"(],"error":null}})";
  ASSERT_GT(want.size(), size_t{64} << 10);
  auto res = Adjust(body);
  ASSERT_EQ(res.status, 200) << res.error;
  // Compared whole, shown by their sizes and first bytes when they differ.
  EXPECT_TRUE(res.body == want) << res.body.size() << " bytes, not " << want.size() << ": " << res.body.substr(0, 200);
  EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked");
  EXPECT_EQ(Str("SELECT balance FROM wallet WHERE wallet = '1003'"), "12.7500");
}

// A body beyond the import limit is refused before it is read.
TEST_F(AdjustHttpTest, BodyOverTheImportLimitIsRefused) {
  std::string big = kHeader;
  while (big.size() <= (64 << 10)) big += "1001,2023-01-01T00:00:00Z,1,,\n";
  for (const std::string target : {"/transactions/adjust?portal=demo", "/file-importer/balance-adj/arrears?portal=demo",
                                   "/file-importer/balance-adj/currency/fund?portal=demo"}) {
    SCOPED_TRACE(target);
    EXPECT_EQ(As("ops", "POST", target, big).status, 413);
    EXPECT_EQ(Counts(), Empty());
  }
  // A file below the limit is taken whole.
  std::string file = kHeader;
  for (int i = 0; i < 500; ++i) file += "1002,x,0.01,,\n";
  auto res = BalanceAdj("currency/fund?portal=demo", file);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"imported":500}})");
  EXPECT_EQ(Str("SELECT balance FROM wallet WHERE wallet = '1002'"), "5.0000");
}

// Two arrears files for one account at once never hand out one arrears id
// twice.
TEST_F(AdjustHttpTest, ConcurrentArrearsImportsAllocateDistinctIDs) {
  constexpr int kFiles = 8;
  constexpr int kRows = 5;
  std::string file = kHeader;
  for (int i = 0; i < kRows; ++i) file += "1002,2023-01-01T00:00:00Z,1,,\n";
  std::vector<std::thread> ts;
  std::vector<int> status(kFiles);
  for (int i = 0; i < kFiles; ++i)
    ts.emplace_back([&, i] { status[i] = BalanceAdj("arrears?portal=demo", file).status; });
  for (auto& t : ts) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(Str("SELECT COUNT(DISTINCT arrearsid) FROM specialarrears WHERE account = '1002'"),
            std::to_string(kFiles * kRows));
  EXPECT_EQ(Str("SELECT MAX(arrearsid) FROM specialarrears WHERE account = '1002'"), std::to_string(kFiles * kRows));
}

// N adjustments of one account at once lose nothing: each wallet's balance is
// the sum of its journal and of what was adjusted.
TEST_F(AdjustHttpTest, ConcurrentAdjustmentsLoseNoAmount) {
  constexpr int kWorkers = 12;
  std::vector<std::thread> ts;
  std::vector<int> status(kWorkers);
  for (int i = 0; i < kWorkers; ++i) {
    ts.emplace_back([&, i] {
      switch (i % 3) {
        case 0: status[i] = Adjust(std::string(kHeader) + "1001,,1.25,,\n1001,,0.5,,\n").status; break;
        case 1: status[i] = BalanceAdj("currency/debit?portal=demo", std::string(kHeader) + "1001,x,0.75,,\n").status; break;
        default: status[i] = BalanceAdj("units/fund?portal=demo", std::string(kHeader) + "1001,x,0.5,,\n").status;
      }
    });
  }
  for (auto& t : ts) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  // 4 x (1.25 + 0.5) - 4 x 0.75 = 4.00; 4 x 0.5 kWh = 2.
  EXPECT_EQ(Str("SELECT balance FROM wallet WHERE wallet = '1001'"), "4.0000");
  EXPECT_EQ(Str("SELECT SUM(amount) FROM walltrans WHERE wallet = '1001'"), "4.0000");
  EXPECT_EQ(Str("SELECT COUNT(*) FROM wallet WHERE wallet = '1001'"), "1")
      << ::testing::PrintToString(Col("SELECT CONCAT_WS('|', uniq, portal, wallet, balance, lastmod) FROM wallet"));
  EXPECT_EQ(Str("SELECT 0 + balance FROM unitwallet WHERE account = '1001'"), "2");
  EXPECT_EQ(Str("SELECT 0 + SUM(amount) FROM unitwalltrans WHERE account = '1001'"), "2");
  EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions"), std::to_string(4 * 2 + 4 + 4));
}

// Files that take two accounts' locks in opposite orders may deadlock; the
// one the database picks runs again whole, so every file is applied once
// and its notices are queued once.
TEST_F(AdjustHttpTest, CrossingFilesApplyOnceWithTheirNotices) {
  constexpr int kPairs = 8;
  const std::string ab = std::string(kHeader) + "1001,x,1,,\n1002,x,1,,\n";
  const std::string ba = std::string(kHeader) + "1002,x,1,,\n1001,x,1,,\n";
  std::vector<std::thread> ts;
  std::vector<int> status(2 * kPairs);
  for (int i = 0; i < 2 * kPairs; ++i)
    ts.emplace_back([&, i] {
      auto r = BalanceAdj("currency/fund?portal=demo", i % 2 ? ab : ba);
      status[i] = r.status;
      EXPECT_EQ(r.status, 200) << r.body;
    });
  for (auto& t : ts) t.join();
  for (int s : status) EXPECT_EQ(s, 200);
  EXPECT_EQ(Col("SELECT CONCAT(wallet, '=', balance) FROM wallet ORDER BY wallet"),
            (std::vector<std::string>{"1001=16.0000", "1002=16.0000"}));
  EXPECT_EQ(Str("SELECT COUNT(*) FROM walltrans"), std::to_string(4 * kPairs));
  EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions"), std::to_string(4 * kPairs));
  // 1001 takes SMS to two numbers and push; 1002 nothing.
  EXPECT_EQ(Str("SELECT COUNT(*) FROM sms"), std::to_string(2 * 2 * kPairs));
  EXPECT_EQ(Str("SELECT COUNT(*) FROM cloudmessage"), std::to_string(2 * kPairs));

  // Arrears files alike: every file once, ids 1 ... n on each account.
  SetUp();
  const std::string arrAB = std::string(kHeader) + "1001,2023-01-01T00:00:00Z,1,,\nC1002,2023-01-01T00:00:00Z,1,,\n";
  const std::string arrBA = std::string(kHeader) + "1002,2023-01-01T00:00:00Z,1,,\nC1001,2023-01-01T00:00:00Z,1,,\n";
  ts.clear();
  for (int i = 0; i < 2 * kPairs; ++i)
    ts.emplace_back([&, i] {
      auto r = BalanceAdj("arrears?portal=demo", i % 2 ? arrAB : arrBA);
      EXPECT_EQ(r.status, 200) << r.body;
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(Col("SELECT CONCAT(account, ':', COUNT(DISTINCT arrearsid), ':', MAX(arrearsid)) FROM specialarrears "
                "GROUP BY account ORDER BY account"),
            (std::vector<std::string>{"1001:16:16", "1002:16:16"}));
  EXPECT_EQ(Str("SELECT COUNT(*) FROM sms"), std::to_string(2 * 2 * kPairs));
}

// The money invariants of adjustments that run at once over a few accounts,
// mixing account adjustments (funds and debts, the debts with their ledger
// rows), currency and unit files that fund and debit, and requests that fail
// part-way: every ledger transaction balances, each wallet is its starting
// balance plus its journal, each request's rows are there exactly once, and a
// failed request leaves none.
TEST_F(AdjustHttpTest, ConcurrentAdjustmentsKeepLedgerAndJournalsWhole) {
  // Starting balances, each with its journal row.
  SQL("INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', '1001', 50), ('demo', '1002', 20);"
      "INSERT INTO walltrans (portal, wallet, login, type, amount) VALUES "
      "  ('demo', '1001', 'seed', 'FUND', 50), ('demo', '1002', 'seed', 'FUND', 20);"
      "INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', '1001', 'kWh', 10), "
      "  ('demo', '1002', 'kWh', 5);"
      "INSERT INTO unitwalltrans (portal, account, login, type, amount, units) VALUES "
      "  ('demo', '1001', 'seed', 'ADJ', 10, 'kWh'), ('demo', '1002', 'seed', 'ADJ', 5, 'kWh');");

  // Each worker moves an amount of its own (1.01, 1.02, ...), so its rows can
  // be told apart from the others'. What each kind of request writes, by
  // table and account, when it succeeds.
  struct Kind {
    const char* name;
    std::string path;  // "" for /transactions/adjust
    std::string body;  // rows with "a" for the amount
    int status;
    std::vector<std::string> rows;  // table:account=count of rows of the worker's amount, sorted
    // The sign the amount moves each wallet by (1001 and 1002, currency then units).
    int cur1001, cur1002, unit1001, unit1002;
  };
  const std::vector<Kind> kinds = {
      {"fund and debt", "",
       std::string(kHeader) + "1001,,a,,\nC1002,2023-01-01T00:00:00Z,-a,,\n",
       200, {"gl:1002=2", "specialarrears:1002=1", "walltrans:1001=1"}, 1, 0, 0, 0},
      {"currency fund, accounts out of order", "currency/fund",
       std::string(kHeader) + "1002,x,a,,\n1001,x,a,,\n",
       200, {"walltrans:1001=1", "walltrans:1002=1"}, 1, 1, 0, 0},
      {"currency debit", "currency/debit", std::string(kHeader) + "1001,x,a,,\n",
       200, {"walltrans:1001=1"}, -1, 0, 0, 0},
      {"unit fund", "units/fund", std::string(kHeader) + "1001,x,a,,\n1002,x,a,,\n",
       200, {"unitwalltrans:1001=1", "unitwalltrans:1002=1"}, 0, 0, 1, 1},
      {"unit debit", "units/debit", std::string(kHeader) + "1002,x,a,,\n",
       200, {"unitwalltrans:1002=1"}, 0, 0, 0, -1},
      {"debt without a start date after a fund", "",
       std::string(kHeader) + "1001,,a,,\n1003,not a date,-a,,\n", 400, {}, 0, 0, 0, 0},
      {"unit fund naming an unknown account last", "units/fund",
       std::string(kHeader) + "1001,x,a,,\n1002,x,a,,\n4242,x,a,,\n", 400, {}, 0, 0, 0, 0},
  };
  constexpr int kWorkers = 16;
  auto kindOf = [&](int w) -> const Kind& { return kinds[static_cast<size_t>(w) % kinds.size()]; };
  auto amountOf = [](int w) { return "1." + std::string(w + 1 < 10 ? "0" : "") + std::to_string(w + 1); };

  std::vector<HttpResponse> replies(kWorkers);
  std::vector<std::thread> ts;
  for (int w = 0; w < kWorkers; ++w) {
    ts.emplace_back([&, w] {
      std::string body = kindOf(w).body;
      const std::string a = amountOf(w);
      for (size_t at; (at = body.find(",a,")) != std::string::npos;) body.replace(at, 3, "," + a + ",");
      for (size_t at; (at = body.find(",-a,")) != std::string::npos;) body.replace(at, 4, ",-" + a + ",");
      replies[w] = kindOf(w).path.empty() ? Adjust(body) : BalanceAdj(kindOf(w).path + "?portal=demo", body);
    });
  }
  for (auto& t : ts) t.join();

  int64_t cur1001 = 5000, cur1002 = 2000, unit1001 = 1000, unit1002 = 500;  // cents, or hundredths of a kWh
  for (int w = 0; w < kWorkers; ++w) {
    const Kind& k = kindOf(w);
    SCOPED_TRACE(std::string(k.name) + ", amount " + amountOf(w));
    EXPECT_EQ(replies[w].status, k.status) << replies[w].body;
    const int64_t cents = 101 + w;
    cur1001 += k.cur1001 * cents;
    cur1002 += k.cur1002 * cents;
    unit1001 += k.unit1001 * cents;
    unit1002 += k.unit1002 * cents;
    // The worker's rows, exactly once each; none for a failed request.
    const std::string a = amountOf(w);
    EXPECT_EQ(Col("SELECT CONCAT(t, ':', account, '=', COUNT(*)) FROM ("
                  " SELECT 'gl' t, account FROM gl WHERE " + a + " IN (ABS(debit), ABS(credit))"
                  " UNION ALL SELECT 'specialarrears', account FROM specialarrears WHERE ABS(amount) = " + a +
                  " UNION ALL SELECT 'unitwalltrans', account FROM unitwalltrans WHERE ROUND(ABS(amount), 4) = " + a +
                  " UNION ALL SELECT 'walltrans', wallet FROM walltrans WHERE ABS(amount) = " + a +
                  ") r GROUP BY t, account ORDER BY t, account"),
              k.rows);
  }

  // Every ledger transaction balances, and so does the ledger.
  EXPECT_EQ(Col("SELECT CONCAT(`transaction`, ': ', SUM(debit), ' / ', SUM(credit)) FROM gl GROUP BY `transaction` "
                "HAVING SUM(debit) <> SUM(credit)"),
            std::vector<std::string>{});
  EXPECT_EQ(Str("SELECT SUM(debit) = SUM(credit) FROM gl"), "1");
  // Each wallet is one row holding its starting balance plus its journal,
  // which in turn is what the successful requests moved.
  auto cents = [](int64_t c) { return std::to_string(c / 100) + "." + (c % 100 < 10 ? "0" : "") + std::to_string(c % 100); };
  EXPECT_EQ(Col("SELECT CONCAT(w.wallet, '=', w.balance, '/', (SELECT SUM(amount) FROM walltrans j "
                "WHERE j.portal = w.portal AND j.wallet = w.wallet)) FROM wallet w ORDER BY w.wallet"),
            (std::vector<std::string>{"1001=" + cents(cur1001) + "00/" + cents(cur1001) + "00",
                                      "1002=" + cents(cur1002) + "00/" + cents(cur1002) + "00"}));
  EXPECT_EQ(Col("SELECT CONCAT(u.account, '=', CAST(u.balance AS DECIMAL(16,4)), '/', (SELECT CAST(SUM(amount) AS DECIMAL(16,4)) FROM "
                "unitwalltrans j WHERE j.portal = u.portal AND j.account = u.account AND j.units = u.units)) "
                "FROM unitwallet u ORDER BY u.account, u.units"),
            (std::vector<std::string>{"1001=" + cents(unit1001) + "00/" + cents(unit1001) + "00",
                                      "1002=" + cents(unit1002) + "00/" + cents(unit1002) + "00"}));
  // Nothing half-written: every journal, arrears and ledger row has its
  // transaction row, and every transaction row has its journal or arrears row.
  EXPECT_EQ(Col("SELECT CONCAT('walltrans ', uniq) FROM walltrans j WHERE login <> 'seed' AND NOT EXISTS "
                "(SELECT 1 FROM transactions t WHERE t.uniq = j.`transaction`) "
                "UNION ALL SELECT CONCAT('unitwalltrans ', uniq) FROM unitwalltrans j WHERE login <> 'seed' AND "
                "NOT EXISTS (SELECT 1 FROM transactions t WHERE t.uniq = j.`transaction`) "
                "UNION ALL SELECT CONCAT('specialarrears ', uniq) FROM specialarrears j WHERE NOT EXISTS "
                "(SELECT 1 FROM transactions t WHERE t.uniq = j.`transaction`) "
                "UNION ALL SELECT CONCAT('gl ', uniq) FROM gl j WHERE NOT EXISTS "
                "(SELECT 1 FROM transactions t WHERE t.uniq = j.`transaction`) "
                "UNION ALL SELECT CONCAT('transactions ', uniq) FROM transactions t WHERE "
                "NOT EXISTS (SELECT 1 FROM walltrans j WHERE j.`transaction` = t.uniq) AND "
                "NOT EXISTS (SELECT 1 FROM unitwalltrans j WHERE j.`transaction` = t.uniq) AND "
                "NOT EXISTS (SELECT 1 FROM specialarrears j WHERE j.`transaction` = t.uniq)"),
            std::vector<std::string>{});
}

// Amounts a double reads a cent wrong (1.005 is 1.00499... as a double),
// through each path that takes money from a cell: the account adjustments
// (a fund, or a debt through the arrears import), a currency wallet file and
// an arrears file. Each stores the cell's exact decimal rounded half away
// from zero, and replies with it.
TEST_F(AdjustHttpTest, AmountsAreReadFromTheirDecimalText) {
  struct Case {
    std::string text;
    int64_t cents;  // 0: refused as out of range
  };
  std::vector<Case> cases = {
      {"1.005", 101},     {"2.675", 268},      {"0.285", 29},       {"0.145", 15},
      {"1.015", 102},     {"-1.005", -101},    {"-0.285", -29},     {"+8.345", 835},
      {"1.005e0", 101},   {"100.5E-2", 101},   {"0.5e-2", 1},       {"1.0049999", 100},
      {"999999999999.00499", 99999999999900}, {"-999999999999.00499", -99999999999900},
      {"999999999999.99", 99999999999999},     {"1e20", 0},
  };
  for (int k = 1; k <= 9; ++k) cases.push_back({"2.00" + std::to_string(k), 200 + (k >= 5 ? 1 : 0)});
  auto column = [](int64_t cents) { return currency::Money(cents, "JMD").ToDecimalString() + "00"; };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const currency::Money m(c.cents, "JMD");
    const std::string magnitude = c.text.front() == '-' ? c.text.substr(1) : c.text;

    // Account adjustments: a fund, or a debt of the amount.
    SetUp();
    auto res = Adjust(std::string(kHeader) + "1002,2023-05-01T00:00:00Z," + c.text + ",,\n");
    if (c.cents == 0) {
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed processing account adjustment, error on line 2: )"
                          R"(failed parsing amount value, error: amount out of range"})");
      EXPECT_EQ(Counts(), Empty());
    } else if (c.cents > 0) {
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(Json::parse(res.body)["data"]["processed"], Json::array({"account 1002 credited " + m.Display()}));
      EXPECT_EQ(Col("SELECT CONCAT_WS('|', t.amount, w.amount) FROM transactions t JOIN walltrans w "
                    "ON w.`transaction` = t.uniq"),
                (std::vector<std::string>{column(c.cents) + "|" + column(c.cents)}));
      EXPECT_EQ(Str("SELECT balance FROM wallet WHERE wallet = '1002'"), column(c.cents));
    } else {
      ASSERT_EQ(res.status, 200) << res.body;
      const Json data = Json::parse(res.body)["data"];
      EXPECT_EQ(data["processed"], Json::array({"account 1002 new arrears for " + m.Display()}));
      EXPECT_EQ(data["arrears_data"][0]["arrears_amount"], m.Absolute().Display());
      EXPECT_EQ(Col("SELECT amount FROM specialarrears"), (std::vector<std::string>{column(c.cents)}));
    }

    // A currency wallet file funds the amount as it stands.
    SetUp();
    res = BalanceAdj("currency/fund?portal=demo", std::string(kHeader) + "1002,x," + c.text + ",,\n");
    if (c.cents == 0) {
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_NE(res.body.find("amount out of range on line 2"), std::string::npos) << res.body;
      EXPECT_EQ(Counts(), Empty());
    } else {
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(Col("SELECT CONCAT_WS('|', t.amount, w.amount) FROM transactions t JOIN walltrans w "
                    "ON w.`transaction` = t.uniq"),
                (std::vector<std::string>{column(c.cents) + "|" + column(c.cents)}));
      EXPECT_EQ(Str("SELECT balance FROM wallet WHERE wallet = '1002'"), column(c.cents));
    }

    // An arrears file takes the magnitude as the debt.
    SetUp();
    res = BalanceAdj("arrears?portal=demo", std::string(kHeader) + "1002,2023-01-01T00:00:00Z," + magnitude + ",,\n");
    if (c.cents == 0) {
      EXPECT_EQ(res.status, 400) << res.body;
      EXPECT_EQ(Counts(), Empty());
    } else {
      ASSERT_EQ(res.status, 200) << res.body;
      EXPECT_EQ(Json::parse(res.body)["data"]["customers"][0]["arrears_amount"], m.Absolute().Display());
      EXPECT_EQ(Col("SELECT amount FROM specialarrears"), (std::vector<std::string>{column(-m.Absolute().Amount())}));
    }
  }
}

// Reversing what the adjustments and imports wrote: none of them charged a
// vendor balance, so none of their reversals moves one, while a cash sale's
// reversal still restores its cashier's; and a transaction that moved no
// units leaves the unit wallets as they were (no empty balance rows).
TEST_F(AdjustHttpTest, ReversalsOfAdjustmentsLeaveVendorBalancesAndUnitWallets) {
  SQL("INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES ('demo', 'V1', 'Shop', 'Credit');"
      "UPDATE systemusers SET vendornumber = 'V1', vendor = 1 WHERE login = 'ops';"
      "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES "
      "('demo', 'ops', 0, 1, 'V1');");
  struct Revert {
    ~Revert() {
      SQL("DELETE FROM vendorbalance; DELETE FROM vendors; UPDATE systemusers SET vendornumber = '', vendor = 0 "
          "WHERE login = 'ops';");
    }
  } revert;
  struct Case {
    const char* name;
    std::function<HttpResponse()> write;
    std::string type;         // of the transaction reversed
    std::string where;        // picks it among the rows written
    std::string opsBalance;   // ops's vendor balance after the reversal
  };
  const std::vector<Case> cases = {
      {"fund from /transactions/adjust", [] { return Adjust(std::string(kHeader) + "1001,,12.50,,\n"); }, "CREDIT",
       "", "0.00"},
      {"unit fund file", [] { return BalanceAdj("units/fund?portal=demo", std::string(kHeader) + "1002,x,3,,\n"); },
       "CREDIT", "", "0.00"},
      {"currency debit file",
       [] { return BalanceAdj("currency/debit?portal=demo", std::string(kHeader) + "1001,x,2,,\n"); }, "DEBIT", "",
       "0.00"},
      {"paid part of an arrears file",
       [] {
         return BalanceAdj("arrears?portal=demo", std::string(kHeader) + "1002,2023-01-01T00:00:00Z,10,4,\n");
       },
       "cash", " AND source = 'import'", "0.00"},
      {"a cash sale",
       [] {
         SQL("INSERT INTO transactions (portal, login, account, created, type, currency, amount, source) VALUES "
             "('demo', 'ops', '1001', NOW(), 'cash', 'JMD', 5, 'pos')");
         HttpResponse seeded;
         seeded.status = 200;
         return seeded;
       },
       "cash", " AND source = 'pos'", "-5.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    SQL("UPDATE vendorbalance SET vendorbalance = 0");
    auto written = c.write();
    ASSERT_EQ(written.status, 200) << written.body;
    const std::string id = Str("SELECT MAX(uniq) FROM transactions WHERE type = '" + c.type + "'" + c.where);
    const std::string unitWallets = Str("SELECT COUNT(*) FROM unitwallet");
    auto res = srv_->DoAs("system", "POST", "/transactions/reverse",
                          R"({"portal":"demo","id":)" + id + R"(,"life_note":"keyed twice"})");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(Str("SELECT substatus FROM transactions WHERE uniq = " + id), "REVERSED");
    EXPECT_EQ(Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'ops'"), c.opsBalance);
    EXPECT_EQ(Str("SELECT COUNT(*) FROM unitwallet"), unitWallets);
    EXPECT_EQ(Str("SELECT COUNT(*) FROM unitwallet WHERE units = ''"), "0");
    // The unit wallet a fund moved ends at its journal again.
    EXPECT_EQ(Str("SELECT COUNT(*) FROM unitwallet u WHERE balance <> (SELECT COALESCE(SUM(amount), 0) FROM "
                  "unitwalltrans t WHERE t.portal = u.portal AND t.account = u.account AND t.units = u.units)"),
              "0");
  }
}

}  // namespace
}  // namespace vorla
