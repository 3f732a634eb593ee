// The /vendormgmt/ payment routes over HTTP against a real MariaDB: the
// router's answers, the choice of body form, each form's checks and what it
// writes, and who may hand money back to a group.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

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
using currency::Money;

// Portal demo (JMD): V1 an internal Credit group (cashiers k1, k2, its
// administrator vadm with "selfmgvend"), VX an external Credit group
// (cashiers c1, c2, c3 and the inactive c4), VP an external PrePaid group
// (administrator padm); boss holds "mgvendor", alice nothing.
std::string Fixture() {
  std::string sql = R"SQL(
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, external) VALUES
      ('demo', 'V1', 'Shop', 'Credit', 0), ('demo', 'VX', 'Agent', 'Credit', 1),
      ('demo', 'VP', 'Prepaid agent', 'PrePaid', 1);
  )SQL";
  // The vendor rows come first in the script and the users follow in the same text, so one run
  // loads both. "alice" is not in this list although the tests log in as her, and the flag on c4
  // is what makes that cashier inactive.
  return sql + testing::UsersSQL({
                   {.login = "boss", .role = "SysAdmin", .vendor = true, .perms = {"mgvendor"}},
                   {.login = "vadm",
                    .role = "VENDORADM",
                    .vendor = true,
                    .vendorNumber = "V1",
                    .perms = {"selfmgvend"}},
                   {.login = "k1", .vendor = true, .vendorNumber = "V1"},
                   {.login = "k2", .vendor = true, .vendorNumber = "V1"},
                   {.login = "c1", .vendor = true, .vendorNumber = "VX"},
                   {.login = "c2", .vendor = true, .vendorNumber = "VX"},
                   {.login = "c3", .vendor = true, .vendorNumber = "VX"},
                   {.login = "c4", .active = false, .vendor = true, .vendorNumber = "VX"},
                   {.login = "padm", .role = "VENDORADM", .vendor = true, .vendorNumber = "VP"},
               });
}

// One server and one database serve the whole suite, and SetUp puts back just the rows of
// vendorbalance, vendorpayments and gl before a test. Vendors and users are loaded once and never
// restored, so a test that changes one of those rows has to undo it itself.
class VendorMgmtHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server has to exist before the fixture script runs, because the script is sent to the
    // database whose name the server holds.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("vendormgmt_http"));
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), Fixture());
    // These follow the rule that As uses to build a password from a login. A user added to Fixture
    // needs an entry here as well.
    for (const char* s : {"boss-pw", "vadm-pw", "k1-pw", "k2-pw", "c1-pw", "c2-pw", "c3-pw", "c4-pw", "padm-pw"})
      testing::AddSecret(s);
  }
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override { Reset(); }
  // Also called in the middle of tests, so that one turn of a loop does not see the balances of
  // the turn before. After it V1 owes 40.00 in batch 1, VX owes 110.00 in batch 5 (100.00 of it
  // from active cashiers) and VP stands at 0.00 in batch 2 on its single "*" row. Unequal batch
  // numbers show which group a payment has moved on.
  static void Reset() {
    SQL(R"SQL(
      DELETE FROM vendorbalance; DELETE FROM vendorpayments; DELETE FROM gl;
      INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
        ('demo', 'k1', 20.00, 1, 'V1'), ('demo', 'k2', 20.00, 1, 'V1'), ('demo', 'vadm', 0.00, 1, 'V1'),
        ('demo', 'c1', 40.00, 5, 'VX'), ('demo', 'c2', 30.00, 5, 'VX'), ('demo', 'c3', 30.00, 5, 'VX'),
        ('demo', 'c4', 10.00, 5, 'VX'), ('demo', '*', 0.00, 2, 'VP');
    )SQL");
  }

  // alice goes through DoAs; the other logins use basic authentication with a password derived
  // from the login, so a new login works here without further code if its password keeps to that
  // form.
  static HttpResponse As(const std::string& login, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    if (login == "alice") return srv_->DoAs("alice", method, target, body);
    return srv_->DoBasic(login, login + "-pw", method, target, body);
  }
  // One string per row, its columns joined with "|", for example "c1|0.00|6". An empty vector
  // means the query found no row.
  static std::vector<std::string> Col(const std::string& sql) { return testing::Cells(srv_->db(), sql); }
  // The whole table in login order, with "*" sorting before the letters. Comparing two of these
  // snapshots shows that a refused request changed neither a balance nor a batch number.
  static std::vector<std::string> Balances() {
    return Col("SELECT login, vendorbalance, batchnum FROM vendorbalance ORDER BY login");
  }
  static void SQL(const std::string& sql) { testing::RunSQL(srv_->dbName(), sql); }

  static inline std::unique_ptr<TestServer> srv_;
};

