// Cashier batches, the vend-mode change and the available balances over
// HTTP against a real MariaDB: the batch query, the close on request and who
// may ask for it, the scheduled close with its due rows chosen by the
// database's clock, the batch number under concurrent closes and payments,
// both directions of the vend-mode change with its refusals, and the two
// balance views.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "support/rows.h"
#include "support/tenancy.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/users.h"
#include "vendors/batch.h"
#include "vendors/vendors.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::json;

// Portal demo (JMD): the Credit group C1 (limit 1000.00) with its
// administrator vadm and the cashiers cash1 (limit 500.00) and cash2 (limit
// 200.00, no balance row); the PrePaid group P1 with ppadm and pp1 sharing
// the "*" row; the Credit group K1 of the cashiers k1..k3 and the PrePaid
// group Q1 of q1..q3, for the vend-mode change; the empty groups E1 (Credit)
// and E2 (PrePaid); mgr, a manager holding "mgvendor", and staff (no vendor
// flag, group C1). Portal other: the cashier olga of group C1 there.
struct UserRow {
  // Plain pointers and an int let the table below be constexpr; Fixture() turns the rows into
  // FixtureUser values.
  const char* portal;
  const char* login;
  const char* role;
  int vendor;
  // Empty for a user who belongs to no vendor group, such as mgr and loner.
  const char* number;
  // Decimal text in whole currency units, "500.00" for five hundred, as it goes into the SQL.
  const char* limit;
};
constexpr UserRow kUsers[] = {
    // Within a group, in login order: the database may list a group's users
    // in the order they were inserted or by login.
    {"demo", "mgr", "SysAdmin", 0, "", "0"},       {"demo", "cash1", "CSR", 1, "C1", "500.00"},
    {"demo", "cash2", "CSR", 1, "C1", "200.00"},   {"demo", "staff", "CSR", 0, "C1", "0"},
    {"demo", "vadm", "VENDORADM", 1, "C1", "0"},   {"demo", "pp1", "CSR", 1, "P1", "0"},
    {"demo", "ppadm", "VENDORADM", 1, "P1", "0"},  {"demo", "k1", "CSR", 1, "K1", "300.00"},
    {"demo", "k2", "CSR", 1, "K1", "200.00"},      {"demo", "k3", "CSR", 1, "K1", "0"},
    {"demo", "q1", "CSR", 1, "Q1", "0"},           {"demo", "q2", "CSR", 1, "Q1", "0"},
    {"demo", "q3", "CSR", 1, "Q1", "0"},           {"other", "olga", "CSR", 1, "C1", "0"},
    {"demo", "loner", "CSR", 1, "", "0"},
};

// Returns the SQL that puts the tables back to the state described above. It runs before each
// test, and again inside the loops whose cases change rows, so each such case starts from the same
// numbers.
std::string Fixture() {
  // A positive vendorbalance is money owed and a negative one is money in the holder's favour:
  // cash1 owes 120.00, vadm is 50.00 ahead. A PrePaid group keeps one row under the login "*"
  // instead of one for each cashier. The old batchclosed dates let a test see that a close wrote a
  // new one, and the two vendorpayments rows give the vend-mode change something to clear.
  std::string sql = R"SQL(
    DELETE FROM vendors; DELETE FROM vendorbalance; DELETE FROM vendorpayments; DELETE FROM transactions;
    DELETE FROM life; DELETE FROM userperms; DELETE FROM systemusers WHERE login NOT IN ('alice', 'root');
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, vendorlimit) VALUES
      ('demo', 'C1', 'Credit Co', 'Credit', 1000.00), ('demo', 'P1', 'Prepaid Co', 'PrePaid', 0),
      ('demo', 'K1', 'Kay Co', 'Credit', 500.00), ('demo', 'Q1', 'Queue Co', 'PrePaid', 0),
      ('demo', 'E1', 'Empty Credit', 'Credit', 0), ('demo', 'E2', 'Empty Prepaid', 'PrePaid', 0),
      ('other', 'C1', 'Their Co', 'Credit', 0);
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed) VALUES
      ('demo', 'cash1', 120.00, 3, 'C1', '2024-01-01 00:00:00'), ('demo', 'vadm', -50.00, 1, 'C1', NULL),
      ('demo', '*', 250.00, 8, 'P1', NULL),
      ('demo', 'k1', 40.00, 2, 'K1', NULL), ('demo', 'k2', 0, 5, 'K1', NULL),
      ('demo', '*', 75.00, 4, 'Q1', NULL),
      ('other', 'olga', 10.00, 6, 'C1', '2024-01-01 00:00:00');
    INSERT INTO vendorpayments (portal, login, vendornumber, vendorlogin, amount, batch, type, created) VALUES
      ('demo', 'mgr', 'K1', 'k1', 10.00, 1, 'payment', '2024-01-02 00:00:00'),
      ('demo', 'mgr', 'Q1', '*', 100.00, 3, 'payment', '2024-01-02 00:00:00');
    INSERT INTO userperms (portal, login, perm) VALUES
      ('demo', 'mgr', 'mgvendor'), ('demo', 'vadm', 'selfmgvend'), ('demo', 'ppadm', 'selfmgvend');
  )SQL";
  std::vector<testing::FixtureUser> users;
  for (const auto& u : kUsers)
    users.push_back({.portal = u.portal,
                     .login = u.login,
                     .role = u.role,
                     .vendor = u.vendor != 0,
                     .vendorNumber = u.number,
                     .vendorLimit = u.limit});
  // The users go last, because the text before them empties systemusers except for alice and root.
  return sql + testing::UsersSQL(users);
}

// One server and one database serve the whole suite, since starting them is the slow part; SetUp()
// restores the rows before each test, so the tests don't depend on their order.
class VendorBatchHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("vendorbatch_http"));
    srv_->AddDemoTenants();
    // The same login plus "-pw" form that As() sends as the password.
    for (const auto& u : kUsers) testing::AddSecret(std::string(u.login) + "-pw");
  }
  // Takes the server down at the end of the suite instead of leaving it to static destruction at
  // process exit.
  static void TearDownTestSuite() { srv_.reset(); }
  void SetUp() override { SQL(Fixture()); }

  // Sends a request as the given login. It touches no state of the fixture except the shared
  // server, and the concurrent tests call it from many threads.
  static HttpResponse As(const std::string& login, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    // These two are not in kUsers, so they have no password of the "-pw" form and go through DoAs.
    if (login == "alice" || login == "system") return srv_->DoAs(login, method, target, body);
    return srv_->DoBasic(login, login + "-pw", method, target, body);
  }
  // Reads one value as text. Comparing text keeps the decimals visible, so "0.00" and "0" differ.
  static std::string Str(const std::string& sql) { return testing::One(srv_->db(), sql); }
  static std::vector<std::string> Col(const std::string& sql) { return testing::Column(srv_->db(), sql); }
  // Takes text with several statements, such as Fixture(), and goes by the database's name rather
  // than through the handle that the reads use.
  static void SQL(const std::string& sql) { testing::RunSQL(srv_->dbName(), sql); }
  // The balance rows as "portal/login/number=balance#batch".
  static std::vector<std::string> Balances() {
    // For example "demo/cash1/C1=120.00#3". The fixed order lets two snapshots be compared
    // directly to show that a refused request changed no balance row.
    return Col("SELECT CONCAT(portal, '/', login, '/', vendornumber, '=', vendorbalance, '#', batchnum) "
               "FROM vendorbalance ORDER BY portal, vendornumber, login");
  }

  // Static because SetUpTestSuite() is static and runs before any test object exists.
  static inline std::unique_ptr<TestServer> srv_;
};

