// The /vorlacards/ route over HTTP against a real MariaDB: its refusals and
// parameter checks, verification (a block of cards a statement), activation by serial
// numbers, batch and range with its charge (once, also under concurrent
// sales of one card, and never without its charge), generation with both
// alphabets and the export files with their directory checks.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "currency/currency.h"
#include "support/countingdb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/chisquare.h"
#include "support/tmpdir.h"
#include "support/users.h"
#include "vorlacards/generator.h"
#include "vorlacards/vorlacards.h"

namespace vorla {
namespace {

namespace fs = std::filesystem;
using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::json;

// gtest takes ownership of the registered environment and runs its set-up before the first suite
// starts, so TmpDirEnv::Dir() can already be used in SetUpTestSuite. The pointer is there so that
// the registration runs as a static initializer, before main; nothing deletes it here.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("vorlacards_http"));

// Portal demo (JMD): sally sells and makes cards ("vcactivate"), norm may
// not; the buyers cash1 (cashier of the Credit group V1, owing 100.00), pp1
// (of the PrePaid group V2, 500.00 left), cash2 (of V1, without a balance
// row), odd1 (of V3, whose vend mode is neither word) and gone (inactive).
// Portal other: olga. root (portal "*") holds "vcactivate" too.
std::string Users() {
  std::string sql = R"SQL(
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES
      ('demo', 'V1', 'Credit shop', 'Credit'), ('demo', 'V2', 'Prepaid shop', 'PrePaid'),
      ('demo', 'V3', 'Odd shop', 'Odd');
  )SQL";
  // Only root's permission row is written here, under portal "*"; the other permissions go through
  // UsersSQL. A field left out of an entry keeps the default of its struct.
  return sql +
         testing::UsersSQL({{.login = "sally", .perms = {"vcactivate"}},
                            {.login = "norm"},
                            {.login = "cash1", .vendorNumber = "V1"},
                            {.login = "cash2", .vendorNumber = "V1"},
                            {.login = "pp1", .vendorNumber = "V2"},
                            {.login = "odd1", .vendorNumber = "V3"},
                            {.login = "gone", .active = false, .vendorNumber = "V1"},
                            {.portal = "other", .login = "olga", .perms = {"vcactivate"}}}) +
         "INSERT INTO userperms (portal, login, perm) VALUES ('*', 'root', 'vcactivate');";
}

// Cards of demo: batch 4 (101 to 103), batch 5 (104, 105), and three that
// cannot be sold: 111 sold, 112 expired, 113 empty. 201 is other's.
constexpr const char* kCards = R"SQL(
  DELETE FROM vorlacards; DELETE FROM gl; DELETE FROM vendorbalance;
  INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
    ('demo', 'cash1', 100.00, 7, 'V1'), ('demo', '*', 500.00, 3, 'V2');
  INSERT INTO vorlacards (uniq, portal, batch, coupon, value, remainingvalue, created, expires, activated, soldto,
                          createdbylogin) VALUES
    (101, 'demo', 4, '5000000000000101', 10.00, 10.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed'),
    (102, 'demo', 4, '5000000000000102', 10.00, 7.50, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed'),
    (103, 'demo', 4, '5000000000000103', 10.00, 10.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed'),
    (104, 'demo', 5, '5000000000000104', 20.00, 20.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed'),
    (105, 'demo', 5, '5000000000000105', 20.00, 20.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed'),
    (111, 'demo', 6, '5000000000000111', 10.00, 10.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 1, 'x', 'seed'),
    (112, 'demo', 6, '5000000000000112', 10.00, 10.00, '2024-01-01 00:00:00', '2020-01-01 00:00:00', 0, '', 'seed'),
    (113, 'demo', 6, '5000000000000113', 10.00, 0.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed'),
    (201, 'other', 4, '5000000000000201', 10.00, 10.00, '2024-01-01 00:00:00', '2099-01-01 00:00:00', 0, '', 'seed');
)SQL";

// Gives the card number that kCards stores for a serial. The prefix has 13 digits, so the result
// has the right 16 only for a serial of three digits: 101 gives 5000000000000101.
std::string Coupon(int serial) { return "5000000000000" + std::to_string(serial); }

// Takes cents, so 3750 stands for 37.50. The expected text comes from Money's own Display, which
// leaves the tests to pin down the amount and not the way it is formatted.
std::string JMD(int64_t minor) { return currency::Money(minor, "JMD").Display(); }

// The server, its database and the users are made once for the suite, while the cards, the ledger
// and the balances are put back before each test. A test may therefore change those three tables
// freely, but what it does to users or vendors stays for the tests after it.
class VorlaCardsHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The callback sets the export directory in the configuration the server is given. SetUp
    // replaces it before a test body runs, since the directory of a single test cannot be named
    // yet at this point.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("vorlacards_http"), [](config::Config& c) {
      c.Svc.CardExportDir = (fs::path(testing::TmpDirEnv::Dir()) / "cards").string();
    });
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), Users());
    // The passwords follow the same rule, login plus "-pw", that As() uses to log in, so the two
    // must change together. root is not in the list because As() sends it through DoAs without a
    // password.
    for (const char* login : {"sally", "norm", "cash1", "cash2", "pp1", "odd1", "gone", "olga"})
      testing::AddSecret(std::string(login) + "-pw");
    // These are the seeded card numbers. Numbers generated during a test are not known yet and are
    // registered by Cards() when a reply is read.
    for (int serial : {101, 102, 103, 104, 105, 111, 112, 113, 201}) testing::AddSecret(Coupon(serial));
  }
  // Without the reset the static pointer would hold the server until static destruction, which
  // comes after gtest has torn down its global environments, the temporary directory's among them.
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override {
    testing::RunSQL(srv_->dbName(), kCards);
    // The running server's configuration is changed in place. This also undoes what
    // RefusedExportStoresNothing leaves in the setting, so the order of the tests does not matter.
    srv_->env().cfg.Svc.CardExportDir = ExportDir().string();
  }