// The tail that a failed payment's reply has after its error message. It starts at the "data" key
// and also closes the outer object, so it is appended directly behind the comma of the expected
// text.
const std::string kEmptyPayment =
    R"("data":{"portal":"","vendor":"","total_amount":"","comment":"","user":null}})";

TEST_F(VendorMgmtHttpTest, RouterAndRequestChecks) {
  struct Case {
    const char* what;
    const char* method;
    std::string target, body;
    int status;
    std::string reply;
  };
  // The group is taken from the query string: the first receive case with a body names V1 there
  // and is still told that no vendor_number was given. The group found that way also picks the
  // body form. VX is external, so its internal style body is read as the external form, which
  // leaves the portal empty, and the second lookup finds no row.
  const std::vector<Case> cases = {
      {"unknown path", "GET", "/vendormgmt/nothing", "", 404, "unknown endpoint requested: \"/vendormgmt/nothing\"\n"},
      {"the subtree itself", "POST", "/vendormgmt/", "", 404, "unknown endpoint requested: \"/vendormgmt/\"\n"},
      {"wrong method", "GET", "/vendormgmt/payment/receive", "", 405, "Method GET is not allowed for this endpoint\n"},
      {"wrong method of returns", "PUT", "/vendormgmt/payment/return", "", 405,
       "Method PUT is not allowed for this endpoint\n"},
      {"no vendor number", "POST", "/vendormgmt/payment/receive", R"({"vendor_number":"V1"})", 400,
       R"({"error":201,"error_message":"no vendor_number provided in API call"})"},
      {"no such group", "POST", "/vendormgmt/payment/receive?vendor_number=NOPE", "{}", 400,
       R"({"error":201,"error_message":"failed to lookup vendor group information, possibly invalid vendor_number given"})"},
      {"not JSON", "POST", "/vendormgmt/payment/receive?vendor_number=V1", "{", 400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid JSON"})"},
      {"an internal body to an external group decodes without a portal", "POST",
       "/vendormgmt/payment/receive?vendor_number=VX", R"({"vendor_number":"VX","payments":{"c1":5}})", 400,
       R"({"error":300,"error_message":"failed to process vendor payment: failed to get vendor information: failed )"
       R"(to fetch vendor information: sql: no rows in result set",)" + kEmptyPayment},
      {"a return without an amount", "POST", "/vendormgmt/payment/return", R"({"portal":"demo","vendor_number":"V1"})",
       400, R"({"error":201,"error_message":"no amount with its currency given for the return"})"},
      {"a return whose amount is no money", "POST", "/vendormgmt/payment/return",
       R"({"portal":"demo","vendor_number":"V1","amount":5})", 400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid JSON"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // boss holds "mgvendor", so the return cases get past the permission check and reach the
    // checks of the body.
    auto res = As("boss", c.method, c.target, c.body);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.reply);
  }
  EXPECT_TRUE(Col("SELECT * FROM vendorpayments").empty());
}