// The body that goes with status 401 in the tests below.
const std::string kNotAuthorized = R"({"error":300,"error_message":"not authorized to do this"})";

// ---------------------------------------------------------------------------
// Batch query

TEST_F(VendorBatchHttpTest, BatchQueryShowsTheCallersOwnBatchWithWhatItOwes) {
  // Batch 3 of cash1 owes 1200.50 + 30 + 50 = 1280.50, of which cash is 1230.50 and cash-CC 50.00.
  // Each 999 row is a trap that must stay out of the sum: the types VC and MGMT, cash1's earlier
  // batch 2, and a row of cash2 that carries the same batch number.
  SQL(R"SQL(
    INSERT INTO transactions (portal, login, batchnum, type, amount, created) VALUES
      ('demo', 'cash1', 3, 'cash', 1200.50, NOW()), ('demo', 'cash1', 3, 'cash', 30, NOW()),
      ('demo', 'cash1', 3, 'cash-CC', 50, NOW()), ('demo', 'cash1', 3, 'VC', 999, NOW()),
      ('demo', 'cash1', 3, 'MGMT', 999, NOW()), ('demo', 'cash1', 2, 'cash', 999, NOW()),
      ('demo', 'cash2', 3, 'cash', 999, NOW());
  )SQL");
  auto res = As("cash1", "GET", "/vendormgmt/batch/get?portal=demo");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"vendor":{"vendor_login":"cash1","vendor_number":"C1",)"
                      R"("vendor_name":"Credit Co"},"batch":{"batch_number":3,"owed":"$1,280.50"},)"
                      R"("amount_by_type":[{"type":"cash","amount":"$1,230.50"},{"type":"cash-CC","amount":"$50.00"}]}})");

  // Another user's batch is never shown: the portal only admits the request.
  res = As("cash2", "GET", "/vendormgmt/batch/get?portal=demo");
  // cash2 has no balance row, so its batch number is 0. Its 999 sale in batch 3 is not counted,
  // and with nothing to list amount_by_type is null rather than an empty array.
  EXPECT_EQ(res.body, R"({"error":0,"data":{"vendor":{"vendor_login":"cash2","vendor_number":"C1",)"
                      R"("vendor_name":"Credit Co"},"batch":{"batch_number":0,"owed":"$0.00"},"amount_by_type":null}})");

  struct Case {
    const char* who;
    const char* target;
    int status;
    std::string body;
  };
  // A missing portal, an unknown one and one that exists but is not the caller's get the same
  // answer, so the reply doesn't tell them apart. loner passes the portal check and fails later,
  // at the lookup of a vendor group he doesn't have, hence 500 instead of 400.
  const Case refusals[] = {
      {"cash1", "/vendormgmt/batch/get", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"cash1", "/vendormgmt/batch/get?portal=nowhere", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"cash1", "/vendormgmt/batch/get?portal=other", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"loner", "/vendormgmt/batch/get?portal=demo", 500,
       R"({"error":300,"error_message":"failed looking up vendor information for user: failed to fetch vendor )"
       R"(information: sql: no rows in result set"})"},
  };
  for (const auto& c : refusals) {
    // Names the case in a failure message, as the assertions of all cases share the same lines.
    SCOPED_TRACE(std::string(c.who) + " " + c.target);
    res = As(c.who, "GET", c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(As("cash1", "POST", "/vendormgmt/batch/get?portal=demo").body,
            "Method POST is not allowed for this endpoint\n");
}

// ---------------------------------------------------------------------------
// Close on request

TEST_F(VendorBatchHttpTest, CloseOnRequestAdvancesTheCashiersOwnRowByOne) {
  struct Case {
    const char* what;
    const char* who;
    // Appended to the path as it stands. When no user is named, the caller's own batch is meant.
    const char* query;
    int status;
    std::string body;
    std::string cash1Batch;  // cash1's batch number afterwards
  };
  // The reply carries the number of the newly opened batch: the fixture has cash1 at 3, so a close
  // reports 4.
  const std::string closedCash1 = R"({"error":0,"data":{"closed_count":1,"vendor":[{"vendor_login":"cash1",)"
                                  R"("vendor_number":"C1","batch_number":4}]}})";
  // Left open in the middle of the JSON string; each case adds the login, the reason and the
  // closing quote and brace.
  const std::string cannot = R"({"error":300,"error_message":"cannot close the batch of user )";
  // Closing another user's batch takes a permission that reaches that user. mgr holds mgvendor for
  // the portal, while vadm and ppadm both hold selfmgvend, which covers their own group: vadm may
  // close cash1's batch, ppadm may not. Being in the same group, as cash2 is, does not suffice.
  const Case cases[] = {
      {"one's own batch", "cash1", "", 200, closedCash1, "4"},
      {"one's own batch, a portal alone given", "cash1", "?portal=demo", 200, closedCash1, "4"},
      {"one's own batch named", "cash1", "?portal=demo&user=cash1", 200, closedCash1, "4"},
      {"a manager closing a cashier's batch", "mgr", "?portal=demo&user=cash1", 200, closedCash1, "4"},
      {"the group's administrator", "vadm", "?portal=demo&user=cash1", 200, closedCash1, "4"},
      {"the system user", "system", "?portal=demo&user=cash1", 200, closedCash1, "4"},
      {"a colleague without a permission", "cash2", "?portal=demo&user=cash1", 401, kNotAuthorized, "3"},
      {"a user without a permission", "alice", "?portal=demo&user=cash1", 401, kNotAuthorized, "3"},
      {"another group's administrator", "ppadm", "?portal=demo&user=cash1", 401, kNotAuthorized, "3"},
      {"a user the portal does not hold", "mgr", "?portal=demo&user=olga", 400,
       R"({"error":201,"error_message":"invalid portal, or user login given"})", "3"},
      {"another portal's cashier", "mgr", "?portal=other&user=olga", 400,
       R"({"error":201,"error_message":"invalid portal given"})", "3"},
      {"a PrePaid cashier", "pp1", "", 400,
       cannot + R"(pp1: the cashiers of PrePaid vendor group P1 share the group's batch"})", "3"},
      {"a cashier without a balance row", "cash2", "", 400,
       cannot + R"(cash2: the user has no vendor balance record"})", "3"},
      {"a user without a vendor group", "loner", "", 500,
       R"({"error":300,"error_message":"failed to get current batch number for user: failed to fetch vendor )"
       R"(information: sql: no rows in result set"})", "3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Six of the cases close the same row. Without the reset the second of them would report batch
    // 5 instead of 4.
    SQL(Fixture());
    const auto before = Balances();
    auto res = As(c.who, "GET", std::string("/vendormgmt/batch/close") + c.query);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
    // Read after each case, also where someone else's batch was asked for, to show that cash1's
    // row did not move by mistake.
    EXPECT_EQ(Str("SELECT batchnum FROM vendorbalance WHERE portal = 'demo' AND login = 'cash1'"), c.cash1Batch);
    if (c.status == 200) {
      // Closed today: the stored close time is today 00:00:00.
      EXPECT_EQ(Str("SELECT batchclosed = CURDATE() FROM vendorbalance WHERE portal = 'demo' AND login = 'cash1'"),
                "1");
    } else {
      // Compares the whole table, so it also shows that no balance row was created for cash2 or
      // loner.
      EXPECT_EQ(Balances(), before);
    }
  }
  // The group's "*" row of a PrePaid cashier stays as it was.
  EXPECT_EQ(Str("SELECT batchnum FROM vendorbalance WHERE login = '*' AND vendornumber = 'P1'"), "8");
}