  // A directory of this test's own for export files.
  static fs::path ExportDir() {
    // current_test_info() is null outside a running test, so this may be called from SetUp and the
    // test bodies but not from SetUpTestSuite. The path is only put together here, not created;
    // ExportFiles relies on that when it checks the mode of the directory the route makes.
    return fs::path(testing::TmpDirEnv::Dir()) / ::testing::UnitTest::GetInstance()->current_test_info()->name();
  }
  // Sends one request as the given user and waits for the reply. The test threads call it at the
  // same time, and it touches no state of the fixture except the shared server.
  static HttpResponse As(const std::string& login, const std::string& target, const std::string& method = "GET") {
    if (login == "root") return srv_->DoAs("root", method, target);
    return srv_->DoBasic(login, login + "-pw", method, target);
  }
  // Col and One read the database directly instead of asking the route, so a reply is checked
  // against what was really stored. Values come back as text, which is why amounts are compared as
  // strings such as "117.50".
  static std::vector<std::string> Col(const std::string& sql) { return testing::Column(srv_->db(), sql); }
  static std::string One(const std::string& sql) { return testing::One(srv_->db(), sql); }
  // The card numbers of a reply, registered as secrets.
  static std::vector<std::string> Cards(const Json& reply) {
    std::vector<std::string> out;
    // A refusal has no "data", and a reply without cards holds null there, not an empty array;
    // both give an empty list. The contains() test has to come first, because operator[] on a
    // const Json must not be used with a key that is missing.
    if (!reply.contains("data") || !reply["data"]["cards"].is_array()) return out;
    for (const auto& c : reply["data"]["cards"]) {
      out.push_back(c.get<std::string>());
      testing::AddSecret(out.back());
    }
    return out;
  }
  // Keeps the order of the serials, because the tests compare the order of the cards in a reply as
  // well as the set.
  static std::vector<std::string> Coupons(std::initializer_list<int> serials) {
    std::vector<std::string> out;
    for (int s : serials) out.push_back(Coupon(s));
    return out;
  }
  // A file that cannot be opened reads as an empty string, just like an empty file.
  static std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }

  // Static because SetUpTestSuite and the static helpers use it without a fixture object. It is
  // null before SetUpTestSuite and after TearDownTestSuite.
  static inline std::unique_ptr<TestServer> srv_;
};

// Builds the exact body of a refusal, byte for byte, with no line break at the end. The message is
// put in as it stands, so quotes inside it must already be escaped, as in \"x\" within a raw
// string. In these tests code 201 goes with a refused parameter and 300 with a failure while the
// cards are processed.
std::string Refusal(int code, const std::string& msg) {
  return R"({"error":)" + std::to_string(code) + R"(,"error_message":")" + msg + R"("})";
}

// The method before the permission, the permission before the parameters,
// the parameters in order, then the mode.
TEST_F(VorlaCardsHttpTest, RefusalsAndParameterChecks) {
  // The body is compared whole. The 405 replies are plain text ending in a line break, so they are
  // written out here and do not go through Refusal().
  struct Case {
    const char* who;
    const char* method;
    std::string target;
    int status;
    std::string body;
  };
  const std::string notAllowed = Refusal(101, "user norm not authorized to use this method");
  // Expected for an empty mode and for an unknown one. Both of those requests carry a portal,
  // login and card that pass the earlier checks, otherwise an earlier refusal would hide this one.
  const std::string badMode =
      Refusal(200, "invalid mode given, only 'verify', 'activate', and 'generate' are supported");
  // Rows that are wrong in two ways fix the order of the checks: norm's POST answers 405 and not
  // 401. gone exists but is inactive and olga exists only in another portal, yet both get the same
  // text. An expiry is checked after " 23:59:59" has been added to it, which is why the added time
  // shows up in the message, as with 2024-02-30, a day that does not exist.
  const Case cases[] = {
      {"sally", "POST", "/vorlacards/verify?portal=demo&card=101", 405, "Method POST is not Allowed\n"},
      {"norm", "POST", "/vorlacards/verify?portal=demo&card=101", 405, "Method POST is not Allowed\n"},
      {"norm", "GET", "/vorlacards/verify?portal=demo&card=101", 401, notAllowed},
      {"norm", "GET", "/vorlacards/generate?portal=demo&login=norm&qty=1", 401, notAllowed},
      {"sally", "GET", "/vorlacards/verify?portal=other&card=201", 400,
       Refusal(201, R"(invalid portal name given: \"other\")")},
      {"sally", "GET", "/vorlacards/verify?portal=nope&card=1", 400,
       Refusal(201, R"(invalid portal name given: \"nope\")")},
      {"sally", "GET", "/vorlacards/verify?portal=demo&option=list&card=1", 400,
       Refusal(201, R"(invalid option given, only 'batch', 'range', or blank is supported, got \"list\" instead)")},
      {"sally", "GET", "/vorlacards/activate?portal=demo&soldto=cash1&card=101", 400,
       Refusal(201, R"(login is required to activate cards, login: \"\")")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&qty=1", 400,
       Refusal(201, R"(login is required to activate cards, login: \"\")")},
      {"sally", "GET", "/vorlacards/activate?portal=demo&login=sally&soldto=gone&card=101", 400,
       Refusal(201, R"(no system user found with login \"gone\" for portal \"demo\" sale not valid)")},
      {"sally", "GET", "/vorlacards/activate?portal=demo&login=sally&soldto=olga&card=101", 400,
       Refusal(201, R"(no system user found with login \"olga\" for portal \"demo\" sale not valid)")},
      {"sally", "GET", "/vorlacards/verify?portal=demo", 400, Refusal(201, "vorla cards field cannot be left blank")},
      {"sally", "GET", "/vorlacards/verify?portal=demo&option=range&card=abc", 400,
       Refusal(201, "vorla cards field cannot be left blank")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&login=sally&value=x", 400,
       Refusal(201, R"(invalid value given: \"x\")")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&login=sally&value=inf", 400,
       Refusal(201, R"(invalid value given: \"inf\")")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&login=sally&expires=2024-02-30", 400,
       Refusal(201, R"(invalid expires time given: \"2024-02-30 23:59:59\")")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&login=sally&expires=soon", 400,
       Refusal(201, R"(invalid expires time given: \"soon 23:59:59\")")},
      {"sally", "GET", "/vorlacards/verify?portal=demo&card=101&qty=1.5", 400,
       Refusal(201, R"(invalid qty given: \"1.5\")")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&login=sally&batch=b", 400,
       Refusal(201, R"(invalid batch given: \"b\")")},
      {"sally", "GET", "/vorlacards/generate?portal=demo&login=sally&length=12x", 400,
       Refusal(201, R"(invalid length given: \"12x\")")},
      {"sally", "GET", "/vorlacards/?portal=demo&login=sally&card=101", 400, badMode},
      {"sally", "GET", "/vorlacards/redeem/now?portal=demo&login=sally&card=101", 400, badMode},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.target);
    auto res = As(c.who, c.target, c.method);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // kCards stores nine cards, of which 111 alone is sold. The same counts after the whole table
  // show that no refused generation stored a card and no refused activation marked one.
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards"), "9");
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE activated = 1"), "1");
}