TEST_F(VendorMgmtHttpTest, ExternalFormOverTheGroupsCashiers) {
  // More than the group owes (its inactive cashier's 10.00 included).
  auto over = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VX",
                 R"({"portal":"demo","vendor_number":"VX","amount":110.01,"comment":"week"})");
  // The four VX balances are 40.00, 30.00, 30.00 and 10.00, together 110.00, so the amount is one
  // cent too much. The limit counts c4 although the split further down leaves that cashier out.
  EXPECT_EQ(over.status, 400);
  EXPECT_EQ(over.body, R"({"error":300,"error_message":"failed to process vendor payment: payment amount exceeds )"
                       R"(amount owed by vendor and over payment is not allowed, payment amount: $110.01, total owed )"
                       R"(by vendor: $110.00",)" + kEmptyPayment);
  // 0.004 is above zero as a number but rounds to 0.00 in cents, so it is refused in the same way
  // as a negative amount.
  for (const char* amount : {"0.004", "-5"}) {
    auto bad = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VX",
                  std::string(R"({"portal":"demo","vendor_number":"VX","amount":)") + amount + "}");
    EXPECT_NE(bad.body.find("vendor payment is invalid must be a positive number greater than 0, payment amount "
                            "receieved: "),
              std::string::npos)
        << bad.body;
  }

  // 100.00 over the three active cashiers: 33.34, 33.33, 33.33; the capped
  // parts go again to c1, who still owes.
  auto ok = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VX",
               R"({"PORTAL":"demo","Vendor_Number":"VX","amount":100,"comment":"week","from_ip":"10.9.8.7"})");
  // The request spells its keys "PORTAL" and "Vendor_Number", so a success also shows that key
  // names match in any letter case.
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = Json::parse(ok.body);
  EXPECT_EQ(j["data"]["total_amount"], "$100.00");
  EXPECT_FALSE(j["data"].contains("total_fee_amt"));
  // c1 owes 40.00 and takes 33.34, leaving 6.66. c2 and c3 owe 30.00 each, so 3.33 of each share
  // is left over, and these two parts make the 6.66 that clears c1.
  ASSERT_EQ(j["data"]["user"].size(), 3u);
  for (const auto& u : j["data"]["user"]) {
    EXPECT_EQ(u["new_balance"], "$0.00");
    EXPECT_EQ(u["batch"], 6);
  }
  // A payment moves the cashiers it touches from batch 5 to 6. c4 keeps both its 10.00 and batch
  // 5, and the other groups are as Reset left them.
  EXPECT_EQ(Balances(), (std::vector<std::string>{"*|0.00|2", "c1|0.00|6", "c2|0.00|6", "c3|0.00|6", "c4|10.00|5",
                                                  "k1|20.00|1", "k2|20.00|1", "vadm|0.00|1"}));
  // The payment rows carry 5, the batch that was open when the money came in, while the balance
  // rows already show 6. c1 has one row of 40.00, not one for each round of the split. The login
  // column holds the user who sent the request.
  EXPECT_EQ(Col("SELECT vendorlogin, amount, batch, login, fromip FROM vendorpayments ORDER BY vendorlogin"),
            (std::vector<std::string>{"c1|40.00|5|alice|10.9.8.7", "c2|30.00|5|alice|10.9.8.7",
                                      "c3|30.00|5|alice|10.9.8.7"}));
  // The external group's second row is 1010.
  EXPECT_EQ(Col("SELECT DISTINCT coa FROM gl ORDER BY coa"), (std::vector<std::string>{"1010", "1020"}));

  // Only the inactive cashier owes now: no cashier to pay.
  auto none = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VX",
                 R"({"portal":"demo","vendor_number":"VX","amount":5})");
  // 5.00 is below the 10.00 that c4 still owes, so the check against the total debt lets it
  // through and the refusal comes from the split, which has no active cashier to share it among.
  EXPECT_NE(none.body.find("failed to split vendor payment: split must be higher than zero"), std::string::npos)
      << none.body;

  // A PrePaid group takes any amount into its "*" row.
  auto pp = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VP",
               R"({"portal":"demo","vendor_number":"VP","amount":250.5,"over_payment":false})");
  // over_payment is false and the group owes 0.00, yet the payment passes: the debt limit of
  // Credit groups is not applied to PrePaid ones.
  ASSERT_EQ(pp.status, 200) << pp.body;
  // For a PrePaid group a payment raises the balance, from 0.00 to 250.50, where it lowers that of
  // a Credit cashier. The batch goes from 2 to 3.
  EXPECT_EQ(Col("SELECT vendorbalance, batchnum FROM vendorbalance WHERE login = '*'"),
            std::vector<std::string>{"250.50|3"});
}