TEST_F(VendorBatchHttpTest, CloseOnRequestTakesTheUsersVendorNumber) {
  // Gives the balance row a number that differs from the C1 in the user's own record. The close
  // must go by the user's record.
  SQL("UPDATE vendorbalance SET vendornumber = 'OLD' WHERE login = 'cash1'");
  auto res = As("cash1", "GET", "/vendormgmt/batch/close");
  EXPECT_EQ(res.status, 200) << res.body;
  // One statement corrects the group number and moves the batch from 3 to 4, so both are read
  // together.
  EXPECT_EQ(Str("SELECT CONCAT(vendornumber, '#', batchnum) FROM vendorbalance WHERE login = 'cash1'"), "C1#4");
}

// Concurrent closes and payments of one cashier: each advances the batch by
// exactly one, no two closes report the same number, and the payments' money
// is all there.
TEST_F(VendorBatchHttpTest, ConcurrentClosesAndPaymentsAdvanceTheBatchOncePerChange) {
  constexpr int kCloses = 8;
  constexpr int kPayments = 8;
  // Both vectors have their final size before the threads start. Each thread writes one slot of
  // its own, picked by its copy of i, so the replies need no lock.
  std::vector<HttpResponse> closes(kCloses);
  std::vector<HttpResponse> payments(kPayments);
  std::vector<std::thread> workers;
  for (int i = 0; i < kCloses; ++i)
    workers.emplace_back([&, i] { closes[i] = As("cash1", "GET", "/vendormgmt/batch/close"); });
  for (int i = 0; i < kPayments; ++i) {
    workers.emplace_back([&, i] {
      payments[i] = As("mgr", "POST", "/vendormgmt/payment/receive?vendor_number=C1",
                       R"({"vendor_number":"C1","payments":{"cash1":10}})");
    });
  }
  for (auto& t : workers) t.join();

  // A set drops duplicates: if two closes had read the same old number and both reported its
  // successor, fewer than eight entries would remain.
  std::set<int64_t> numbers;
  for (const auto& r : closes) {
    // ASSERT, because the body of a failed close has no vendor list to index.
    ASSERT_EQ(r.status, 200) << r.body;
    auto j = Json::parse(r.body);
    numbers.insert(j["data"]["vendor"][0]["batch_number"].get<int64_t>());
  }
  for (const auto& r : payments) EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(numbers.size(), static_cast<size_t>(kCloses));
  // Starting at 120.00 and batch 3, eight payments of 10 leave 40.00, and sixteen changes lead to
  // batch 19. A lost update would show as a higher balance or a lower batch number.
  EXPECT_EQ(Str("SELECT CONCAT(vendorbalance, '#', batchnum) FROM vendorbalance WHERE login = 'cash1'"),
            "40.00#" + std::to_string(3 + kCloses + kPayments));
  // Each payment was recorded in a batch of its own.
  EXPECT_EQ(Str("SELECT COUNT(DISTINCT batch) FROM vendorpayments WHERE vendorlogin = 'cash1'"),
            std::to_string(kPayments));
}

// ---------------------------------------------------------------------------
// Scheduled close

// The due rows, each relative to the database's clock: a cash sale five
// hours ago makes a seller, one three hours ago keeps the batch open.
constexpr const char* kSchedule = R"SQL(
  DELETE FROM vendorbalance; DELETE FROM transactions;
  INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed) VALUES
    ('demo', 'due', 10.00, 5, 'OLD', CURDATE() - INTERVAL 2 DAY),
    ('demo', 'owing', -4.00, 1, 'C1', CURDATE() - INTERVAL 3 DAY),
    ('demo', 'busy', 10.00, 5, 'C1', CURDATE() - INTERVAL 2 DAY),
    ('demo', 'settled', 0, 5, 'C1', CURDATE() - INTERVAL 2 DAY),
    ('demo', 'fresh', 10.00, 0, 'C1', NULL),
    ('demo', 'lastnight', 10.00, 5, 'C1', CURDATE() - INTERVAL 1 MINUTE),
    ('demo', 'refund', 10.00, 5, 'C1', CURDATE() - INTERVAL 2 DAY),
    ('demo', 'card', 10.00, 5, 'C1', CURDATE() - INTERVAL 2 DAY),
    ('demo', '*', 10.00, 5, 'P1', CURDATE() - INTERVAL 2 DAY),
    ('other', 'due', 10.00, 5, 'X9', CURDATE() - INTERVAL 2 DAY);
  INSERT INTO systemusers (portal, login, name, vendor, vendornumber) VALUES
    ('demo', 'due', 'due', 1, 'C1'), ('demo', 'owing', 'owing', 1, 'C1'), ('other', 'due', 'due', 1, 'C7');
  INSERT INTO transactions (portal, login, type, amount, created) VALUES
    ('demo', 'due', 'cash', 5, NOW() - INTERVAL 5 HOUR),
    ('demo', 'owing', 'cash-CC', 5, NOW() - INTERVAL 5 HOUR),
    ('demo', 'busy', 'cash', 5, NOW() - INTERVAL 5 HOUR), ('demo', 'busy', 'cash', 5, NOW() - INTERVAL 3 HOUR),
    ('demo', 'settled', 'cash', 5, NOW() - INTERVAL 5 HOUR),
    ('demo', 'fresh', 'cash', 5, NOW() - INTERVAL 5 HOUR),
    ('demo', 'lastnight', 'cash', 5, NOW() - INTERVAL 5 HOUR),
    ('demo', 'refund', 'cash', -5, NOW() - INTERVAL 5 HOUR), ('demo', 'refund', 'cash', 0, NOW() - INTERVAL 5 HOUR),
    ('demo', 'card', 'CC', 5, NOW() - INTERVAL 5 HOUR),
    ('other', 'due', 'cash', 5, NOW() - INTERVAL 5 HOUR);
)SQL";