TEST_F(VorlaCardsHttpTest, VerifyTellsWhatTheCardsAreWorth) {
  struct Case {
    // verified counts distinct cards, minor is the sum of their remaining values in cents, and
    // cards is the expected list in the order of the reply.
    std::string query;
    int64_t verified;
    int64_t minor;
    std::vector<std::string> cards;
  };
  // Card 102 counts with its remaining 7.50 and not its face value of 10.00, so 101, 102 and 104
  // make 10.00 + 7.50 + 20.00 = 37.50. Batches are listed in the order they are named, 5 before 4.
  // A range may be given with its higher end first and still lists upwards; the 999 in the middle
  // is ignored. A card that is not a number is dropped, which leaves an empty result and not an
  // error.
  const Case cases[] = {
      {"card=101&card=102&card=104", 3, 3750, Coupons({101, 102, 104})},
      {"card=104&card=101&card=104", 2, 3000, Coupons({104, 101})},  // a card named twice counts once
      {"option=batch&card=5&card=4", 5, 6750, Coupons({104, 105, 101, 102, 103})},
      // The first and the last value are the range's ends.
      {"option=range&card=105&card=999&card=101", 5, 6750, Coupons({101, 102, 103, 104, 105})},
      {"card=abc", 0, 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto res = As("sally", "/vorlacards/verify?portal=demo&" + c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json reply = Json::parse(res.body);
    EXPECT_EQ(reply["data"]["verified"], c.verified);
    EXPECT_EQ(reply["data"]["value"], JMD(c.minor));
    EXPECT_EQ(Cards(reply), c.cards);
    // Cards() returns an empty list for null and for a missing array alike, so null is checked on
    // its own.
    if (c.cards.empty()) {
      EXPECT_TRUE(reply["data"]["cards"].is_null());
    }
  }

  // One card that cannot be sold fails the whole list, whichever worker
  // meets it, and names it.
  for (int bad : {111, 112, 113, 201, 999}) {
    // The five cards fail for different reasons: sold, expired, empty, of another portal, and not
    // there at all. The message is the same for all five apart from the number, so the reply does
    // not tell the caller which reason applied.
    SCOPED_TRACE(bad);
    auto res = As("sally", "/vorlacards/verify?portal=demo&card=101&card=102&card=103&card=104&card=105&card=" +
                               std::to_string(bad));
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Refusal(300, "an error occurred while processing VorlaCards:  failed to verify vorlacards: "
                                     "failed to get vorlacard '" + std::to_string(bad) +
                                     "': sql: no rows in result set"));
  }
  // This range takes in 111 to 113, which cannot be sold, so a range is refused just as a list is.
  // Only the status is checked, not which card is named.
  auto range = As("sally", "/vorlacards/verify?portal=demo&option=range&card=101&card=113");
  EXPECT_EQ(range.status, 400) << range.body;
  // Verification only reads: 111, sold from the start, is still the one marked card after all the
  // calls above.
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE activated = 1"), "1");
}

// 600 cards (3000 to 3599, 0.10 each), two of them sold already: the
// verification reads a block of cards a statement, whatever the list's order
// and length, and the sale marks and charges every card of two blocks.
TEST_F(VorlaCardsHttpTest, ManyCardsAreReadABlockAStatement) {
  // The recursion starts at 3000 and adds rows while i is below 3599, so it ends with 3599 and
  // gives 600 rows. The card number is "59" followed by the serial padded to 14 digits, 16 in all.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO vorlacards (uniq, portal, batch, coupon, value, remainingvalue, created, expires, activated, soldto,
                            createdbylogin)
      WITH RECURSIVE n(i) AS (SELECT 3000 UNION ALL SELECT i + 1 FROM n WHERE i < 3599)
      SELECT i, 'demo', 9, CONCAT('59', LPAD(i, 14, '0')), 0.10, 0.10, '2024-01-01 00:00:00',
             '2099-01-01 00:00:00', 0, '', 'seed' FROM n;
  )SQL");
  std::vector<int64_t> all;
  // Counts down, so the list runs against the order of the keys. A result that came back in table
  // order would fail the checks on the first and last card below.
  for (int64_t s = 3599; s >= 3000; --s) all.push_back(s);
  all.push_back(3599);  // named twice, counted once
  struct Case {
    std::vector<int64_t> serials;
    // Three cards need 2 statements, the portal and one block. The 600 need 3, the portal and two
    // blocks. Changing the block size can change the second number.
    int statements;  // the portal, then one a block
    size_t verified;
  };
  for (const auto& c : {Case{{3002, 3000, 3001}, 2, 3}, Case{all, 3, 600}}) {
    SCOPED_TRACE(c.serials.size());
    // Verify is called directly and not over HTTP, so that the count holds only its own statements
    // and not those of logging in. A new wrapper for each case keeps the counts apart.
    testing::CountingDB db(srv_->db());
    auto v = vorlacards::Verify(Context{}, db, "demo", "", c.serials);
    ASSERT_TRUE(v) << v.error().msg;
    EXPECT_EQ(db.statements, c.statements);
    EXPECT_EQ(v->Verified, static_cast<int64_t>(c.verified));
    ASSERT_EQ(v->Cards.size(), c.verified);
    // Ten zeros and a serial of four digits make up the 14 padded digits. For the long list the
    // first card must be 3599, the first one asked for.
    EXPECT_EQ(v->Cards.front(), "59" + std::string(10, '0') + std::to_string(c.serials.front()));
    // The index is verified - 1 and not the end of the list, because the repeated 3599 stands last
    // there. Index 599 of the long list holds 3000.
    EXPECT_EQ(v->Cards.back(), "59" + std::string(10, '0') + std::to_string(c.serials[c.verified - 1]));
  }
  testing::RunSQL(srv_->dbName(), "UPDATE vorlacards SET activated = 1 WHERE uniq IN (3100, 3300);");
  // Both sold cards are in the list, which runs downwards, so 3300 comes up before 3100. The
  // message must name the first in the order of the list, not the lowest serial.
  auto bad = vorlacards::Verify(Context{}, srv_->db(), "demo", "", all);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg, "failed to verify vorlacards: failed to get vorlacard '3300': sql: no rows in result set");

  // Activation passes over the two sold cards where verification failed on them. That leaves 598
  // cards at 0.10, or 59.80, and cash1 goes from 100.00 to 159.80.
  auto res = As("sally", "/vorlacards/activate?portal=demo&login=sally&soldto=cash1&option=range&card=3000&card=3599");
  ASSERT_EQ(res.status, 200) << res.body;
  const Json reply = Json::parse(res.body);
  EXPECT_EQ(reply["data"]["activated"], 598);
  EXPECT_EQ(reply["data"]["value"], JMD(5980));
  // The filter on soldto leaves out 3100 and 3300, which were marked above without a buyer.
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE uniq >= 3000 AND activated = 1 AND soldto = 'cash1'"), "598");
  EXPECT_EQ(One("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'"), "159.80");
  // One debit and one credit row cover the whole sale, even though the cards fill more than one
  // block. A charge made block by block would show up here as further rows.
  EXPECT_EQ(One("SELECT GROUP_CONCAT(CONCAT(coa, ' ', debit, ' ', credit) ORDER BY uniq) FROM gl"),
            "1030 59.8000 0.0000,2400 0.0000 59.8000");
}