TEST_F(VendorMgmtHttpTest, InternalFormPerCashier) {
  struct Case {
    const char* what;
    std::string who, body;
    std::string wantErr;  // in the reply; empty: success
  };
  const std::vector<Case> cases = {
      {"over the cashier's balance", "alice", R"({"vendor_number":"V1","payments":{"k1":25}})",
       "payment amount is greater than what is currently owed and over payment is not allowed: login k1 balance "
       "$20.00 amt $25.00"},
      {"a negative amount", "alice", R"({"vendor_number":"V1","payments":{"k1":-1}})",
       "payment amount for k1 is negative"},
      {"two keys of one cashier", "alice", R"({"vendor_number":"V1","payments":{"k1":1,"K1":2}})",
       "the payments name the cashier k1 more than once"},
      {"a cashier of another group", "alice", R"({"vendor_number":"V1","payments":{"k1":1,"c1":2}})",
       "cashier c1 is not a member of vendor group V1"},
      {"no such user", "alice", R"({"vendor_number":"V1","payments":{"ghost":1}})",
       "failed to lookup user information: invalid credentials given"},
      {"the group of another portal", "alice", R"({"vendor_number":"OTHER","payments":{}})",
       "failed to get vendor group information: failed to fetch vendor information: sql: no rows in result set"},
  };
  // Taken once for the whole loop, since no case may change anything. This matters most where a
  // valid entry for k1 stands beside a bad one: the good half must not be stored either.
  const auto before = Balances();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The query names V1 in every case, even where the body names OTHER. That group passes the
    // first lookup by the query and fails at the second one, made with the number in the body.
    auto res = As(c.who, "POST", "/vendormgmt/payment/receive?vendor_number=V1", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find(c.wantErr), std::string::npos) << res.body;
    EXPECT_EQ(Balances(), before);
  }
  EXPECT_TRUE(Col("SELECT * FROM vendorpayments").empty());

  // vadm pays his cashiers: his own entry is skipped under any letter case;
  // "K2" reaches k2 under its stored login.
  auto ok = As("vadm", "POST", "/vendormgmt/payment/receive?vendor_number=V1",
               R"({"vendor_number":"V1","payments":{"k1":10,"K2":5,"VADM":3,"vadm":1},"comment":"shift"})");
  ASSERT_EQ(ok.status, 200) << ok.body;
  auto j = Json::parse(ok.body);
  // 10.00 for k1 and 5.00 for k2. The 3 and 1 under the two spellings of vadm are not counted, and
  // they do not raise the error for a cashier named twice.
  EXPECT_EQ(j["data"]["total_amount"], "$15.00");
  EXPECT_EQ(j["data"]["user"].size(), 2u);
  // k1 and k2 move on to batch 2 while vadm's skipped row stays in batch 1, so members of one
  // group can stand in different batches.
  EXPECT_EQ(Col("SELECT login, vendorbalance, batchnum FROM vendorbalance WHERE vendornumber = 'V1' ORDER BY login"),
            (std::vector<std::string>{"k1|10.00|2", "k2|15.00|2", "vadm|0.00|1"}));
  EXPECT_EQ(Col("SELECT vendorlogin, amount, batch, login, comments FROM vendorpayments ORDER BY vendorlogin"),
            (std::vector<std::string>{"k1|10.00|1|vadm|shift", "k2|5.00|1|vadm|shift"}));

  // Nothing to pay: an empty success.
  auto empty = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=V1", R"({"vendor_number":"V1"})");
  // The body has no "payments" key at all, which is treated like an empty list. The portal in the
  // reply is filled in although the request did not send one.
  EXPECT_EQ(empty.status, 200);
  EXPECT_EQ(empty.body, R"({"error":0,"data":{"portal":"demo","vendor":"V1","total_amount":"$0.00","comment":"",)"
                        R"("user":null}})");
}