TEST_F(VendorBatchHttpTest, ScheduledCloseClosesTheDueBatchesOfThePortal) {
  // Two rows are due: "due" and "owing", with a balance of either sign, a last close days ago and
  // a cash or cash-CC sale five hours old. Each other row misses something: "busy" sold again
  // three hours ago, "settled" has a zero balance, "fresh" has batch 0 and was never closed,
  // "lastnight" was closed a minute before today began, "refund" has no sale above zero, and
  // "card" sold by CC. The "*" row and the other portal's row are left out as well.
  SQL(kSchedule);
  // The path has a hyphen, batch-close; the close on request above uses batch/close.
  auto res = As("mgr", "GET", "/vendormgmt/batch-close?portal=demo");
  ASSERT_EQ(res.status, 200) << res.body;
  auto data = Json::parse(res.body)["data"];
  EXPECT_EQ(data["closed_count"], 2);
  // The count of errors is left out of the reply when no close failed, instead of being sent as 0.
  EXPECT_FALSE(data.contains("error_count"));
  // A set, so the test doesn't depend on the order in which the rows were closed.
  std::set<std::string> closed;
  for (const auto& v : data["vendor"])
    closed.insert(v["vendor_login"].get<std::string>() + "/" + v["vendor_number"].get<std::string>() + "#" +
                  std::to_string(v["batch_number"].get<int64_t>()));
  // "due" is reported under C1, from the user's record, although its balance row started with OLD.
  EXPECT_EQ(closed, (std::set<std::string>{"due/C1#6", "owing/C1#2"}));

  // The closed rows took the present moment; the others, the "*" row and the
  // other portal's row are as they were (the sync gave "due" its user's
  // vendor number).
  EXPECT_EQ(Col("SELECT CONCAT(portal, '/', login, '/', vendornumber, '#', batchnum, "
                "IF(batchclosed >= NOW() - INTERVAL 1 MINUTE, ' now', '')) FROM vendorbalance ORDER BY portal, login"),
            (std::vector<std::string>{"demo/*/P1#5", "demo/busy/C1#5", "demo/card/C1#5", "demo/due/C1#6 now",
                                      "demo/fresh/C1#0", "demo/lastnight/C1#5", "demo/owing/C1#2 now",
                                      "demo/refund/C1#5", "demo/settled/C1#5", "other/due/X9#5"}));

  // Closed now, nothing is due again.
  res = As("mgr", "GET", "/vendormgmt/batch-close?portal=demo");
  // With nothing closed the vendor list is an empty array and closed_count is left out.
  EXPECT_EQ(res.body, R"({"error":0,"data":{"vendor":[]}})");
}