// Each sale: the cards that can be sold are marked once, with the
// authenticated user as seller whatever the query's login says, and charged
// with one debit and one credit row and one balance change.
TEST_F(VorlaCardsHttpTest, ActivationSellsAndChargesOnce) {
  // transID is the text expected in the ledger's transaction column: the values of the query as
  // they were given, with repeats and cards that were not sold. sold holds the cards that really
  // change hands, in the order of the reply.
  struct Case {
    const char* name;
    const char* seller;
    std::string query;
    const char* buyer;
    std::vector<int> sold;
    int64_t minor;
    std::string transID;
    std::string balance;  // the buyer's balance row after the sale
  };
  // A sale raises what a Credit buyer owes and lowers what a PrePaid group has left: 17.50 takes
  // cash1 from 100.00 to 117.50, and 67.50 takes pp1's group from 500.00 to 432.50. In the last
  // case the text stops after 28 characters, since the next ", 900000003" would bring it to 39; a
  // number is left out whole and never cut in the middle.
  const Case cases[] = {
      {"serial numbers, one sold already", "sally", "card=101&card=102&card=111", "cash1", {101, 102}, 1750,
       "VC:101, 102, 111", "117.50"},
      {"two batches", "sally", "option=batch&card=4&card=5", "pp1", {101, 102, 103, 104, 105}, 6750, "VC:4, 5",
       "432.50"},
      {"a range", "sally", "option=range&card=105&card=103&card=102", "pp1", {102, 103, 104, 105}, 5750,
       "VC:105, 103, 102", "442.50"},
      {"a batch named twice and a card of it", "sally", "option=batch&card=4&card=4", "cash1", {101, 102, 103}, 2750,
       "VC:4, 4", "127.50"},
      {"a card named twice", "sally", "card=104&card=104&card=101", "cash1", {104, 101}, 3000, "VC:104, 104, 101",
       "130.00"},
      {"a user of every portal", "root", "card=105", "pp1", {105}, 2000, "VC:105", "480.00"},
      {"a text cut at a whole value", "sally",
       "card=101&card=900000001&card=900000002&card=900000003&card=900000004", "cash1", {101}, 1000,
       "VC:101, 900000001, 900000002", "110.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole test, so the tables are put back here for each case. Without
    // this the second case would find cards already sold and a balance already changed.
    testing::RunSQL(srv_->dbName(), kCards);
    // mallet is no user that Users() creates. If the route took the seller from the query, that
    // name would turn up in activatedby and in the ledger below.
    auto res = As(c.seller, "/vorlacards/activate?portal=demo&login=mallet&soldto=" + std::string(c.buyer) + "&" +
                                c.query);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json reply = Json::parse(res.body);
    std::vector<std::string> want;
    for (int s : c.sold) want.push_back(Coupon(s));
    EXPECT_EQ(reply["data"]["activated"], c.sold.size());
    EXPECT_EQ(reply["data"]["value"], JMD(c.minor));
    EXPECT_EQ(Cards(reply), want);

    std::vector<std::string> marked;
    for (int s : c.sold) marked.push_back(std::to_string(s));
    // The column is read in the order of uniq, while a case may list its cards otherwise, as 104
    // before 101. Sorting as text gives the order of the numbers here because all the serials have
    // three digits.
    std::ranges::sort(marked);
    EXPECT_EQ(Col("SELECT uniq FROM vorlacards WHERE activated = 1 AND soldto = '" + std::string(c.buyer) +
                  "' AND activatedby = '" + c.seller + "' AND activatedate IS NOT NULL ORDER BY uniq"),
              marked);
    // The extra one is card 111, which kCards stores as sold. A larger count would mean that the
    // sale marked a card it did not report.
    EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE activated = 1"), std::to_string(c.sold.size() + 1));
    // The ledger columns print four decimals and Money prints two, so 17.50 becomes 17.5000.
    const std::string amount = currency::Money(c.minor, "JMD").ToDecimalString() + "00";
    const std::string tail = "|" + c.transID + "|" + c.seller + "|" + c.buyer + "|cards|VorlaCard sale from " +
                             c.seller + " to " + c.buyer;
    // The whole table is compared, not a search for two rows, so a third ledger row would fail the
    // test. The debit row is written before the credit row.
    EXPECT_EQ(Col("SELECT CONCAT_WS('|', coa, debit, credit, `transaction`, login, account, source, description) "
                  "FROM gl ORDER BY uniq"),
              (std::vector<std::string>{"1030|" + amount + "|0.0000" + tail, "2400|0.0000|" + amount + tail}));
    // The PrePaid group V2 has one balance row under login "*", which pp1 draws on. A Credit buyer
    // has a row under his own login.
    const std::string row = std::string(c.buyer) == "pp1" ? "*" : c.buyer;
    EXPECT_EQ(One("SELECT vendorbalance FROM vendorbalance WHERE login = '" + row + "'"), c.balance);
  }
}

// Nothing that can be sold: the reply says so and nothing is charged.
TEST_F(VorlaCardsHttpTest, ActivationOfNothingChargesNothing) {
  // Every card here is out for a reason of its own: sold, expired, empty, of another portal, not a
  // number. Verification refuses a list that holds 111, but activation skips what it cannot sell
  // and still answers 200.
  auto res = As("sally", "/vorlacards/activate?portal=demo&login=sally&soldto=cash1&card=111&card=112&card=113"
                         "&card=201&card=abc");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.body, R"({"error":0,"data":{"activated":0,"verified":0,"generated":0,"value":")" + JMD(0) +
                          R"(","cards":null,"batch":0}})");
  EXPECT_EQ(One("SELECT COUNT(*) FROM gl"), "0");
  EXPECT_EQ(One("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'"), "100.00");
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE activated = 1"), "1");
}