TEST_F(VendorMgmtHttpTest, ReturnsNeedTheGroupManagersPermission) {
  // Amounts of a return are given in minor units together with a currency: 1000 is 10.00 JMD. The
  // receive route takes a plain decimal number instead.
  const std::string v1 = R"({"portal":"demo","vendor_number":"V1","amount":{"amount":1000,"currency":"JMD"}})";
  const std::string vp = R"({"portal":"demo","vendor_number":"VP","amount":{"amount":5000,"currency":"JMD"},)"
                         R"("comment":"refund","from_ip":"10.0.0.2"})";
  const std::string refused = R"({"error":300,"error_message":"not authorized to do this"})";
  struct Case {
    const char* who;
    std::string body;
    int status;
  };
  // The cases run in sequence without a Reset, and the checks after the loop rely on both returns
  // that succeed. vadm is refused for VP and accepted for V1, as "selfmgvend" reaches no further
  // than his own group, while "mgvendor" lets boss act on a group he does not belong to.
  const Case cases[] = {{"alice", v1, 401}, {"k1", v1, 401}, {"vadm", vp, 401}, {"vadm", v1, 200}, {"boss", vp, 200}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.body);
    auto res = As(c.who, "POST", "/vendormgmt/payment/return", c.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 401) {
      EXPECT_EQ(res.body, refused);
    }
  }
  // V1's three users share 10.00 (the extra cent to the first the database
  // lists); VP's "*" row gave 50.00 back.
  EXPECT_EQ(Col("SELECT SUM(vendorbalance), MAX(batchnum) FROM vendorbalance WHERE vendornumber = 'V1'"),
            std::vector<std::string>{"50.00|1"});
  // vadm is a member too and takes a share, so 10.00 is split in three. The query leaves out
  // vendorlogin because the user who gets the extra cent depends on the row order. Ascending order
  // puts -3.34 first.
  EXPECT_EQ(Col("SELECT amount, batch, type, login FROM vendorpayments WHERE vendornumber = 'V1' ORDER BY amount"),
            (std::vector<std::string>{"-3.34|1|return|vadm", "-3.33|1|return|vadm", "-3.33|1|return|vadm"}));
  EXPECT_EQ(Col("SELECT vendorbalance, batchnum FROM vendorbalance WHERE login = '*'"),
            std::vector<std::string>{"-50.00|2"});
  EXPECT_EQ(Col("SELECT vendorlogin, amount, batch, type, login, comments, fromip FROM vendorpayments "
                "WHERE vendornumber = 'VP'"),
            std::vector<std::string>{"*|-50.00|2|return|boss|refund|10.0.0.2"});
  // The transaction text holds the group and its batch, here VP and 2.
  EXPECT_EQ(Col("SELECT DISTINCT transaction FROM gl WHERE account = '*'"), std::vector<std::string>{"R:VP:2"});
}