TEST_F(VendorBatchHttpTest, ScheduledCloseAsksForAVendorManagerOfThePortal) {
  // Due rows are in place, so a refused call that went ahead anyway would show in the balances.
  SQL(kSchedule);
  const auto before = Balances();
  struct Case {
    const char* who;
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  // vadm's selfmgvend is enough to close one cashier of his group on request, but not for this
  // close, which covers the whole portal.
  const Case cases[] = {
      {"vadm", "GET", "/vendormgmt/batch-close?portal=demo", 401, kNotAuthorized},
      {"alice", "GET", "/vendormgmt/batch-close?portal=demo", 401, kNotAuthorized},
      {"mgr", "GET", "/vendormgmt/batch-close?portal=other", 400,
       R"({"error":201,"error_message":"invalid portal given"})"},
      {"mgr", "GET", "/vendormgmt/batch-close", 400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"mgr", "POST", "/vendormgmt/batch-close?portal=demo", 405, "Method POST is not allowod\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.target);
    auto res = As(c.who, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // Compared before the call below, because the system user's call is admitted and does close the
  // due batches.
  EXPECT_EQ(Balances(), before);
  // The outside scheduler calls with the system token.
  EXPECT_EQ(As("system", "GET", "/vendormgmt/batch-close?portal=demo").status, 200);
}

// ---------------------------------------------------------------------------
// Vend-mode change

std::string ModeBody(const std::string& group, const std::string& mode, const std::string& balance) {
  // The balance argument is pasted between the braces as it stands: one or more Amt() fragments
  // joined by commas, or deliberately malformed text. The portal is fixed to demo, so the case
  // about another portal writes its body by hand.
  return R"({"portal":"demo","vendor_number":")" + group + R"(","new_vend_mode":")" + mode + R"(","balance":{)" +
         balance + "}}";
}
// Amounts are in minor units: Amt("new", 50000) gives "new":{"amount":50000,"currency":"JMD"},
// which is 500.00.
std::string Amt(const char* key, int64_t minor, const char* code = "JMD") {
  return std::string("\"") + key + R"(":{"amount":)" + std::to_string(minor) + R"(,"currency":")" + code + R"("})";
}

TEST_F(VendorBatchHttpTest, ChangeToPrePaidOpensTheGroupRowAndDropsTheCashiersRows) {
  struct Case {
    const char* what;
    std::string balance;
    const char* groupRow;
  };
  const Case cases[] = {
      {"with what the cashiers still owe", Amt("new", 50000) + "," + Amt("outstanding", 12000), "-380.00"},
      {"without it", Amt("new", 50000), "-500.00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The first case leaves K1 PrePaid, so without the reset the second would be refused as
    // already having that mode.
    SQL(Fixture());
    auto res = As("mgr", "POST", "/vendormgmt/change-vend-mode", ModeBody("K1", "PrePaid", c.balance));
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(res.body, R"({"error":0})");
    EXPECT_EQ(Str("SELECT CONCAT(vendmode, ' ', vendorlimit) FROM vendors WHERE vendornumber = 'K1'"),
              "PrePaid 0.00");
    EXPECT_EQ(Col("SELECT CONCAT(login, '=', vendorlimit) FROM systemusers WHERE vendornumber = 'K1' ORDER BY login"),
              (std::vector<std::string>{"k1=0.00", "k2=0.00", "k3=0.00"}));
    // The query doesn't filter by login, so the one expected row also proves that the rows of k1
    // and k2 are gone. The group's batch starts at 0, not at the 2 or 5 the cashiers had reached.
    EXPECT_EQ(Col("SELECT CONCAT(login, '=', vendorbalance, '#', batchnum) FROM vendorbalance "
                  "WHERE vendornumber = 'K1'"),
              (std::vector<std::string>{std::string("*=") + c.groupRow + "#0"}));
    // The fixture holds one payment for K1, so a count of zero means that the change removed it.
    EXPECT_EQ(Str("SELECT COUNT(*) FROM vendorpayments WHERE vendornumber = 'K1'"), "0");
    // One event for each user of the group, including k3, who had no balance row and a limit of
    // zero. Each quotes that user's own old limit.
    EXPECT_EQ(Col("SELECT CONCAT(account, ' by ', login, ': ', description) FROM life "
                  "WHERE lifeevent = 'vend-mode-change' ORDER BY account"),
              (std::vector<std::string>{
                  "k1 by mgr: Vendor Group vending mode changed to PrePaid. Old vending limit: $300.00, new vending "
                  "limit: 0.00",
                  "k2 by mgr: Vendor Group vending mode changed to PrePaid. Old vending limit: $200.00, new vending "
                  "limit: 0.00",
                  "k3 by mgr: Vendor Group vending mode changed to PrePaid. Old vending limit: $0.00, new vending "
                  "limit: 0.00"}));
  }
  // A group without users becomes PrePaid with its row opened.
  SQL(Fixture());
  // No cashier has to exist for this direction, because nothing is divided among users. The
  // opposite change of an empty group is refused, as a later test shows. 100 minor units become
  // -1.00.
  EXPECT_EQ(As("mgr", "POST", "/vendormgmt/change-vend-mode", ModeBody("E1", "PrePaid", Amt("new", 100))).body,
            R"({"error":0})");
  EXPECT_EQ(Str("SELECT CONCAT(login, '=', vendorbalance) FROM vendorbalance WHERE vendornumber = 'E1'"), "*=-1.00");
}

TEST_F(VendorBatchHttpTest, ChangeToPostPaidSharesTheLimitAndTheCurrentBalance) {
  struct Case {
    const char* what;
    // Minor units. Positive means funds in the group's favour, which the cashiers' rows store as
    // negative balances; a debt turns the signs round.
    int64_t current;
    std::vector<std::string> rows;
  };
  // In the last case 2 cents over three users give a base share of 0 with 2 left over, so q1 and
  // q2 get a cent each and q3 gets none. The 75.00 stored in the "*" row is not used: the amounts
  // come from the request.
  const Case cases[] = {
      {"funds in the group's favour", 10000, {"q1=-33.34#0", "q2=-33.33#0", "q3=-33.33#0"}},
      {"a debt of the group", -10000, {"q1=33.34#0", "q2=33.33#0", "q3=33.33#0"}},
      {"nothing to carry", 0, {"q1=0.00#0", "q2=0.00#0", "q3=0.00#0"}},
      {"shares of zero", 2, {"q1=-0.01#0", "q2=-0.01#0", "q3=0.00#0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SQL(Fixture());
    auto res = As("mgr", "POST", "/vendormgmt/change-vend-mode",
                  ModeBody("Q1", "PostPaid", Amt("new", 100000) + "," + Amt("current", c.current)));
    EXPECT_EQ(res.body, R"({"error":0})");
    // The request says PostPaid, while the table stores Credit for the same mode.
    EXPECT_EQ(Str("SELECT CONCAT(vendmode, ' ', vendorlimit) FROM vendors WHERE vendornumber = 'Q1'"),
              "Credit 1000.00");
    EXPECT_EQ(Col("SELECT CONCAT(login, '=', vendorlimit) FROM systemusers WHERE vendornumber = 'Q1' ORDER BY login"),
              (std::vector<std::string>{"q1=333.34", "q2=333.33", "q3=333.33"}));
    // Again without a filter by login, so a surviving "*" row would show as an extra entry. The
    // new rows start at batch 0, whatever number the group had reached.
    EXPECT_EQ(Col("SELECT CONCAT(login, '=', vendorbalance, '#', batchnum) FROM vendorbalance "
                  "WHERE vendornumber = 'Q1' ORDER BY login"),
              c.rows);
    EXPECT_EQ(Str("SELECT COUNT(*) FROM vendorpayments WHERE vendornumber = 'Q1'"), "0");
    // Old limits read 0.00 without a currency sign, the new ones carry it. The order by account
    // pairs the odd cent with q1.
    EXPECT_EQ(Col("SELECT description FROM life WHERE lifeevent = 'vend-mode-change' ORDER BY account"),
              (std::vector<std::string>{
                  "Vendor Group vending mode changed to PostPaid. Old vending limit: 0.00, new vending limit: $333.34",
                  "Vendor Group vending mode changed to PostPaid. Old vending limit: 0.00, new vending limit: $333.33",
                  "Vendor Group vending mode changed to PostPaid. Old vending limit: 0.00, new vending limit: $333.33"}));
  }
}

TEST_F(VendorBatchHttpTest, VendModeChangeRefusalsChangeNothing) {
  // Error 300 goes with what the stored group doesn't allow: the mode it already has, no users to
  // split among, or no such group.
  const std::string prefix = R"({"error":300,"error_message":"failed to process vending mode change request: )";
  // Error 201 goes with a fault in the request itself, such as an unknown mode, a missing amount
  // or a wrong currency. Both kinds come with status 400.
  const std::string invalid = R"({"error":201,"error_message":"failed to process vending mode change request: )";
  // A complete set of amounts for PostPaid, so that the cases using it fail for the mode or the
  // group and not for a missing amount.
  const std::string both = Amt("new", 100000) + "," + Amt("current", 100);
  struct Case {
    const char* what;
    const char* who;
    std::string body;
    int status;
    std::string reply;
  };
  // Each case has a single fault. Mode names are matched exactly: neither the stored word Credit
  // nor lower-case prepaid is taken. The currency is checked twice, first between the amounts and
  // then against the group's own. vadm is refused even for C1, the group he administers.
  const Case cases[] = {
      {"a Credit group to PostPaid again", "mgr", ModeBody("K1", "PostPaid", both), 400,
       prefix + R"(vendor group K1 already has vend mode Credit"})"},
      {"a PrePaid group to PrePaid again", "mgr", ModeBody("Q1", "PrePaid", Amt("new", 100)), 400,
       prefix + R"(vendor group Q1 already has vend mode PrePaid"})"},
      {"the stored word for PostPaid", "mgr", ModeBody("Q1", "Credit", both), 400,
       invalid + R"(unknown vend mode \"Credit\": the vend mode is PrePaid or PostPaid"})"},
      {"another letter case", "mgr", ModeBody("K1", "prepaid", Amt("new", 100)), 400,
       invalid + R"(unknown vend mode \"prepaid\": the vend mode is PrePaid or PostPaid"})"},
      {"no vend mode", "mgr", ModeBody("K1", "", Amt("new", 100)), 400,
       invalid + R"(unknown vend mode \"\": the vend mode is PrePaid or PostPaid"})"},
      {"no new amount", "mgr", ModeBody("K1", "PrePaid", Amt("outstanding", 100)), 400,
       invalid + R"(the new balance (balance.new) is required"})"},
      {"no current amount for PostPaid", "mgr", ModeBody("Q1", "PostPaid", Amt("new", 100)), 400,
       invalid + R"(the current balance (balance.current) is required"})"},
      {"amounts of two currencies", "mgr",
       ModeBody("K1", "PrePaid", Amt("new", 100) + "," + Amt("outstanding", 100, "USD")), 400,
       invalid + R"(the amounts given are of different currencies"})"},
      {"amounts not of the group's currency", "mgr", ModeBody("K1", "PrePaid", Amt("new", 100, "USD")), 400,
       invalid + R"(the amounts given are in USD, the vendor group's currency is JMD"})"},
      {"a PostPaid group without users", "mgr", ModeBody("E2", "PostPaid", both), 400,
       prefix + R"(failed to calculate new vending limits for vendor users: split must be higher than zero"})"},
      {"a group that does not exist", "mgr", ModeBody("Z9", "PrePaid", Amt("new", 100)), 400,
       prefix + R"(failed to lookup vendor group: failed to fetch vendor information: sql: no rows in result set"})"},
      {"a vendor administrator of the group", "vadm", ModeBody("C1", "PrePaid", Amt("new", 100)), 401,
       kNotAuthorized},
      {"a cashier", "k1", ModeBody("K1", "PrePaid", Amt("new", 100)), 401, kNotAuthorized},
      {"another portal", "mgr",
       R"({"portal":"other","vendor_number":"C1","new_vend_mode":"PrePaid","balance":{)" + Amt("new", 100) + "}}",
       400, R"({"error":201,"error_message":"invalid portal given"})"},
      {"a body that is not JSON", "mgr", "{", 400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid JSON"})"},
      {"an amount that is not money", "mgr", ModeBody("K1", "PrePaid", R"("new":12)"), 400,
       R"({"error":201,"error_message":"failed to parse JSON from request body, possibly invalid JSON"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The helper gets the request, the expected reply and the database handle. It sends through
    // the callback, which adds the caller's login.
    testing::ExpectRefused({c.what, "POST", "/vendormgmt/change-vend-mode", c.body, c.status, c.reply}, srv_->db(),
                           [&](const testing::TenancyCall& call) {
                             return As(c.who, call.method, call.target, call.body);
                           });
  }
}