// A sale that cannot be charged marks no card and leaves no ledger row.
TEST_F(VorlaCardsHttpTest, ActivationThatCannotBeChargedMarksNothing) {
  // The two spaces after "VorlaCards:" are part of the reply, and the body is compared whole.
  const std::string prefix =
      "an error occurred while processing VorlaCards:  failed to update the vendor balance for Vorlacards: ";
  // A missing buyer gets past the parameter checks, which refuse a name such as gone with code
  // 201, and is caught only when the sale is charged, with code 300. odd1 exists, but the vend
  // mode of his group is neither Credit nor PrePaid, so there is no balance to charge.
  const std::pair<std::string, std::string> cases[] = {
      {"", prefix + R"(no system user found with login \"\" for portal \"demo\" sale not valid)"},
      {"odd1", prefix + "failed to get vendor balance for vorlacards: the buyer's vendor group keeps no vendor "
                        "balance"},
      // cash2's group keeps balances, but he has no row: the charge fails
      // after the cards were marked, and the marks go with it.
      {"cash2", prefix + "failed to update vendor balance for vorlacards: failed to update vendor balance: sql: no "
                         "rows in result set"},
  };
  for (const auto& [buyer, msg] : cases) {
    SCOPED_TRACE(buyer);
    auto res = As("sally", "/vorlacards/activate?portal=demo&login=sally&soldto=" + buyer + "&card=101&card=104");
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, Refusal(300, msg));
    EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE activated = 1"), "1");
    EXPECT_EQ(One("SELECT COUNT(*) FROM gl"), "0");
    // "*" sorts before "cash1", so the 500.00 of group V2 comes first.
    EXPECT_EQ(Col("SELECT vendorbalance FROM vendorbalance ORDER BY login"),
              (std::vector<std::string>{"500.00", "100.00"}));
  }
}

// Ten sales of the same two cards at once, named in either order: one sells
// both, the others find nothing left; one charge.
TEST_F(VorlaCardsHttpTest, ConcurrentActivationsSellACardOnce) {
  constexpr int kSales = 10;
  // Sized before the threads start, so each thread writes an element of its own and the vector
  // never moves while they run.
  std::vector<HttpResponse> replies(kSales);
  {
    // The jthreads join when this block ends, so the replies are complete before the loop below
    // reads them. Moving the vector out of the block would take that guarantee away.
    std::vector<std::jthread> sales;
    for (int i = 0; i < kSales; ++i) {
      // i is captured by value because the loop goes on changing it while the thread runs; replies
      // is captured by reference and outlives the threads.
      sales.emplace_back([&, i] {
        // Naming the cards in opposite orders is the case in which two sales could each hold the
        // row the other one waits for. The loop below accepts nothing but 200, so a sale that
        // ended in a deadlock error would fail the test.
        replies[i] = As("sally", std::string("/vorlacards/activate?portal=demo&login=sally&soldto=cash1&") +
                                     (i % 2 ? "card=101&card=102" : "card=102&card=101"));
      });
    }
  }
  int sellers = 0;
  for (const auto& r : replies) {
    ASSERT_EQ(r.status, 200) << r.body;
    const Json reply = Json::parse(r.body);
    const int64_t n = reply["data"]["activated"];
    if (n > 0) {
      ++sellers;
      // The winner has to get both cards. Two sales with one card each would also sell every card
      // once, but would break this check and the count of sellers.
      EXPECT_EQ(n, 2);
    }
  }
  EXPECT_EQ(sellers, 1);
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE activated = 1 AND soldto = 'cash1'"), "2");
  // 10.00 for card 101 and 7.50 left on card 102 make 17.50, charged a single time although ten
  // sales asked for it.
  EXPECT_EQ(Col("SELECT CONCAT(coa, ' ', debit, ' ', credit) FROM gl ORDER BY uniq"),
            (std::vector<std::string>{"1030 17.5000 0.0000", "2400 0.0000 17.5000"}));
  EXPECT_EQ(One("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'"), "117.50");
}