// A return to a group with a member (or a PrePaid group) without a balance
// row fails at that row's update, nothing of it stays, and the reply names
// the row as the update of the return does.
TEST_F(VendorMgmtHttpTest, ReturnToARowThatIsMissingFailsWhole) {
  // A row is deleted by login, so the "*" case removes the one balance row of VP and the k2 case
  // removes one of three in V1.
  struct Case {
    const char* missing;  // the vendorbalance row deleted
    std::string body;
    std::string reply;
  };
  const std::string failed = "failed to process vendor payment return: ";
  const std::string update = "failed to record new vendor balance: failed to update vendor balance: sql: no rows in "
                             "result set";
  // In the V1 case 9.00 is split over three members and two of them still have their rows. Any
  // update made before the one for k2 fails has to be rolled back, which the comparison of
  // balances checks.
  const Case cases[] = {
      {"k2", R"({"portal":"demo","vendor_number":"V1","amount":{"amount":900,"currency":"JMD"}})",
       failed + "failed to update balance for user k2: " + update},
      {"*", R"({"portal":"demo","vendor_number":"VP","amount":{"amount":900,"currency":"JMD"}})",
       failed + "failed to update balance for vendor VP: " + update},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.missing);
    // Puts back the row that the turn before deleted, so exactly one row is missing in each case.
    Reset();
    SQL(std::string("DELETE FROM vendorbalance WHERE login = '") + c.missing + "'");
    // Read after the delete, so the snapshot already lacks that row and a return that created it
    // again would show up as a difference.
    const auto before = Balances();
    auto res = As("boss", "POST", "/vendormgmt/payment/return", c.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(Json::parse(res.body)["error_message"], c.reply) << res.body;
    EXPECT_EQ(Balances(), before);
    EXPECT_TRUE(Col("SELECT * FROM vendorpayments").empty());
    EXPECT_TRUE(Col("SELECT * FROM gl").empty());
  }
}