// Two changes of one group at once: one wins, the other finds the mode
// changed and is refused; the group ends with one "*" row.
TEST_F(VendorBatchHttpTest, ConcurrentChangesOfOneGroupApplyOnce) {
  // More workers than the two needed for a clash make it likely that several requests overlap.
  constexpr int kWorkers = 8;
  std::vector<HttpResponse> replies(kWorkers);
  std::vector<std::thread> workers;
  for (int i = 0; i < kWorkers; ++i)
    workers.emplace_back([&, i] {
      replies[i] = As("mgr", "POST", "/vendormgmt/change-vend-mode", ModeBody("K1", "PrePaid", Amt("new", 50000)));
    });
  for (auto& t : workers) t.join();
  int ok = 0;
  // The comparison counts as 1 or 0, so this adds up the accepted changes.
  for (const auto& r : replies) ok += r.status == 200;
  EXPECT_EQ(ok, 1);
  EXPECT_EQ(Col("SELECT CONCAT(login, '=', vendorbalance) FROM vendorbalance WHERE vendornumber = 'K1'"),
            (std::vector<std::string>{"*=-500.00"}));
  // K1 has three users, so one change writes three events. A second change that slipped through
  // would make it six.
  EXPECT_EQ(Str("SELECT COUNT(*) FROM life WHERE lifeevent = 'vend-mode-change'"), "3");
}

// ---------------------------------------------------------------------------
// Available balance and vending limit

TEST_F(VendorBatchHttpTest, BalanceViewsOfTheCallersGroup) {
  // An inactive user stays in the list: cash2 is still expected below, with his full limit.
  SQL("UPDATE systemusers SET active = 0 WHERE login = 'cash2'");
  struct Case {
    const char* who;
    const char* path;
    int status;
    std::string body;
  };
  // What is available is the limit minus the balance: 500.00 - 120.00 = 380.00 for cash1. cash2
  // has no balance row and keeps his 200.00, while vadm's -50.00 adds to a limit of zero and gives
  // 50.00.
  const std::string members = R"({"error":0,"data":[)"
                              R"({"login":"cash1","available_bal":"$380.00","vending_limit":"$500.00"},)"
                              R"({"login":"cash2","available_bal":"$200.00","vending_limit":"$200.00"},)"
                              R"({"login":"staff","available_bal":"$0.00","vending_limit":"$0.00"},)"
                              R"({"login":"vadm","available_bal":"$50.00","vending_limit":"$0.00"}]})";
  // The outstanding sum is 120.00, what cash1 owes; the 50.00 in vadm's favour is not set against
  // it. 1000.00 - 120.00 leaves 880.00. The %s stands for the caller's login.
  const std::string group = R"({"error":0,"data":[{"login":"%s","vendor_number":"C1","group_limit":"$1,000.00",)"
                            R"("group_available":"$880.00","group_outstanding":"$120.00"}]})";
  // Works on a copy, because replace() changes the string in place and the template is needed
  // again.
  auto groupOf = [&](const std::string& login) {
    std::string g = group;
    return g.replace(g.find("%s"), 2, login);
  };
  const std::string notAdmin = "authed user is not a vendor admin, not returning requested balance information";
  // The group's administrators get the views, and so does staff, whose vendor flag is 0; the
  // cashiers cash1 and k1 are refused. In the PrePaid group both users draw on the shared "*" row,
  // so each shows the same -250.00. alice belongs to no group, so she fails earlier, at the
  // lookup. Refusals carry "data":null next to the error.
  const Case cases[] = {
      {"vadm", "/vendormgmt/get-balances-vendors", 200, members},
      {"vadm", "/vendormgmt/get-balances", 200, members},
      {"staff", "/vendormgmt/get-balances-vendors", 200, members},
      {"vadm", "/vendormgmt/get-balances-group", 200, groupOf("vadm")},
      {"staff", "/vendormgmt/get-balances-group", 200, groupOf("staff")},
      {"ppadm", "/vendormgmt/get-balances-vendors", 200,
       R"({"error":0,"data":[{"login":"pp1","available_bal":"-$250.00","vending_limit":"$0.00"},)"
       R"({"login":"ppadm","available_bal":"-$250.00","vending_limit":"$0.00"}]})"},
      {"ppadm", "/vendormgmt/get-balances-group", 200,
       R"({"error":0,"data":[{"login":"ppadm","vendor_number":"P1","group_limit":"$0.00",)"
       R"("group_available":"-$250.00","group_outstanding":"$250.00"}]})"},
      {"cash1", "/vendormgmt/get-balances-vendors", 400,
       R"({"error":300,"error_message":"failed to get available balance and vending limits for vendor group: )" +
           notAdmin + R"(","data":null})"},
      {"cash1", "/vendormgmt/get-balances-group", 400,
       R"({"error":300,"error_message":"failed to get balances for vendor group: )" + notAdmin +
           R"(","data":null})"},
      {"alice", "/vendormgmt/get-balances-group", 400,
       R"({"error":300,"error_message":"failed to fetch vendor group information: failed to fetch vendor )"
       R"(information: sql: no rows in result set","data":null})"},
      {"k1", "/vendormgmt/get-balances-group", 400,
       R"({"error":300,"error_message":"failed to get balances for vendor group: )" + notAdmin +
           R"(","data":null})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.path);
    auto res = As(c.who, "GET", c.path);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  EXPECT_EQ(As("vadm", "POST", "/vendormgmt/get-balances").body, "Method POST is not allowed for this endpoint\n");
  EXPECT_EQ(As("vadm", "POST", "/vendormgmt/get-balances-group").body,
            "Method POST is not allowed for this endpoint\n");
  // The paths get-balances and get-balances-vendors return the same body, so the deprecation
  // notice is looked for in the log.
  EXPECT_NE(testing::TestLogText().find("deprecated URL path specified"), std::string::npos);
}