TEST_F(VorlaCardsHttpTest, GenerationMakesUniqueCardsOfEitherAlphabet) {
  struct Case {
    std::string charset;
    int length;
    bool luhn;
  };
  // With "n" the last digit is a Luhn check digit; the other two are plain random digits. "x"
  // gives digits just as the empty charset does, but it is named in the reply, where the empty one
  // is left out.
  const Case cases[] = {{"n", 16, true}, {"", 8, false}, {"x", 10, false}};
  int64_t batch = 40;
  for (const auto& c : cases) {
    SCOPED_TRACE("charset '" + c.charset + "'");
    // The cases use batches 41, 42 and 43. The check after the loop takes its card from 41, so the
    // starting value matters there.
    ++batch;
    constexpr int kQty = 1000;
    auto res = As("sally", "/vorlacards/generate?portal=demo&login=mallet&qty=" + std::to_string(kQty) +
                               "&value=12.5&expires=2030-06-30&batch=" + std::to_string(batch) +
                               "&charset=" + c.charset + "&length=" + std::to_string(c.length));
    ASSERT_EQ(res.status, 200) << res.body;
    const Json reply = Json::parse(res.body);
    const auto cards = Cards(reply);
    EXPECT_EQ(reply["data"]["generated"], kQty);
    EXPECT_EQ(reply["data"]["batch"], batch);
    // The value in a generation's reply is that of a single card, 12.50, and not the sum over the
    // 1000 cards. Verification and activation report a sum in the same field.
    EXPECT_EQ(reply["data"]["value"], JMD(1250));
    EXPECT_EQ(reply["data"]["length"], c.length);
    EXPECT_EQ(reply["data"].contains("charset"), !c.charset.empty());
    ASSERT_EQ(cards.size(), static_cast<size_t>(kQty));
    EXPECT_EQ(std::set<std::string>(cards.begin(), cards.end()).size(), cards.size());

    std::array<int64_t, 10> counts{};
    for (const auto& n : cards) {
      ASSERT_EQ(n.size(), static_cast<size_t>(c.length)) << n;
      for (size_t k = 0; k < n.size(); ++k) {
        ASSERT_TRUE(n[k] >= '0' && n[k] <= '9') << n;
        // The check digit follows from the digits before it and is not drawn, so it is left out of
        // the count. For "n" that makes 15 digits a card, 15000 in all; without a check digit
        // every position counts.
        if (!c.luhn || k + 1 < n.size()) ++counts[n[k] - '0'];
      }
      if (c.luhn) {
        // calculateLuhn gets the number without its last digit and returns the full number as the
        // second part of its result. Getting the same card back shows that its check digit is
        // right.
        auto check = vorlacards::calculateLuhn(n.substr(0, n.size() - 1));
        ASSERT_TRUE(check);
        EXPECT_EQ(check->second, n);
      }
    }
    // A draw that stopped one short, from 0 to 8, would leave this at zero. The chi-square test
    // after it looks at how evenly all ten digits occur.
    EXPECT_GT(counts[9], 0);
    EXPECT_LT(testing::DigitChiSquare(counts), testing::kDigitChiSquareLimit);

    // Stored as made: the authenticated user as creator, unactivated, the
    // value rounded to cents, the expiry at the end of its day (UTC).
    EXPECT_EQ(Col("SELECT CONCAT_WS('|', COUNT(*), MIN(value), MAX(remainingvalue), MIN(createdbylogin), "
                  "MAX(activated), MIN(expires), COUNT(DISTINCT created)) FROM vorlacards WHERE batch = " +
                  std::to_string(batch)),
              (std::vector<std::string>{"1000|12.50|12.50|sally|0|2030-06-30 23:59:59|1"}));
  }
  // The new cards can be sold.
  auto one = One("SELECT MIN(uniq) FROM vorlacards WHERE batch = 41");
  // The card parameter takes the serial number, uniq, and not the card number that the generation
  // returned.
  auto verify = As("sally", "/vorlacards/verify?portal=demo&card=" + one);
  EXPECT_EQ(verify.status, 200) << verify.body;
}

TEST_F(VorlaCardsHttpTest, GenerationEdgeCases) {
  // Nothing asked for: nothing made.
  auto none = As("sally", "/vorlacards/generate?portal=demo&login=sally");
  // No qty means zero cards, which is answered before the value is looked at: a value of zero is
  // refused once cards are asked for, as GenerationReadsTheValueFromItsDecimalText shows.
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, R"({"error":0,"data":{"activated":0,"verified":0,"generated":0,"value":")" + JMD(0) +
                           R"(","cards":null,"batch":0}})");

  // A Luhn number of length 1 is always "0": a run of two cannot be made and
  // stores neither.
  const std::string draws = std::to_string(vorlacards::kMaxDraws);
  // The first card takes "0", and the second then uses up its draws without finding another
  // number. The message gives the limit from kMaxDraws, so the test follows a change to that
  // constant.
  auto two = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=2&charset=n&length=1&batch=70&value=1");
  EXPECT_EQ(two.status, 400);
  EXPECT_EQ(two.body, Refusal(300, "an error occurred while processing VorlaCards:  failed to generate vorlacard: "
                                   "no free card number found in " + draws + " draws"));
  // This works only because the failed run before it left nothing behind. Had its first card
  // stayed stored, "0" would be taken already.
  auto first = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=1&charset=n&length=1&batch=70&value=1");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Json::parse(first.body)["data"]["cards"], Json::array({"0"}));
  // Now "0" is taken by a card of an earlier run, so new numbers must differ from the stored cards
  // and not just from each other.
  auto again = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=1&charset=n&length=1&batch=70&value=1");
  EXPECT_EQ(again.status, 400) << again.body;
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = 70"), "1");

  // Longer numbers than a card holds are refused before anything is stored.
  auto longer = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=1&length=65&batch=71");
  EXPECT_EQ(longer.status, 400);
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = 71"), "0");
}