// Amounts a double gets wrong are read from their decimal text, once: both
// forms of a payment and a return's fee store and answer the cents the text
// rounds to (half away from zero), the solver's total agreeing with the rows.
TEST_F(VendorMgmtHttpTest, AmountsAreReadFromTheirDecimalText) {
  struct Case {
    const char* text;    // the JSON number as sent
    const char* stored;  // DECIMAL text of the payment row
  };
  // The exponent forms test the same rounding after the decimal point has moved: 100.5E-2 is 1.005
  // and becomes 1.01, while 0.0145e2 is exactly 1.45. In 99999999999.995 the rounding carries
  // through all digits.
  const Case cases[] = {{"1.005", "1.01"},         {"2.675", "2.68"},       {"0.285", "0.29"},
                        {"8.345", "8.35"},         {"1.005e0", "1.01"},     {"100.5E-2", "1.01"},
                        {"0.0145e2", "1.45"},      {"1", "1.00"},           {"99999999999.995", "100000000000.00"},
                        {"123456789.005", "123456789.01"}};
  // The result is dereferenced unchecked, so pass only text that parses as an amount.
  auto money = [](const std::string& text) { return *currency::FromDecimalString("JMD", text); };
  // If the query does not give exactly one row, the row count is returned as text, so the
  // comparison fails with a readable message and no element is read out of range.
  auto col1 = [](const std::string& sql) {
    auto c = Col(sql);
    return c.size() == 1 ? c[0] : "rows: " + std::to_string(c.size());
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const Money paid = money(c.stored);
    const std::string shown = paid.Display();

    // Internal form: vadm pays k1 (20.00 owed) the amount.
    Reset();
    // over_payment is needed because some amounts are far above the 20.00 that k1 owes. The number
    // is pasted into the body as text, since passing it through a double or a JSON value here
    // could already change its digits.
    auto in = As("vadm", "POST", "/vendormgmt/payment/receive?vendor_number=V1",
                 std::string(R"({"vendor_number":"V1","over_payment":true,"payments":{"k1":)") + c.text + "}}");
    ASSERT_EQ(in.status, 200) << in.body;
    auto j = Json::parse(in.body);
    EXPECT_EQ(j["data"]["total_amount"], shown);
    EXPECT_EQ(j["data"]["user"][0]["payment"], shown);
    // The balance may drop below zero: a payment of 100.00 or more leaves k1 with credit.
    EXPECT_EQ(j["data"]["user"][0]["new_balance"], money("20.00").Subtract(paid)->Display());
    EXPECT_EQ(col1("SELECT amount FROM vendorpayments WHERE vendorlogin = 'k1'"), c.stored);
    EXPECT_EQ(col1("SELECT vendorbalance FROM vendorbalance WHERE login = 'k1'"),
              money("20.00").Subtract(paid)->ToDecimalString());

    // External form, PrePaid: the "*" row takes the amount whole.
    Reset();
    auto pp = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VP",
                 std::string(R"({"portal":"demo","vendor_number":"VP","amount":)") + c.text + "}");
    ASSERT_EQ(pp.status, 200) << pp.body;
    j = Json::parse(pp.body);
    EXPECT_EQ(j["data"]["total_amount"], shown);
    EXPECT_EQ(j["data"]["user"][0]["payment"], shown);
    EXPECT_EQ(col1("SELECT vendorbalance FROM vendorbalance WHERE login = '*'"), c.stored);
    EXPECT_EQ(col1("SELECT amount FROM vendorpayments WHERE vendorlogin = '*'"), c.stored);

    // External form, Credit: the shares of the three cashiers sum to it.
    Reset();
    auto cr = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VX",
                 std::string(R"({"portal":"demo","vendor_number":"VX","over_payment":true,"amount":)") + c.text + "}");
    ASSERT_EQ(cr.status, 200) << cr.body;
    j = Json::parse(cr.body);
    EXPECT_EQ(j["data"]["total_amount"], shown);
    EXPECT_EQ(col1("SELECT SUM(amount) FROM vendorpayments WHERE vendornumber = 'VX'"), c.stored);
    // c1, c2 and c3 start at 40.00, 30.00 and 30.00, so what is missing from 100.00 is what was
    // taken off their balances. A cent lost or doubled in the split would show here or in the sum
    // of the payment rows above.
    EXPECT_EQ(col1("SELECT 100.00 - SUM(vendorbalance) FROM vendorbalance WHERE login IN ('c1', 'c2', 'c3')"),
              c.stored);

    // A return of the amount with the amount as its fixed fee (a fixed fee
    // is at most the amount returned).
    Reset();
    // The amount goes out in minor units and the fee as the decimal text under test. For 1.005
    // that is an amount of 101 with a fee that must round to 1.01; if it were cut to 1.00 the
    // total below would be a cent short.
    auto rt = As("boss", "POST", "/vendormgmt/payment/return",
                 std::string(R"({"portal":"demo","vendor_number":"VP","amount":{"amount":)") +
                     std::to_string(paid.Amount()) + R"(,"currency":"JMD"},"fixed_fee":true,"fee_perc":)" + c.text +
                     "}");
    ASSERT_EQ(rt.status, 200) << rt.body;
    // The fee is added to what the group gives back: 1.01 and a fee of 1.01 take 2.02 from the "*"
    // row, which goes from 0.00 to -2.02.
    const Money withFee = *paid.Add(paid);
    j = Json::parse(rt.body);
    EXPECT_EQ(j["data"]["return_amount"]["amount"], withFee.Amount());
    EXPECT_EQ(col1("SELECT vendorbalance FROM vendorbalance WHERE login = '*'"), withFee.Negate().ToDecimalString());
    EXPECT_EQ(col1("SELECT amount FROM vendorpayments WHERE vendorlogin = '*'"), withFee.Negate().ToDecimalString());
    // The ledger amounts are read with four decimals, so 1.01 is expected as 1.0100.
    EXPECT_EQ(col1("SELECT MAX(debit) FROM gl WHERE description LIKE '% fee charged to %'"), c.stored + std::string("00"));
  }

  // Negative amounts are refused under the cents they round to.
  Reset();
  // Half a cent is rounded away from zero on the negative side as well, so -1.005 is reported as
  // -$1.01, and -0.285 below as -$0.29.
  auto neg = As("vadm", "POST", "/vendormgmt/payment/receive?vendor_number=V1",
                R"({"vendor_number":"V1","payments":{"k1":-1.005}})");
  EXPECT_NE(neg.body.find("payment amount for k1 is negative, a payment must not be below 0: -$1.01"),
            std::string::npos)
      << neg.body;
  neg = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VP",
           R"({"portal":"demo","vendor_number":"VP","amount":-0.285})");
  EXPECT_NE(neg.body.find("payment amount receieved: -$0.29"), std::string::npos) << neg.body;

  // Beyond the range of money: refused, nothing written.
  for (const auto& [who, target, body] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"vadm", "V1", R"({"vendor_number":"V1","over_payment":true,"payments":{"k1":1e20}})"},
           {"alice", "VP", R"({"portal":"demo","vendor_number":"VP","amount":1e20})"}}) {
    auto res = As(who, "POST", "/vendormgmt/payment/receive?vendor_number=" + target, body);
    EXPECT_EQ(res.status, 400) << res.body;
  }
  auto big = As("boss", "POST", "/vendormgmt/payment/return",
                R"({"portal":"demo","vendor_number":"VP","amount":{"amount":100,"currency":"JMD"},)"
                R"("fixed_fee":true,"fee_perc":1e20})");
  EXPECT_EQ(big.status, 400) << big.body;
  // No Reset has run since the negative amounts, so this covers those two requests together with
  // the three that are out of range.
  EXPECT_TRUE(Col("SELECT * FROM vendorpayments").empty());

  // Percentage fees: 4.5% of 5.00 is 22.5 cents, taken as 23 (a double
  // product gives 22.4999...).
  Reset();
  // Reset does not touch the vendors table, so this setting would stay in force for later requests
  // to VP.
  SQL("UPDATE vendors SET percentagefee = 4.5 WHERE vendornumber = 'VP'");
  auto fp = As("alice", "POST", "/vendormgmt/payment/receive?vendor_number=VP",
               R"({"portal":"demo","vendor_number":"VP","amount":5})");
  // Cleared before the ASSERT below, which leaves the test at once on failure and would otherwise
  // let the fee leak into other tests of the suite.
  SQL("UPDATE vendors SET percentagefee = NULL WHERE vendornumber = 'VP'");
  ASSERT_EQ(fp.status, 200) << fp.body;
  EXPECT_EQ(Json::parse(fp.body)["data"]["total_fee_amt"], "$0.23");
  // On a payment the fee is taken off: 5.00 less 0.23 is stored as 4.77.
  EXPECT_EQ(col1("SELECT amount FROM vendorpayments WHERE vendorlogin = '*'"), "4.77");
  EXPECT_EQ(col1("SELECT MAX(credit) FROM gl WHERE description LIKE '% fee credit to vendor'"), "0.2300");
  // A return's fee is a fraction of the amount: 0.045 of 5.00.
  Reset();
  // Without "fixed_fee" the value is a fraction, so 0.045 here means the same 4.5 percent that the
  // vendors column holds as 4.5.
  auto fr = As("boss", "POST", "/vendormgmt/payment/return",
               R"({"portal":"demo","vendor_number":"VP","amount":{"amount":500,"currency":"JMD"},"fee_perc":0.045})");
  ASSERT_EQ(fr.status, 200) << fr.body;
  // 500 times 0.045 is 22.5, rounded to 23 and added to the amount, where the payment above had it
  // subtracted.
  EXPECT_EQ(Json::parse(fr.body)["data"]["return_amount"]["amount"], 523);
  EXPECT_EQ(col1("SELECT amount FROM vendorpayments WHERE vendorlogin = '*'"), "-5.23");
  EXPECT_EQ(col1("SELECT MAX(debit) FROM gl WHERE description LIKE '% fee charged to %'"), "0.2300");
}

}  // namespace
}  // namespace vorla