// The scheduled close, run by several instances at once, while payments, a
// close on request and sales into the current batch go on: every change of a
// batch advances its number by exactly one (the numbers the closes and
// payments report are each used once, with no gap), a due batch is closed
// once by the scheduled closes however many run, no payment or sale is lost
// or counted in two batches, and the batches' totals add up to the rows.
TEST_F(VendorBatchHttpTest, ScheduledClosesRunAtOnceWithPaymentsClosesAndSales) {
  // Cashiers d1..d4 of the Credit group C1, each owing 100.00 and due: a cash
  // sale five hours ago and a batch last closed two days ago.
  constexpr int kCashiers = 4;
  // Ten apart, while a cashier sees at most four changes here: two payments, one close on request
  // and one scheduled close. The number ranges of the cashiers therefore never meet.
  const int64_t start[kCashiers] = {10, 20, 30, 40};
  for (int c = 0; c < kCashiers; ++c) {
    const std::string login = "d" + std::to_string(c + 1), n = std::to_string(start[c]);
    // Each login gets its user record, its balance row and one sale of 5.00 stamped with the
    // starting batch. SetUp() has emptied these tables, so no row of an earlier test is in the
    // way.
    SQL("INSERT INTO systemusers (portal, login, name, systemrole, seclevel, active, vendor, vendornumber) VALUES "
        "('demo', '" + login + "', '" + login + "', 'CSR', 5, 1, 1, 'C1');"
        "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed) VALUES "
        "('demo', '" + login + "', 100.00, " + n + ", 'C1', CURDATE() - INTERVAL 2 DAY);"
        "INSERT INTO transactions (portal, login, type, amount, created, batchnum) VALUES "
        "('demo', '" + login + "', 'cash', 5, NOW() - INTERVAL 5 HOUR, " + n + ");");
  }

  // d1 and d2 take payments and a close on request; d3 takes payments; d4
  // only sales. A sale is stamped with the batch in force, read as it is
  // written, as the vending program does.
  constexpr int kScheduled = 4;
  // Filled with a failure, so a slot that no thread has written is caught by the check below and
  // not taken for an empty success.
  std::vector<Result<vendors::BatchCloseData>> scheduled(kScheduled, Fail("not run"));
  // Both are filled completely before a thread starts: the workers keep references to the
  // elements, and growing a vector later could move them.
  std::vector<std::pair<std::string, HttpResponse>> payments, closes;
  // i % 3 + 1 runs through 1, 2, 3 twice, so d1, d2 and d3 get two payments each and d4 none.
  for (int i = 0; i < 6; ++i) payments.emplace_back("d" + std::to_string(i % 3 + 1), HttpResponse{});
  for (int i = 0; i < 2; ++i) closes.emplace_back("d" + std::to_string(i + 1), HttpResponse{});
  constexpr int kSalesEach = 2;
  std::vector<std::thread> workers;
  const Context ctx = srv_->ctx();
  // Calls the function directly instead of the HTTP path, which stands for several server
  // instances working on one database.
  for (int i = 0; i < kScheduled; ++i)
    workers.emplace_back([&, i] { scheduled[i] = vendors::BatchProcessing(ctx, srv_->db(), "demo"); });
  // login and res name the element inside the vector, not a copy, so the references stay good
  // after the loop has moved on.
  for (auto& [login, res] : payments)
    workers.emplace_back([&] {
      res = As("mgr", "POST", "/vendormgmt/payment/receive?vendor_number=C1",
               R"({"vendor_number":"C1","payments":{")" + login + R"(":10}})");
    });
  for (auto& [login, res] : closes)
    workers.emplace_back([&] { res = As("mgr", "GET", "/vendormgmt/batch/close?portal=demo&user=" + login); });
  // The sale is one INSERT ... SELECT, so the batch number is read and written by the same
  // statement. It is dated five hours back because a recent sale would keep the batch open and
  // stop the scheduled close.
  for (int c = 0; c < kCashiers; ++c)
    workers.emplace_back([&, c] {
      for (int k = 0; k < kSalesEach; ++k)
        SQL("INSERT INTO transactions (portal, login, type, amount, created, batchnum) "
            "SELECT portal, login, 'cash', 7, NOW() - INTERVAL 5 HOUR, batchnum FROM vendorbalance "
            "WHERE portal = 'demo' AND login = 'd" + std::to_string(c + 1) + "'");
    });
  for (auto& t : workers) t.join();

  // The new numbers every change reported, by cashier.
  std::map<std::string, std::vector<int64_t>> reported;
  // Counted apart from the other changes, to show that four runs at once don't close the same
  // batch twice.
  std::map<std::string, int> scheduledCloses;
  for (const auto& r : scheduled) {
    ASSERT_TRUE(r.has_value()) << r.error().msg;
    // The count and the list in the same result must agree, also for a run that found nothing left
    // to close.
    EXPECT_EQ(r->ClosedCount, static_cast<int64_t>(r->Vendors.size()));
    for (const auto& v : r->Vendors) {
      reported[v.VendorLogin].push_back(v.BatchNumber);
      ++scheduledCloses[v.VendorLogin];
    }
  }
  for (const auto& [login, res] : closes) {
    ASSERT_EQ(res.status, 200) << res.body;
    reported[login].push_back(Json::parse(res.body)["data"]["vendor"][0]["batch_number"].get<int64_t>());
  }
  std::map<std::string, int> paid;
  for (const auto& [login, res] : payments) {
    ASSERT_EQ(res.status, 200) << res.body;
    ++paid[login];
  }
  // The pattern picks d1 to d4; the fixture's own payments are for k1 and "*".
  for (const auto& p : Col("SELECT CONCAT(vendorlogin, ' ', batch) FROM vendorpayments WHERE vendorlogin LIKE 'd%'")) {
    const auto sp = p.find(' ');
    // The payment row names the batch it was booked in, while the closes report the number that
    // follows. Adding one makes them comparable: a payment in batch 10 counts as change 11.
    reported[p.substr(0, sp)].push_back(std::stoll(p.substr(sp + 1)) + 1);  // a payment closes the batch it names
  }

  for (int c = 0; c < kCashiers; ++c) {
    const std::string login = "d" + std::to_string(c + 1);
    SCOPED_TRACE(login);
    // Once at most by the scheduled closes, and exactly once when nothing
    // else closed the batch first.
    EXPECT_LE(scheduledCloses[login], 1);
    // This holds for d4 alone: d3 has payments, and the index test leaves out d1 and d2, which get
    // a close on request.
    if (paid[login] == 0 && c >= 2) {
      EXPECT_EQ(scheduledCloses[login], 1);
    }
    auto& nums = reported[login];
    std::sort(nums.begin(), nums.end());
    std::vector<int64_t> want;
    // The sorted numbers must be start + 1, start + 2 and so on. For d1 with three changes that is
    // 11, 12, 13; a number used twice or skipped breaks the match.
    for (size_t k = 1; k <= nums.size(); ++k) want.push_back(start[c] + static_cast<int64_t>(k));
    EXPECT_EQ(nums, want);
    const int64_t last = start[c] + static_cast<int64_t>(nums.size());
    // A payment of 10 lowers the balance and a close leaves it alone: d1 to d3 end at 80.00, d4 at
    // 100.00. The batch in force is the last number reported.
    EXPECT_EQ(Str("SELECT CONCAT(vendorbalance, '#', batchnum) FROM vendorbalance WHERE login = '" + login + "'"),
              std::to_string(100 - 10 * paid[login]) + ".00#" + std::to_string(last));
    // Each payment once, in a batch of its own.
    EXPECT_EQ(Str("SELECT CONCAT(COUNT(*), '/', COUNT(DISTINCT batch), '/', COALESCE(SUM(amount), 0)) FROM "
                  "vendorpayments WHERE vendorlogin = '" + login + "'"),
              std::to_string(paid[login]) + "/" + std::to_string(paid[login]) + "/" +
                  std::to_string(10 * paid[login]) + ".00");
    // Every sale is in one of the cashier's batches, and the batches' totals
    // add up to the sales.
    auto user = database::GetSystemUser(ctx, srv_->db(), "demo", login);
    ASSERT_TRUE(user.has_value()) << user.error().msg;
    int64_t total = 0;
    // Runs from the starting batch up to and including the one still open, since a late sale may
    // have been stamped with the newest number.
    for (int64_t b = start[c]; b <= last; ++b) {
      auto owed = database::GetTransactionsForBatch(ctx, srv_->db(), *user, b);
      ASSERT_TRUE(owed.has_value()) << owed.error().msg;
      total += owed->Amount();
    }
    // In minor units: one sale of 5 and two of 7 make 19.00, that is 1900. A sale counted in two
    // batches would raise the sum, a lost one would lower it.
    EXPECT_EQ(total, (5 + 7 * kSalesEach) * 100);
    // Looks for sales stamped with a number this cashier never had, which the loop over the
    // batches would miss.
    EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions WHERE login = '" + login + "' AND (batchnum < " +
                  std::to_string(start[c]) + " OR batchnum > " + std::to_string(last) + ")"),
              "0");
  }
}