// Many runs at once drawing from a tiny number space (81 Luhn numbers of
// three digits): each run stores all its cards or none, no number twice, and
// a run that cannot finish answers the generation's failure, never a raw
// database error.
TEST_F(VorlaCardsHttpTest, ConcurrentRunsInATinyNumberSpace) {
  // Two drawn digits and a check digit allow at most 100 different numbers, while 20 runs of 6
  // cards ask for 120. Some runs must therefore fail, and the test reaches both branches below as
  // long as one run succeeds.
  constexpr int kRuns = 20, kQty = 6;
  std::vector<HttpResponse> replies(kRuns);
  std::vector<std::thread> runs;
  for (int i = 0; i < kRuns; ++i) {
    runs.emplace_back([&, i] {
      // Each run has a batch of its own, from 300 to 319, so its stored cards can be counted apart
      // from those of the others.
      replies[i] = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=" + std::to_string(kQty) +
                                   "&charset=n&length=3&value=1&batch=" + std::to_string(300 + i));
    });
  }
  // The replies may be read only after the join. A std::thread that is destroyed while still
  // joinable ends the program.
  for (auto& t : runs) t.join();
  const std::string failure = "an error occurred while processing VorlaCards:  failed to generate vorlacard: ";
  int made = 0;
  for (int i = 0; i < kRuns; ++i) {
    SCOPED_TRACE(i);
    const std::string batch = std::to_string(300 + i);
    if (replies[i].status == 200) {
      ++made;
      EXPECT_EQ(Json::parse(replies[i].body)["data"]["generated"], kQty);
      EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = " + batch), std::to_string(kQty));
    } else {
      EXPECT_EQ(replies[i].status, 400);
      // Only the start of the message is fixed, since what follows may depend on how the runs met.
      // A database error passed on without this prefix would fail here.
      EXPECT_TRUE(Json::parse(replies[i].body)["error_message"].get<std::string>().starts_with(failure))
          << replies[i].body;
      EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = " + batch), "0");
    }
  }
  // If every run failed, the checks for "all or none" and for repeated numbers would hold for an
  // empty table and prove nothing.
  EXPECT_GT(made, 0);
  EXPECT_EQ(One("SELECT COUNT(*) - COUNT(DISTINCT coupon) FROM vorlacards WHERE batch BETWEEN 300 AND 319"), "0");
}