// A row stamped with the batch in force (a reversal's, which reads the
// acting cashier's batch number inside its transaction) and a close of that
// batch at the same moment: the close comes wholly before or wholly after
// the row, so the batch it closed holds afterwards what it held when the
// close returned. The row's transaction reads the number, then waits until
// the close has either finished or is held up by that row, then writes.
TEST_F(VendorBatchHttpTest, ACloseNeverLeavesARowStampedWithTheBatchBehind) {
  const Context ctx = srv_->ctx();
  auto cash1 = database::GetSystemUser(ctx, srv_->db(), "demo", "cash1");
  ASSERT_TRUE(cash1.has_value()) << cash1.error().msg;
  // Guards read, closed and closedTotal. stamped is written by the row thread and looked at by the
  // test after the join.
  std::mutex mu;
  std::condition_variable cv;
  // Together these fix the order: the close starts once read is set, and the row is written once
  // closed is set or the close is seen waiting.
  bool read = false, closed = false;
  // Not a batch number used here, so a read that never happened can't pass for batch 3.
  int64_t stamped = -1;
  std::optional<int64_t> closedTotal;  // batch 3's total as the close left it
  HttpResponse closeRes;

  // The close is held up when one of this database's sessions waits in an
  // update of a balance row.
  auto closeWaits = [&] {
    // This query shows up in the process list too, but it begins with SELECT and so doesn't match
    // its own pattern.
    return Str("SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE DB = '" + srv_->dbName() +
               "' AND INFO LIKE 'UPDATE vendorbalance%'") != "0";
  };
  std::thread row([&] {
    auto st = database::WithTx(ctx, srv_->db(), [&](database::Tx& tx) -> Status {
      // Read through the transaction, so whatever the read holds on the balance row lasts until
      // the row below is committed.
      auto n = vendors::GetUserBatchNum(ctx, tx, *cash1);
      if (!n) return std::unexpected(n.error());
      stamped = *n;
      {
        std::lock_guard<std::mutex> l(mu);
        read = true;
      }
      cv.notify_all();
      // An upper limit, so that the thread goes on and the test ends even if the close neither
      // finishes nor appears as waiting.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
      std::unique_lock<std::mutex> l(mu);
      while (!closed && std::chrono::steady_clock::now() < deadline) {
        // The lock is released during the database query, otherwise the closing thread could not
        // report that it is done.
        l.unlock();
        const bool waits = closeWaits();
        l.lock();
        if (waits) break;
        // Pauses five milliseconds between looks at the process list, and wakes at once when the
        // close finishes.
        cv.wait_for(l, std::chrono::milliseconds(5), [&] { return closed; });
      }
      // Released before the insert, which may take time, so that the closing thread is not held up
      // by the mutex as well.
      l.unlock();
      auto r = tx.Exec(ctx, "INSERT INTO transactions (portal, login, type, amount, created, batchnum) "
                            "VALUES ('demo', 'cash1', 'cash', 9, NOW(), ?)", stamped);
      if (!r) return std::unexpected(r.error());
      return {};
    });
    EXPECT_TRUE(st.has_value()) << st.error().msg;
  });
  {
    // The close must not start before the number has been read, or the row would be stamped with 4
    // and the test would show nothing.
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, std::chrono::seconds(30), [&] { return read; }));
  }
  std::thread close([&] {
    closeRes = As("cash1", "GET", "/vendormgmt/batch/close");
    // Taken straight after the close has returned and before closed is set, so a row thread still
    // waiting for that flag cannot have written yet.
    auto total = database::GetTransactionsForBatch(ctx, srv_->db(), *cash1, 3);
    std::lock_guard<std::mutex> l(mu);
    if (total) closedTotal = total->Amount();
    closed = true;
    cv.notify_all();
  });
  // After both joins the variables shared by the threads can be read without the lock.
  row.join();
  close.join();

  ASSERT_EQ(closeRes.status, 200) << closeRes.body;
  EXPECT_EQ(stamped, 3);
  EXPECT_EQ(Str("SELECT batchnum FROM vendorbalance WHERE portal = 'demo' AND login = 'cash1'"), "4");
  auto total = database::GetTransactionsForBatch(ctx, srv_->db(), *cash1, 3);
  ASSERT_TRUE(total.has_value()) << total.error().msg;
  ASSERT_TRUE(closedTotal.has_value());
  // Had the close gone between the read and the insert, closedTotal would be 0 and the later total
  // 900.
  EXPECT_EQ(*closedTotal, total->Amount());
  // The fixture leaves cash1 without sales, so batch 3 holds just the row of 9.00, in minor units
  // 900.
  EXPECT_EQ(total->Amount(), 900);
}

}  // namespace
}  // namespace vorla