// The three formats, appended run after run, written after the cards are
// stored.
TEST_F(VorlaCardsHttpTest, ExportFiles) {
  // The directory is not made here. The route has to create it, and the last check of the test
  // looks at the mode it was given.
  const fs::path dir = ExportDir();
  int64_t batch = 80;
  for (const std::string option : {"exportwuk", "exportzif", "exporthed"}) {
    SCOPED_TRACE(option);
    // Collects the lines of both runs, because the second run must add to the file and not replace
    // it.
    std::vector<std::string> want;
    std::string file;
    for (int run = 0; run < 2; ++run) {
      ++batch;
      auto res = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=2&value=5&expires=2031-01-15&"
                             "charset=n&length=12&batch=" + std::to_string(batch) + "&exportoption=" + option);
      ASSERT_EQ(res.status, 200) << res.body;
      const auto cards = Cards(Json::parse(res.body));
      // The lines below pair serials[i] with cards[i], so this also checks that a reply lists its
      // cards in the order of their serial numbers.
      const auto serials = Col("SELECT uniq FROM vorlacards WHERE batch = " + std::to_string(batch) + " ORDER BY uniq");
      // The day comes from the stored cards and not from the clock of the test, so the expected
      // file name follows the date the route recorded.
      const std::string day = One("SELECT DATE_FORMAT(created, '%Y%m%d') FROM vorlacards WHERE batch = " +
                                  std::to_string(batch));
      ASSERT_EQ(serials.size(), 2u);
      for (size_t i = 0; i < 2; ++i) {
        // The formats write the same value differently: exportwuk and exportzif give 5, exporthed
        // gives 5.00. Two file names carry the portal; the exportzif name carries the day instead,
        // and the portal stands in its lines.
        if (option == "exportwuk") {
          want.push_back(serials[i] + " " + cards[i] + " 5 20310115 demo");
          file = "zopins.demo.txt";
        } else if (option == "exportzif") {
          want.push_back("1325," + cards[i] + ",5,demo," + serials[i] + ",");
          file = "ZIFE" + day + ".DAT";
        } else {
          want.push_back(serials[i] + ",\"" + cards[i] + "\",5.00");
          file = "HEDdemo.txt";
        }
      }
    }
    std::string text;
    for (const auto& l : want) text += l + "\n";
    EXPECT_EQ(Slurp(dir / file), text);
    struct stat st{};
    ASSERT_EQ(::stat((dir / file).c_str(), &st), 0);
    // The mask drops the file type bits, so only the permissions are compared: the owner may read
    // and write, nobody else has access.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  struct stat st{};
  ASSERT_EQ(::stat(dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A run whose export cannot be written stores no card and writes no line:
// an unknown option, a directory that is a link, another user's, or a file
// others may read.
TEST_F(VorlaCardsHttpTest, RefusedExportStoresNothing) {
  const fs::path base = ExportDir();
  fs::create_directories(base / "real");
  // The mode is set outright so that it does not depend on the umask. With owner-only access here,
  // the directory's mode is not the reason for the refusals that use it or its link.
  fs::permissions(base / "real", fs::perms::owner_all, fs::perm_options::replace);
  fs::create_directory_symlink(base / "real", base / "link");
  fs::create_directories(base / "open");
  // The file is made empty and closed at the end of the statement, before its mode is changed.
  // Reading it as empty at the end shows that no line was added.
  std::ofstream(base / "open" / "HEDdemo.txt") << "";
  fs::permissions(base / "open" / "HEDdemo.txt", fs::perms::owner_read | fs::perms::owner_write |
                                                     fs::perms::others_read, fs::perm_options::replace);
  // Giving a directory to another user takes root's rights, so that case is built and run only
  // then. The id used needs to differ from the one the tests run under.
  const bool root = ::geteuid() == 0;
  if (root) {
    fs::create_directories(base / "theirs");
    ASSERT_EQ(::chown((base / "theirs").c_str(), 65534, 65534), 0);
  }
  struct Case {
    std::string option;
    fs::path dir;
    // A part of the message that tells this refusal from the others; the prefix common to all of
    // them is checked separately.
    std::string why;
  };
  // Both "export" alone and an unknown ending are refused, so a name that merely starts like a
  // valid option is not enough. The exportzif case shows that the setting may hold a pattern with
  // "*", and that a pattern without a match is an error and not a directory to be created.
  std::vector<Case> cases = {
      {"exportxyz", base / "real", "failed to export vorlacard: invalid export option"},
      {"export", base / "real", "failed to export vorlacard: invalid export option"},
      {"exportwuk", base / "link", "is a symbolic link"},
      {"exporthed", base / "open", "has mode 0604"},
      {"exportzif", base / "systemd-private-*-nothing", "no card export directory matches"},
  };
  if (root) cases.push_back({"exportwuk", base / "theirs", "is not owned by the service's user"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.option + " " + c.dir.string());
    // Set on the running server for this case only. The next SetUp points it back to a directory
    // of the test's own.
    srv_->env().cfg.Svc.CardExportDir = c.dir.string();
    auto res = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=3&value=5&charset=n&length=12&batch=90"
                           "&exportoption=" + c.option);
    EXPECT_EQ(res.status, 400);
    EXPECT_NE(res.body.find("an error occurred while processing VorlaCards:  failed to export vorlacard: "),
              std::string::npos) << res.body;
    EXPECT_NE(res.body.find(c.why), std::string::npos) << res.body;
    EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = 90"), "0");
  }
  // The link leads to this directory, so finding it empty also shows that nothing was written
  // through the link.
  EXPECT_TRUE(fs::is_empty(base / "real"));
  EXPECT_EQ(Slurp(base / "open" / "HEDdemo.txt"), "");
  // Placed last so that the other cases have run by now. The skip makes the left-out case visible
  // in the results, and it does not hide a failure recorded above.
  if (!root) GTEST_SKIP() << "the other user's directory needs root to be made";
}

// Card values a double reads a cent wrong (1.005 is 1.00499... as a double)
// are made from their decimal text, rounded half away from zero: the reply
// and the stored value agree with it, up to the column's largest value.
TEST_F(VorlaCardsHttpTest, GenerationReadsTheValueFromItsDecimalText) {
  struct Case {
    std::string text;
    int64_t cents;
  };
  // 1.005 is 100.5 cents and becomes 101, while 1.0049999 stays at 100, so the rounding looks at
  // the exact text. Exponents are read too: 0.5e-2 is half a cent and becomes 1. The last two
  // values sit at the top of the range, where 999999999999.00499 must still round down.
  std::vector<Case> cases = {
      {"1.005", 101},   {"2.675", 268},     {"0.285", 29},   {"0.145", 15},          {"1.015", 102},
      {"1.005e0", 101},   {"100.5E-2", 101}, {"0.5e-2", 1},        {"1.0049999", 100},
      {"999999999999.00499", 99999999999900}, {"999999999999.99", 99999999999999},
  };
  // Adds 3.001 to 3.009, one for each third decimal: up to 3.004 gives 300 cents, from 3.005 on
  // gives 301.
  for (int k = 1; k <= 9; ++k) cases.push_back({"3.00" + std::to_string(k), 300 + (k >= 5 ? 1 : 0)});
  int64_t batch = 300;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    ++batch;
    auto res = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=1&length=12&batch=" +
                               std::to_string(batch) + "&value=" + c.text);
    ASSERT_EQ(res.status, 200) << res.body;
    const Json reply = Json::parse(res.body);
    // The list itself is not needed; the call is made because Cards() registers the new card
    // number as a secret.
    Cards(reply);
    EXPECT_EQ(reply["data"]["value"], JMD(c.cents));
    EXPECT_EQ(Col("SELECT CONCAT_WS('|', value, remainingvalue) FROM vorlacards WHERE batch = " + std::to_string(batch)),
              (std::vector<std::string>{currency::Money(c.cents, "JMD").ToDecimalString() + "|" +
                                        currency::Money(c.cents, "JMD").ToDecimalString()}));
  }
  // Beyond the range of an amount: refused, nothing stored.
  auto res = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=1&length=12&batch=399&value=1e20");
  // 1e20 does not fit into 64 bits as cents and is refused as a parameter, with code 201. The
  // values in the table below can be read as amounts and fail only in the generation, with code
  // 300.
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, Refusal(201, R"(invalid value given: \"1e20\")"));
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = 399"), "0");

  // A value that is not positive, or beyond what a card's value holds, is
  // refused with the route's own text, and nothing is stored.
  const std::string failed = "an error occurred while processing VorlaCards:  failed to generate vorlacard: ";
  // The check comes after the rounding: 0.004 becomes zero and is refused, and -1.005 is rounded
  // away from zero to -1.01, which the message shows. 92233720368547758.07 is exactly INT64_MAX
  // cents, the largest amount that can still be read, so it gets past the parameter check and is
  // stopped by the limit of the card.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {"-10", "the card value must be above zero, not " + JMD(-1000)},
      {"-1.005", "the card value must be above zero, not " + JMD(-101)},
      {"0", "the card value must be above zero, not " + JMD(0)},
      {"0.004", "the card value must be above zero, not " + JMD(0)},
      {"92233720368547758.07", "the card value " + JMD(INT64_MAX) + " is beyond what a card holds"},
  };
  for (const auto& [value, why] : refused) {
    SCOPED_TRACE(value);
    auto r = As("sally", "/vorlacards/generate?portal=demo&login=sally&qty=2&length=12&batch=398&value=" + value);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, Refusal(300, failed + why));
  }
  EXPECT_EQ(One("SELECT COUNT(*) FROM vorlacards WHERE batch = 398"), "0");
}

}  // namespace
}  // namespace vorla
