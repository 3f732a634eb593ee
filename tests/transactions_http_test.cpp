// The /transactions/ routes over HTTP against a real MariaDB: the router's
// answers and permissions, the reversal with every mirror row and its
// invariants (also under concurrent reversals of one transaction), the
// vendor-balance restore, receipts and the dump's window.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/database.h"
#include "database/transactions.h"
#include "database/vendors.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/rows.h"
#include "support/testserver.h"
#include "support/users.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "support/countingdb.h"
#include "transaction/receipt.h"
#include "vendors/vendors.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;
using Json = nlohmann::json;

// Portal demo (JMD, VAT 15 %, a header with markup): boss holds "bulkadj" and
// "transdump", clerk holds nothing; cash1 is a cashier of the Credit group
// V1, pp1 of the PrePaid group V2; customer A1 with the STS meter SO and the
// tariff RES (plans of tiers "1", "B2" and "L").
std::string Fixture() {
  // The raw string lets the SQL keep its own quotes. The tax share is stored as a fraction, 0.15,
  // and receipts print it as "15.00%". The vendorbalance row with login '*' is shared by the
  // PrePaid group V2, while V1 keeps one row per cashier. Batch 42 on boss's row is what the
  // reversal rows are later expected to carry. The figures 100.00, 500.00 and 42 are repeated in
  // expectations further down, so a change here must be made there too.
  std::string sql = R"SQL(
    UPDATE portals SET taxperc = 0.15, taxabbrev = 'GCT', receiptheader = 'Tom & Jerry''s <b>"Power"</b>'
      WHERE portal = 'demo';
    INSERT INTO customers (portal, account, contract, passwd, name, address1, address2) VALUES
      ('demo', 'A1', 'CA1', 'pin-a1-secret', 'Ann', '1 Main St', 'Kingston');
    INSERT INTO meters (portal, serialnumber, account, locid, com, units, sgc, ststi, stskeyrev) VALUES
      ('demo', 'SO', 'A1', 'L1', 'STS', 'kWh', '700001', '2', 3);
    INSERT INTO tariff (portal, tariff, description) VALUES ('demo', 'RES', 'Residential');
    INSERT INTO rateplan (portal, tariff, service, tier, rate, startdate, enddate, rateplandesc, units) VALUES
      ('demo', 'RES', 'Electricity', '1', 0.5, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'First 100', 'kWh'),
      ('demo', 'RES', 'Electricity', 'B2', 0.75, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'Above', 'kWh'),
      ('demo', 'RES', 'Levy', 'L', 0.02, '2020-01-01 00:00:00', '2099-01-01 00:00:00', 'Road levy', 'kWh');
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES
      ('demo', 'V1', 'Credit shop', 'Credit'), ('demo', 'V2', 'Prepaid shop', 'PrePaid');
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', 'cash1', 100.00, 7, 'V1'), ('demo', '*', 500.00, 3, 'V2'), ('demo', 'boss', 0, 42, 'V1');
  )SQL";
  // Permissions are given per login, and the tests lean on who lacks what: clerk has neither a
  // permission nor a vendorbalance row. The first serves the 401 cases, the second makes the
  // reversal of transaction 605 fail halfway. Giving clerk either one would change those results.
  sql += testing::UsersSQL({{.login = "boss", .vendorNumber = "V1", .perms = {"bulkadj", "transdump"}},
                            {.login = "clerk", .vendorNumber = "V1"},
                            {.login = "cash1", .vendorNumber = "V1"},
                            {.login = "pp1", .vendorNumber = "V2"}});
  return sql;
}

// One server and one database serve the whole suite, so rows written by one test stay for the
// next. Tests keep apart by using their own transaction ids (501, 601, 701 and so on) and mostly
// their own accounts or portals. Balances of cash1 and boss do move from test to test, which is
// why later tests read them first and compare differences.
class TransactionsHttpTest : public ::testing::Test {
 protected:
  // The order matters: the tenants come before the fixture because Fixture() changes the demo
  // portal with an UPDATE, which would match nothing, and report no error, if the portal row were
  // not there yet.
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("transactions_http"));
    srv_->AddDemoTenants();
    testing::RunSQL(srv_->dbName(), Fixture());
    // These strings must not turn up whole in the log. The token is registered both as stored and
    // as a receipt prints it, in groups of four, because a search for one form would not find the
    // other.
    for (const char* s : {"boss-pw", "clerk-pw", "cash1-pw", "pp1-pw", "pin-a1-secret", "11112222333344445555",
                          "1111 2222 3333 4444 5555", "66667777888899990000"})
      testing::AddSecret(s);
  }
  // Destroys the server while the suite is being torn down, not at process exit, when it would
  // depend on the order in which static objects are destroyed.
  static void TearDownTestSuite() { srv_.reset(); }

  // Sends one request with basic authentication. The password is derived as the login plus "-pw",
  // so "boss" signs in with "boss-pw". A login added for a new test has to follow that pattern,
  // and its password should be registered as a secret as well.
  static HttpResponse As(const std::string& login, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoBasic(login, login + "-pw", method, target, body);
  }
  // Builds the JSON body from raw string pieces. The id is written as a bare number because the
  // route refuses a quoted one, as the refusal cases show. The note "keyed twice" is matched word
  // for word in the life journal, and boss is the default because that login holds "bulkadj".
  static HttpResponse Reverse(int64_t id, const std::string& who = "boss", const std::string& portal = "demo") {
    return As(who, "POST", "/transactions/reverse",
              R"({"portal":")" + portal + R"(","id":)" + std::to_string(id) + R"(,"life_note":"keyed twice"})");
  }
  // Returns a single value as text, so expectations depend on how the database prints it: a vendor
  // balance compares as "75.00", a transaction amount as "25.0000", and a true comparison as "1".
  static std::string Str(const std::string& sql) { return testing::One(srv_->db(), sql); }
  static void SQL(const std::string& sql) { testing::RunSQL(srv_->dbName(), sql); }

  // Static because the suite's setup and the static helpers use it without a test object; inline
  // so that it needs no separate definition outside the class.
  static inline std::unique_ptr<TestServer> srv_;
};

// The router: unknown paths, methods before permissions, the permission
// refusal in the envelope.
TEST_F(TransactionsHttpTest, RouterAnswersUnknownPathsMethodsAndPermissions) {
  struct Case {
    const char* who;
    const char* method;
    const char* target;
    int status;
    std::string body;
  };
  const std::string notAuthorized = R"({"error":300,"error_message":"not authorized to do this"})";
  // The caller in each row is chosen to prove the order of checks. Boss holds both permissions, so
  // a 404 can't come from a missing one. Clerk holds none, so a 405 for clerk shows that the
  // method was checked first; otherwise the answer would be 401. The dump row for clerk has
  // complete parameters, which leaves the permission as the reason for its refusal.
  const Case cases[] = {
      {"boss", "GET", "/transactions/", 404, "404 page not found\n"},
      {"boss", "GET", "/transactions/dump/", 404, "404 page not found\n"},
      {"boss", "GET", "/transactions/nothing", 404, "404 page not found\n"},
      {"clerk", "POST", "/transactions/dump", 405, "Method POST is not allowed for this endpoint\n"},
      {"clerk", "GET", "/transactions/reverse", 405, "Method GET is not allowed for this endpoint\n"},
      {"clerk", "GET", "/transactions/dump?portal=demo&end_date=2024-01-01T00:00:00Z", 401, notAuthorized},
      {"clerk", "POST", "/transactions/reverse", 401, notAuthorized},
  };
  // Every request carries "{}" as its body, the GET ones too. For the permission case of the
  // reversal this is valid JSON without any field, so a 401 there also shows that permissions come
  // before the checks of the body's contents.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.who) + " " + c.method + " " + c.target);
    auto res = As(c.who, c.method, c.target, "{}");
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.body, c.body);
  }
  // The receipt needs no permission beyond authentication.
  EXPECT_EQ(As("clerk", "GET", "/transactions/receipt?portal=demo&transaction_id=1").body.find("not authorized"),
            std::string::npos);
}

// Each kind of transaction reverses with its mirrors: the reversal row's
// amounts, the mark, the ledger, arrears and both journals netting to zero,
// the wallets equal to their journals, the vendor balance restored by type.
TEST_F(TransactionsHttpTest, ReversalMirrorsEveryRowOfEachKind) {
  // The amount is kept as text with two decimals because it is used twice: pasted into the INSERT,
  // and turned into the expected text of the reversal by dropping a leading minus, putting one in
  // front and appending "00". So "25.00" becomes "-25.0000", and "-12.50" becomes "-12.5000".
  struct Kind {
    int64_t id;
    const char* type;
    const char* login;
    const char* amount;
    const char* balanceRow;   // the vendorbalance row the reversal restores (empty: none)
    const char* balanceWant;  // its balance afterwards
  };
  // The wanted balances follow from the fixture: 100.00 - 25.00 = 75.00 for cash1 and 500.00 +
  // 40.00 = 540.00 for the shared row. They are fixed figures, so this test needs both balances
  // still as seeded when it starts. An unused balance row is an empty string and not a null
  // pointer, since its first character is read below.
  const Kind kinds[] = {
      {501, "cash", "cash1", "25.00", "cash1", "75.00"},   // Credit: what the cashier owes goes down
      {502, "cash", "pp1", "40.00", "*", "540.00"},        // PrePaid: the group's balance goes up
      {503, "wallet", "cash1", "-12.50", "", ""},          // no vendor balance for wallet payments
  };
  // All seeded first: the reversal rows take the next free ids.
  for (const auto& k : kinds) {
    // The id is pasted in bare for transactions, specialarrears and walltrans but in quotes for gl
    // and unitwalltrans. The queries further down follow the same split.
    const std::string id = std::to_string(k.id);
    // Each sale brings rows in every table a reversal has to mirror. The ledger balances at 25
    // debit against 23 + 2 credit, the wallet journal holds 10 and -4, the unit journal 120.5. The
    // signs are mixed on purpose: wh is -1200 and bt1wh is 1200, so the check can tell a negated
    // value from one forced below zero.
    SQL("INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ststoken, "
        "currency, amount, paid, services, vat, wh, bt1wh, bt1amt, levy, arrears, units, source) VALUES (" +
        id + ", 'demo', '" + k.login + "', 'A1', 'L1', 'SO', '2024-03-01 10:00:00', '" + k.type +
        "', '11112222333344445555', 'JMD', " + k.amount + ", 25, 20, 3, -1200, 1200, 17, 1.5, 2, 'kWh', 'pos');"
        "INSERT INTO gl (portal, account, `transaction`, coa, debit, credit, source) VALUES "
        "('demo', 'A1', '" + id + "', '1010', 25, 0, 'pos'), ('demo', 'A1', '" + id + "', '4000', 0, 23, 'pos'),"
        "('demo', 'A1', '" + id + "', '1100', 0, 2, 'pos');"
        "INSERT INTO specialarrears (portal, account, arrearsid, `transaction`, payplan, amount, created) VALUES "
        "('demo', 'A1', 1, " + id + ", 'payment', 2, '2024-03-01 10:00:00');"
        "INSERT INTO walltrans (portal, wallet, `transaction`, type, amount) VALUES "
        "('demo', 'A1', " + id + ", 'DEPOSIT', 10), ('demo', 'A1', " + id + ", 'USE', -4);"
        "INSERT INTO unitwalltrans (portal, account, target, login, `transaction`, type, amount, units, description, "
        "created, lastmod) VALUES ('demo', 'A1', 'SO', 'pos', '" + id + "', 'CREDIT', 120.5, 'kWh', 'vend', "
        "'2024-03-01 10:00:00', '2024-03-01 10:00:00');");
  }
  for (const auto& k : kinds) {
    SCOPED_TRACE(k.type + std::string(" by ") + k.login);
    const std::string id = std::to_string(k.id);
    // Read before the reversal so that the end of the loop can show that the balance really moved,
    // and did not merely stand at the wanted figure already.
    const std::string before = k.balanceRow[0]
                                   ? Str(std::string("SELECT vendorbalance FROM vendorbalance WHERE login = '") +
                                         k.balanceRow + "'")
                                   : "";
    // Boss acts here and made none of the three sales. That is needed, because reversing one's own
    // transaction is refused.
    auto res = Reverse(k.id);
    ASSERT_EQ(res.status, 200) << res.body;
    auto data = Json::parse(res.body)["data"];
    EXPECT_EQ(data["id"], k.id);
    EXPECT_EQ(data["type"], k.type);
    EXPECT_EQ(data["original_created"], "2024-03-01T10:00:00Z");

    // The reversal row refers to its original through payinfo, which holds the original's id as
    // text. Its own id isn't known beforehand, so it is looked up this way and then used in the
    // checks that follow.
    const std::string rev = Str("SELECT uniq FROM transactions WHERE payinfo = '" + id + "' AND type = 'REVERSAL'");
    // An empty id would leave the later statements ending in "uniq = " and fail with SQL errors
    // that hide the real cause, so the test stops here.
    ASSERT_FALSE(rev.empty());
    // Every money field minus its absolute value (a negative one stays), Wh negated.
    EXPECT_EQ(Str("SELECT CONCAT_WS('|', amount, paid, services, vat, wh, bt1wh, bt1amt, levy, arrears, substatus,"
                  " source, login, IFNULL(ststoken, ''), batchnum, vendornumber) FROM transactions WHERE uniq = " + rev),
              std::string("-") + (k.amount[0] == '-' ? k.amount + 1 : k.amount) +
                  "00|-25.0000|-20.0000|-3.0000|1200|-1200|-17.0000|-1.5000|-2.0000|REVERSAL|" + k.login +
                  "|boss||42|V1");
    // The original row stays, but it is marked and its token is overwritten, so the token that was
    // sold can't be read from it any more. The amounts of the original are left for the mirrors to
    // cancel.
    EXPECT_EQ(Str("SELECT CONCAT(substatus, '/', ststoken) FROM transactions WHERE uniq = " + id),
              "REVERSED/00000000000000000000");
    // Ledger: each code nets to zero across the original and its mirrors,
    // and every transaction's debits equal its credits.
    EXPECT_EQ(Str("SELECT COUNT(*) FROM (SELECT coa FROM gl WHERE `transaction` IN ('" + id + "', '" + rev +
                  "') GROUP BY coa HAVING SUM(debit) <> SUM(credit)) x"),
              "0");
    // One mirror for each of the three seeded ledger rows, stamped with the login of the person
    // who reversed and not of the cashier who sold.
    EXPECT_EQ(Str("SELECT COUNT(*) FROM gl WHERE `transaction` = '" + rev + "' AND login = 'boss'"), "3");
    // MariaDB prints a true comparison as 1. The count matters as much as the sum: the payment of
    // 2 and its mirror of -2 make two rows, which shows the total is zero because a mirror was
    // added and not because the first row was removed or changed.
    EXPECT_EQ(Str("SELECT CONCAT(SUM(amount) = 0, '/', COUNT(*)) FROM specialarrears WHERE `transaction` IN (" + id +
                  ", " + rev + ")"),
              "1/2");
    // Four rows are expected to cancel out: 10 and -4 from the sale, -10 and 4 from its mirrors.
    EXPECT_EQ(Str("SELECT SUM(amount) = 0 FROM walltrans WHERE `transaction` IN (" + id + ", " + rev + ")"), "1");
    EXPECT_EQ(Str("SELECT SUM(amount) = 0 FROM unitwalltrans WHERE `transaction` IN ('" + id + "', '" + rev + "')"),
              "1");
    // Balances equal their journals.
    EXPECT_EQ(Str("SELECT (SELECT balance FROM wallet WHERE wallet = 'A1') = "
                  "(SELECT SUM(amount) FROM walltrans WHERE wallet = 'A1')"),
              "1");
    // This test inserts journal rows for three sales but no wallet rows. After the first reversal
    // the money wallet must therefore stand at 18 - 6 = 12 and the unit wallet at 361.5 - 120.5 =
    // 241. That is the total of the whole journal; applying just the change of one reversal to a
    // new wallet would give -6 and -120.5.
    EXPECT_EQ(Str("SELECT (SELECT balance FROM unitwallet WHERE account = 'A1' AND units = 'kWh') = "
                  "(SELECT SUM(amount) FROM unitwalltrans WHERE account = 'A1' AND units = 'kWh')"),
              "1");
    // The description starts with the original's id and ends with who reversed it and why. The
    // space after the id keeps a search for 501 from matching a longer number such as 5010.
    EXPECT_EQ(Str("SELECT COUNT(*) FROM life WHERE lifeevent = 'REVERSAL' AND description LIKE '" + id +
                  " %reversed by boss: keyed twice'"),
              "1");
    // Skipped for the wallet payment, which has no balance row to restore.
    if (k.balanceRow[0]) {
      EXPECT_NE(before, k.balanceWant);
      EXPECT_EQ(Str(std::string("SELECT vendorbalance FROM vendorbalance WHERE login = '") + k.balanceRow + "'"),
                k.balanceWant);
    }
  }
}

// The refusals, in the order they are checked, and nothing stored by them.
TEST_F(TransactionsHttpTest, ReversalRefusals) {
  // Each row is made to fail one check: 601 was made by the caller, 602 has the arrears type, 603
  // is already marked, 604 is itself a reversal. 605 has nothing wrong in its own row, so it gets
  // furthest before it fails.
  SQL("INSERT INTO transactions (uniq, portal, login, account, created, type, currency, amount, substatus) VALUES "
      "(601, 'demo', 'boss', 'A1', '2024-03-01 10:00:00', 'cash', 'JMD', 5, ''),"
      "(602, 'demo', 'cash1', 'A1', '2024-03-01 10:00:00', 'arrears', 'JMD', 5, ''),"
      "(603, 'demo', 'cash1', 'A1', '2024-03-01 10:00:00', 'cash', 'JMD', 5, 'REVERSED'),"
      "(604, 'demo', 'cash1', 'A1', '2024-03-01 10:00:00', 'REVERSAL', 'JMD', -5, 'REVERSAL'),"
      "(605, 'demo', 'clerk', 'A1', '2024-03-01 10:00:00', 'cash', 'JMD', 5, '');");
  struct Case {
    std::string body;
    int status;
    std::string message;
  };
  // Refusals of the body itself, such as a missing portal, id or reason, come without this prefix.
  // Those that arise once the reversal has begun, starting with the lookup of the transaction,
  // carry it.
  const std::string failed = "failed to reverse the given transaction: ";
  // An id given as the string "601" is refused with the same message as cut-off JSON, because the
  // type doesn't fit. A missing id is treated as an invalid one. The row for 603 spells its keys
  // "Portal", "ID" and "Life_Note" and still reaches the check of the transaction, which shows
  // that keys are matched without regard to case.
  const Case cases[] = {
      {"{\"id\":", 400, "failed to read POST body, possible malformatted JSON"},
      {R"({"portal":"demo","id":"601","life_note":"x"})", 400, "failed to read POST body, possible malformatted JSON"},
      {R"({"portal":"nowhere","id":601,"life_note":"x"})", 400, "invalid or missing portal"},
      {R"({"portal":"demo","life_note":"x"})", 400, "no or invalid transaction ID given for reversal"},
      {R"({"portal":"demo","id":601})", 400, "a reversal reason must be provided"},
      {R"({"portal":"demo","id":999999,"life_note":"x"})", 400,
       failed + "failed to lookup transaction details: failed to get transaction details: sql: no rows in result set"},
      {R"({"portal":"demo","id":601,"life_note":"x"})", 400, failed + "reversing ones own transactions is not allowed"},
      {R"({"portal":"demo","id":602,"life_note":"x"})", 400, failed + "arrears transactions can only be written off"},
      {R"({"Portal":"demo","ID":603,"Life_Note":"x"})", 400,
       failed + "reversal transactions and Reversed transactions can not be reversed"},
      {R"({"portal":"demo","id":604,"life_note":"x"})", 400,
       failed + "reversal transactions and Reversed transactions can not be reversed"},
      // The maker of 605 has a vendor group but no balance row: the whole
      // reversal fails and nothing of it stays.
      {R"({"portal":"demo","id":605,"life_note":"x"})", 400,
       failed + "an error occurred, please try again in a few minutes"},
  };
  // Taken after the seeding and before the first request, so that any reversal row left behind by
  // a refusal would show as a difference.
  const std::string count = Str("SELECT COUNT(*) FROM transactions");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    // The bodies are sent as written, not through Reverse(), because several are malformed or
    // leave out fields that the helper fills in.
    auto res = As("boss", "POST", "/transactions/reverse", c.body);
    EXPECT_EQ(res.status, c.status);
    auto j = Json::parse(res.body, nullptr, false);
    EXPECT_EQ(j["error_message"], c.message) << res.body;
  }
  EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions"), count);
  // Together with the row count and the life journal this shows that a late failure undoes the
  // whole reversal. A mark left on 605 would block a later attempt with the already-reversed
  // refusal, although no money had been returned.
  EXPECT_EQ(Str("SELECT substatus FROM transactions WHERE uniq = 605"), "");
  EXPECT_EQ(Str("SELECT COUNT(*) FROM life WHERE description LIKE '605 %'"), "0");
  // A refused reversal still carries the empty reply record.
  EXPECT_EQ(Json::parse(Reverse(601).body)["data"],
            Json::parse(R"({"id":0,"account":"","type":"","original_created":"0001-01-01T00:00:00Z","amount":""})"));
}

// N reversals of one transaction at once: exactly one wins, the others get
// the already-reversed refusal, and the vendor balance is restored once.
TEST_F(TransactionsHttpTest, ConcurrentReversalsOfOneTransactionReverseItOnce) {
  // The account is new, so the sums and counts below can select by account and see nothing of the
  // other tests. The ledger starts balanced, 10 against 10.
  SQL("INSERT INTO customers (portal, account, name) VALUES ('demo', 'C9', 'Cy');"
      "INSERT INTO transactions (uniq, portal, login, account, created, type, currency, amount, units) VALUES "
      "(701, 'demo', 'cash1', 'C9', '2024-03-01 10:00:00', 'cash', 'JMD', 10, 'kWh');"
      "INSERT INTO walltrans (portal, wallet, `transaction`, type, amount) VALUES ('demo', 'C9', 701, 'DEPOSIT', 10);"
      "INSERT INTO gl (portal, account, `transaction`, coa, debit, credit) VALUES "
      "('demo', 'C9', '701', '1010', 10, 0), ('demo', 'C9', '701', '4000', 0, 10);");
  // Read now because earlier tests have already moved this balance; the end of the test compares
  // the difference and not a fixed figure.
  const std::string owed = Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'");
  constexpr int kN = 8;
  // Sized in advance so that each thread writes to an element of its own. No lock is needed as
  // long as the vector isn't resized while the threads run.
  std::vector<HttpResponse> replies(kN);
  std::vector<std::thread> threads;
  // The index is captured by value because the loop changes it while the threads are running. The
  // vector is captured by reference, which holds because the threads are joined before it is read
  // or destroyed.
  for (int i = 0; i < kN; ++i) threads.emplace_back([&, i] { replies[i] = Reverse(701); });
  for (auto& t : threads) t.join();
  int won = 0;
  // The replies are judged here, after the join, and not inside the threads. Which request wins is
  // open, so the loop counts successes and holds all the others to one refusal.
  for (const auto& r : replies) {
    if (r.status == 200) {
      ++won;
      continue;
    }
    // A loser must be told the same thing as someone who tries to reverse an already reversed
    // transaction later on. A server error or a lock timeout would not pass as a refusal here.
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(Json::parse(r.body)["error_message"],
              "failed to reverse the given transaction: reversal transactions and Reversed transactions can not be "
              "reversed");
  }
  EXPECT_EQ(won, 1);
  EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions WHERE payinfo = '701'"), "1");
  // Two seeded rows and two mirrors. A second reversal that slipped through would make it six, and
  // since two full sets of mirrors still balance within their own transactions, the count is a
  // sharper test than the sums per transaction.
  EXPECT_EQ(Str("SELECT COUNT(*) FROM gl WHERE account = 'C9'"), "4");
  // Debits equal credits per transaction, and every code nets to zero.
  EXPECT_EQ(Str("SELECT COUNT(*) FROM (SELECT `transaction` FROM gl WHERE account = 'C9' GROUP BY `transaction` "
                "HAVING SUM(debit) <> SUM(credit)) x"),
            "0");
  EXPECT_EQ(Str("SELECT COUNT(*) FROM (SELECT coa FROM gl WHERE account = 'C9' GROUP BY coa "
                "HAVING SUM(debit) <> SUM(credit)) x"),
            "0");
  EXPECT_EQ(Str("SELECT SUM(amount) = 0 FROM walltrans WHERE wallet = 'C9'"), "1");
  // No wallet row is seeded for this account, so the reversal has to create one. It ends at zero
  // because the deposit of 10 and its mirror cancel.
  EXPECT_EQ(Str("SELECT balance = 0 FROM wallet WHERE wallet = 'C9'"), "1");
  EXPECT_EQ(Str("SELECT COUNT(*) FROM life WHERE description LIKE '701 %'"), "1");
  // The seller's debt falls by 10 once, not once per request. Comparing doubles for equality works
  // here because the amounts involved are whole numbers.
  EXPECT_EQ(std::stod(owed) - 10, std::stod(Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'")));
}

// Reversals of several transactions of one account at once each succeed
// (deadlocks are retried whole), and the account's wallets end equal to
// their journals.
TEST_F(TransactionsHttpTest, ConcurrentReversalsOfOneAccountKeepWalletsEqualToJournals) {
  // Six transactions with ids 751 to 756. Their money amounts run from 1 to 6 and their unit
  // amounts from 10 to 60, so a mirror that is lost or written twice changes the totals by an
  // amount that points to its transaction.
  constexpr int kN = 6;
  std::string sql = "INSERT INTO customers (portal, account, name) VALUES ('demo', 'C8', 'Cat');";
  for (int i = 0; i < kN; ++i) {
    const std::string id = std::to_string(751 + i);
    // The type is "wallet", for which no vendor balance is restored. The requests thus compete
    // over the account's journals and its wallet rows, which is what this test is about.
    sql += "INSERT INTO transactions (uniq, portal, login, account, created, type, currency, amount, units) VALUES (" +
           id + ", 'demo', 'cash1', 'C8', '2024-03-01 10:00:00', 'wallet', 'JMD', " + std::to_string(i + 1) +
           ", 'kWh');"
           "INSERT INTO walltrans (portal, wallet, `transaction`, type, amount) VALUES ('demo', 'C8', " + id +
           ", 'DEPOSIT', " + std::to_string(i + 1) + ");"
           "INSERT INTO unitwalltrans (portal, account, target, login, `transaction`, type, amount, units, "
           "description, created, lastmod) VALUES ('demo', 'C8', 'SO', 'pos', '" + id + "', 'CREDIT', " +
           std::to_string(10 * (i + 1)) + ", 'kWh', 'vend', '2024-03-01 10:00:00', '2024-03-01 10:00:00');";
  }
  // One transaction stays: the balances end at its amounts, not at zero.
  sql += "INSERT INTO walltrans (portal, wallet, `transaction`, type, amount) VALUES ('demo', 'C8', 1, 'DEPOSIT', 7);";
  SQL(sql);
  // Same pattern as before: one reply slot per thread, filled without a lock and read after the
  // join.
  std::vector<HttpResponse> replies(kN);
  std::vector<std::thread> threads;
  for (int i = 0; i < kN; ++i) threads.emplace_back([&, i] { replies[i] = Reverse(751 + i); });
  for (auto& t : threads) t.join();
  // Unlike the race for a single transaction there is no rightful loser here. Each request names
  // its own transaction, so a deadlock that reaches the caller counts as a failure.
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.body;
  // The journal starts at 1 + 2 + 3 + 4 + 5 + 6 + 7 = 28 and loses 21, which leaves 7. The count
  // guards against several first reversals each creating a wallet row for the account, as none
  // exists when the threads start.
  EXPECT_EQ(Str("SELECT CONCAT(COUNT(*), '/', SUM(balance) = 7) FROM wallet WHERE wallet = 'C8'"), "1/1");
  EXPECT_EQ(Str("SELECT SUM(amount) = 7 FROM walltrans WHERE wallet = 'C8'"), "1");
  // The unit journal has no row that stays, so 210 units go back to zero, again in a single wallet
  // row.
  EXPECT_EQ(Str("SELECT CONCAT(COUNT(*), '/', SUM(balance) = 0) FROM unitwallet WHERE account = 'C8'"), "1/1");
  EXPECT_EQ(Str("SELECT SUM(amount) = 0 FROM unitwalltrans WHERE account = 'C8'"), "1");
}

// Reversals of transactions of different accounts at once don't wait on
// each other's journals: each succeeds, and every wallet ends equal to its
// journal.
TEST_F(TransactionsHttpTest, ConcurrentReversalsOfManyAccountsAllSucceed) {
  // Eight accounts with three transactions each make 24 requests. The ids are 1800 + account * 3 +
  // number, from 1800 to 1823; the threads below work out the same formula, so both places must
  // change together.
  constexpr int kAccounts = 8, kPerAccount = 3;
  std::string sql;
  for (int a = 0; a < kAccounts; ++a) {
    const std::string acct = "M" + std::to_string(a);
    sql += "INSERT INTO customers (portal, account, name) VALUES ('demo', '" + acct + "', 'Many');";
    for (int k = 0; k < kPerAccount; ++k) {
      const std::string id = std::to_string(1800 + a * kPerAccount + k);
      sql += "INSERT INTO transactions (uniq, portal, login, account, created, type, currency, amount, units) "
             "VALUES (" + id + ", 'demo', 'cash1', '" + acct + "', '2024-03-01 10:00:00', 'wallet', 'JMD', 2, 'kWh');"
             "INSERT INTO walltrans (portal, wallet, `transaction`, type, amount) VALUES ('demo', '" + acct + "', " +
             id + ", 'DEPOSIT', 2);"
             "INSERT INTO unitwalltrans (portal, account, target, login, `transaction`, type, amount, units, "
             "description, created, lastmod) VALUES ('demo', '" + acct + "', 'SO', 'pos', '" + id +
             "', 'CREDIT', 5, 'kWh', 'vend', '2024-03-01 10:00:00', '2024-03-01 10:00:00');";
    }
  }
  SQL(sql);
  constexpr int kN = kAccounts * kPerAccount;
  std::vector<HttpResponse> replies(kN);
  std::vector<std::thread> threads;
  // Interleaved: neighbouring requests name neighbouring accounts.
  for (int i = 0; i < kN; ++i) {
    // Request 10, for instance, gives account 2 and number 1, which is transaction 1807. The first
    // eight requests each go to a different account before any account comes up again.
    const int a = i % kAccounts, k = i / kAccounts;
    threads.emplace_back([&, i, a, k] { replies[i] = Reverse(1800 + a * kPerAccount + k); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.body;
  // The underscore in LIKE stands for exactly one character, so the pattern selects the accounts
  // M0 to M7 and leaves out the other tests' accounts. The query counts the wallets that disagree
  // with their journal, and the portal is part of the comparison.
  EXPECT_EQ(Str("SELECT COUNT(*) FROM wallet w WHERE w.wallet LIKE 'M_' AND w.balance <> "
                "(SELECT SUM(amount) FROM walltrans t WHERE t.portal = w.portal AND t.wallet = w.wallet)"),
            "0");
  // Each account deposited 3 * 2 and had the same amount reversed, so its balance must be zero.
  // This goes beyond agreeing with the journal, which would also hold if both lacked a mirror.
  EXPECT_EQ(Str("SELECT COUNT(*) FROM wallet WHERE wallet LIKE 'M_' AND balance <> 0"), "0");
  EXPECT_EQ(Str("SELECT COUNT(*) FROM unitwallet WHERE account LIKE 'M_' AND balance <> 0"), "0");
}

// Two cashiers of one Credit group reverse each other's cash sales at once:
// each reversal takes the acting cashier's balance row (its batch stamps the
// reversal) and the seller's (credited back). Taken in one order whoever
// acts, every reversal succeeds and each balance moves by exactly what was
// reversed of its own sales.
TEST_F(TransactionsHttpTest, CashiersReversingEachOthersSalesAtOnceAllSucceed) {
  constexpr int kEach = 8;
  std::string sql = "INSERT INTO customers (portal, account, name) VALUES ('demo', 'X1', 'Xe'), ('demo', 'X2', 'Xi');";
  // Even ids are sales of cash1 on account X1, odd ids sales of boss on X2. With separate accounts
  // the two directions share no wallet, which leaves the cashiers' balance rows as the place where
  // they meet.
  for (int i = 0; i < 2 * kEach; ++i) {
    const std::string id = std::to_string(1900 + i);
    const std::string seller = i % 2 == 0 ? "cash1" : "boss";
    const std::string acct = i % 2 == 0 ? "X1" : "X2";
    sql += "INSERT INTO transactions (uniq, portal, login, account, created, type, currency, amount, units) VALUES (" +
           id + ", 'demo', '" + seller + "', '" + acct + "', '2024-03-01 10:00:00', 'cash', 'JMD', 1, 'kWh');"
           "INSERT INTO gl (portal, account, `transaction`, coa, debit, credit) VALUES ('demo', '" + acct + "', '" +
           id + "', '1010', 1, 0), ('demo', '" + acct + "', '" + id + "', '4000', 0, 1);";
  }
  // cash1 may reverse for this test only.
  sql += "INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'cash1', 'bulkadj');";
  SQL(sql);
  // The permission is taken back in a destructor so that this happens however the test ends, a
  // failed conversion or assertion included. Otherwise cash1 would still be able to reverse in the
  // tests that follow.
  struct Revoke {
    ~Revoke() { SQL("DELETE FROM userperms WHERE login = 'cash1' AND perm = 'bulkadj'"); }
  } revoke;
  // Both balances are read after the seeding and before any thread starts. The sales were inserted
  // directly into the table, so they have not changed the balances themselves.
  const double cash1Before = std::stod(Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'"));
  const double bossBefore = std::stod(Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'boss'"));
  std::vector<HttpResponse> replies(2 * kEach);
  std::vector<std::thread> threads;
  // Each cashier reverses the other's sales: boss those of cash1, cash1 those of boss.
  for (int i = 0; i < 2 * kEach; ++i) {
    // The choice of caller mirrors the choice of seller above: an even id was sold by cash1 and is
    // reversed by boss, an odd one the other way round. If the two fell out of step, requests
    // would be refused as reversals of one's own sale.
    threads.emplace_back([&, i] { replies[i] = Reverse(1900 + i, i % 2 == 0 ? "boss" : "cash1"); });
  }
  for (auto& t : threads) t.join();
  for (const auto& r : replies) EXPECT_EQ(r.status, 200) << r.body;
  // Credit balances are what a cashier owes: a reversed sale lowers the seller's.
  EXPECT_EQ(std::stod(Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1'")), cash1Before - kEach);
  // Eight sales of 1 each come off. Boss starts from the seeded 0 and so ends below zero, which
  // shows that restoring a balance is not stopped at zero.
  EXPECT_EQ(std::stod(Str("SELECT vendorbalance FROM vendorbalance WHERE login = 'boss'")), bossBefore - kEach);
  EXPECT_EQ(Str("SELECT COUNT(*) FROM transactions WHERE uniq BETWEEN 1900 AND 1915 AND substatus = 'REVERSED'"),
            std::to_string(2 * kEach));
}

// The balance update is relative and touches the balance alone: a batch
// closed after the balance record was read stays closed.
TEST_F(TransactionsHttpTest, VendorBalanceUpdateKeepsABatchClosedMeanwhile) {
  // Calls the functions directly instead of going through HTTP, because the test has to place an
  // update exactly between the reading of the balance record and the writing of it.
  auto ctx = srv_->ctx();
  SQL("INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES "
      "('demo', 'late', 50, 4, 'V1')");
  // From here on the record holds balance 50 and batch 4, and it is used as it stands after the
  // row has changed underneath it.
  auto read = database::GetCreditVendorBalance(ctx, srv_->db(), "demo", "late", "V1");
  ASSERT_TRUE(read) << read.error().msg;
  // The batch closes, and another payment lands, between read and update.
  SQL("UPDATE vendorbalance SET batchnum = 5, batchclosed = '2024-03-02 08:00:00', vendorbalance = 60 "
      "WHERE login = 'late'");
  ASSERT_TRUE(vendors::AdjustVendorBalance(ctx, srv_->db(), *read, vendors::BalAdjType::Credit,
                                           currency::Money(1500, "JMD")));
  // The amount of 1500 is in cents, so 60 - 15 = 45.00. Writing back a figure computed from the
  // old record would give 35.00 and lose the payment that landed in between, and writing back the
  // whole record would set the batch to 4 again.
  EXPECT_EQ(Str("SELECT CONCAT_WS('|', vendorbalance, batchnum, batchclosed) FROM vendorbalance WHERE login = 'late'"),
            "45.00|5|2024-03-02 08:00:00");
  // No row: refused, nothing written.
  database::VendorBalance none = *read;
  // A copy of a valid record with just the login changed, so the missing row is the sole reason
  // for the refusal.
  none.Login = "nobody";
  auto st = vendors::AdjustVendorBalance(ctx, srv_->db(), none, vendors::BalAdjType::Credit, currency::Money(1, "JMD"));
  ASSERT_FALSE(st);
  // Searching backwards from position 0 can match at the very start or not at all, which makes
  // this a test for the prefix. An update that matches no row must be reported as an error and not
  // pass as done.
  EXPECT_EQ(st.error().msg.rfind("failed to update vendor balance: ", 0), 0u);
}

// A receipt with tiers (one by the "1" fallback, one without a plan), a levy
// by the "L" fallback, VAT, fees, arrears paid and still owed, two tokens.
TEST_F(TransactionsHttpTest, ReceiptShowsTiersLeviesVATArrearsAndTokens) {
  // Energy is stored in Wh and printed in kWh: 150000 becomes 150. The third tier has 10000 Wh but
  // an amount of 0 and is expected to give no block. The arrears start at -20 and the payment of 8
  // leaves -12; the payment of 5 is dated after this sale and must not count. The two tokens share
  // one column, separated by a hyphen.
  SQL("INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ststoken, "
      "currency, tariff, amount, paid, services, vat, fixed, wh, bt1wh, bt1amt, bt2wh, bt2amt, bt3wh, bt3amt, levy, "
      "arrears, mgmtfee, vendoraddtransfee, units, govnum) VALUES (801, 'demo', 'cash1', 'A1', 'L1', 'SO', "
      "'2024-03-01 10:00:00', 'cash', '11112222333344445555-66667777888899990000', 'JMD', 'RES', 100, 100, 80, 12, 5,"
      " 150000, 100000, 50, 40000, 30, 10000, 0, 1.25, 8, 1, 0.5, 'kWh', 'G-1');"
      "INSERT INTO specialarrears (portal, account, arrearsid, `transaction`, payplan, amount, created) VALUES "
      "('demo', 'A1', 3, 0, 'monthly', -20, '2024-01-01 00:00:00'),"
      "('demo', 'A1', 3, 801, 'payment', 8, '2024-03-01 10:00:00'),"
      "('demo', 'A1', 3, 0, 'payment', 5, '2024-03-05 00:00:00');");
  auto res = As("clerk", "GET", "/transactions/receipt?portal=demo&transaction_id=801");
  ASSERT_EQ(res.status, 200) << res.body;
  // The header is escaped for HTML while the rest is plain text. The charge for services is shown
  // without tax, 80 - 12 = 68. Comparing parsed JSON leaves the order of members and the spacing
  // out of this test; another test below checks the exact bytes.
  const Json want = Json::parse(R"({
    "header":"Tom &amp; Jerry&#39;s &lt;b&gt;&#34;Power&#34;&lt;/b&gt;",
    "customer":{"account":"A1","name":"Ann","address_1":"1 Main St","address_2":"Kingston"},
    "meter":{"serial_number":"SO","units":"kWh","sgc":"700001","sts_ti":"2","sts_key_rev":3},
    "transaction":{"id":801,"login":"cash1","created":"2024-03-01T10:00:00Z","type":"cash","cc":{},"units":150,
      "tariff":{"name":"RES","blocks":[
          {"service":"Electricity","desc":"First 100","amt":"$50.00","rate":0.5,"units":100},
          {"service":"Electricity","desc":"Above","amt":"$30.00","rate":0.75,"units":40}],
        "levy":[{"service":"Levy","desc":"Road levy","amt":"$1.25","rate":0.02}],
        "fixed":"$5.00","kva_demand_charge":"$0.00"},
      "charges":"$0.00","services":"$68.00",
      "arrears":{"total_paid":"$8.00","total_bal":"-$12.00",
        "arrear":[{"id":3,"original_bal":"-$20.00","paid":"$8.00","current_bal":"-$12.00"}]},
      "other":"$0.00","fuel":"$0.00","vat":{"abbr":"GCT","total":"$12.00","rate":"15.00%"},
      "cfw":"$0.00","cfng":"$0.00",
      "fees":{"vendor_trans_fee":"$0.50","mgmt_fee":"$1.00","mgmt_fee_tax":"$0.00"},
      "sub_total":"$68.00","total":"$100.00","currency":"JMD",
      "token":["1111 2222 3333 4444 5555","6666 7777 8888 9999 0000"],"gov_num":"G-1"}})");
  EXPECT_EQ(Json::parse(res.body)["data"], want) << res.body;
  // The token reaches no log line, the reply's included.
  EXPECT_EQ(testing::TestLogText().find("1111 2222"), std::string::npos);

  // Bad requests and a missing transaction.
  struct Case {
    const char* query;
    int code;
    std::string message;
  };
  // The HTTP status is 400 in each case, so a client has to tell them apart by the code in the
  // body: 201 for bad parameters, 300 for a read that failed. "8x" is refused as a whole and not
  // read as 8.
  const Case cases[] = {
      {"portal=&transaction_id=801", 201, "invalid or missing portal"},
      {"portal=demo", 201, "invalid or missing transaction ID"},
      {"portal=demo&transaction_id=8x", 201, "invalid transaction ID given"},
      {"portal=demo&transaction_id=9999", 300,
       "failed to get transaction receipt: failed to get transaction 9999: failed to get transaction details: sql: no "
       "rows in result set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    auto r = As("clerk", "GET", std::string("/transactions/receipt?") + c.query);
    EXPECT_EQ(r.status, 400);
    auto j = Json::parse(r.body);
    EXPECT_EQ(j["error"], c.code);
    EXPECT_EQ(j["error_message"], c.message);
  }
}

// A card payment's number and authorisation code reach the receipt's reply
// but no log line: not the receipt's debug lines, not the reversal's (the
// currency journal's mirror copies both). The log shows the last four digits.
TEST_F(TransactionsHttpTest, CardNumberAndAuthCodeStayOutOfTheLog) {
  // Registered within this test because the card data exists nowhere before it. The check after
  // the test then looks for both strings along with the suite's other secrets.
  for (const char* s : {"5500123412341234", "AUTHX9"}) testing::AddSecret(s);
  // The same card number and code are put in the transaction and in its wallet journal row, so the
  // receipt and the reversal each have a copy to handle.
  SQL("INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ccnum, authcode, "
      "cctrans, currency, amount, paid, units) VALUES (811, 'demo', 'cash1', 'A1', 'L1', 'SO', '2024-03-01 10:00:00', "
      "'CC', '5500123412341234', 'AUTHX9', 'REF-77', 'JMD', 30, 30, '');"
      "INSERT INTO walltrans (portal, wallet, `transaction`, type, ccnum, authcode, amount) VALUES "
      "('demo', 'A1', 811, 'DEPOSIT', '5500123412341234', 'AUTHX9', 30);");
  // The log keeps growing over the whole run. Remembering its length lets the test look at its own
  // lines and not be satisfied by those of an earlier test.
  const size_t logBefore = testing::TestLogText().size();
  auto res = As("clerk", "GET", "/transactions/receipt?portal=demo&transaction_id=811");
  ASSERT_EQ(res.status, 200) << res.body;
  // The reply carries the number in full: masking applies to what is logged, not to the data
  // itself.
  EXPECT_EQ(Json::parse(res.body)["data"]["transaction"]["cc"],
            Json::parse(R"({"num":"5500123412341234","auth_code":"AUTHX9","trans":"REF-77"})"));
  ASSERT_EQ(Reverse(811).status, 200);
  // The lines were written, masked (the check after the test finds any whole secret).
  const std::string log = testing::TestLogText().substr(logBefore);
  // These three searches keep the test meaningful. If logging were off, or the lines were dropped,
  // no secret would appear either and the check for secrets would pass without having tested
  // anything.
  EXPECT_NE(log.find("receipt details"), std::string::npos);
  EXPECT_NE(log.find("****1234"), std::string::npos);
  EXPECT_NE(log.find("wallet transaction reversal entry"), std::string::npos);
}

// A receipt reads each record once: the portal row once however many of its
// steps need it, the customer, tariff and meter together: 7 statements for
// one with tariff blocks and arrears (the authentication's one comes before
// it).
TEST_F(TransactionsHttpTest, ReceiptReadsEachRecordOnce) {
  // The sale has a tariff, one tier with an amount and an arrears payment, so the receipt has to
  // take each of its reading steps. A simpler sale would need fewer statements and the expected
  // count would not fit.
  SQL("INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, currency, tariff, "
      "amount, paid, services, vat, wh, bt1wh, bt1amt, arrears, units) VALUES (802, 'demo', 'cash1', 'A1', 'L1', "
      "'SO', '2024-03-02 10:00:00', 'cash', 'JMD', 'RES', 100, 100, 80, 12, 100000, 100000, 50, 8, 'kWh');"
      "INSERT INTO specialarrears (portal, account, arrearsid, `transaction`, payplan, amount, created) VALUES "
      "('demo', 'A1', 4, 0, 'monthly', -20, '2024-01-01 00:00:00'),"
      "('demo', 'A1', 4, 802, 'payment', 8, '2024-03-02 10:00:00');");
  // The context is put together by hand, with a user and an empty memo. The memo is what lets the
  // steps of one request share the portal row, and because both calls below use this same context
  // it carries over from the first to the second.
  Context ctx = srv_->ctx();
  auto clerk = std::make_shared<database::SystemUser>();
  clerk->Portal = "demo";
  clerk->Login = "clerk";
  ctx.user = clerk;
  ctx.memo = std::make_shared<database::RequestMemo>();
  // Passes statements on to the real database and counts them. The receipt function is called
  // directly, so the statement used for authentication stays out of the count.
  testing::CountingDB db(srv_->db());
  auto r = transaction::GetTransactionReceipt(ctx, db, "demo", 802);
  ASSERT_TRUE(r) << r.error().msg;
  EXPECT_EQ(db.statements, 7);
  // -20 + 8 = -12. Checking the figure makes sure that the low count was not reached by leaving
  // out the arrears.
  EXPECT_EQ(r->Transaction.Arrears.TotalBal, "-$12.00");
  // The same request again reads nothing of the portal.
  db.statements = 0;
  // One statement fewer than before: the portal row comes from the memo, while the transaction and
  // its other records are read again.
  ASSERT_TRUE(transaction::GetTransactionReceipt(ctx, db, "demo", 802));
  EXPECT_EQ(db.statements, 6);
}

// The receipt's reply, byte for byte: every member in its place, the ones
// left out when empty or zero, text escaped as the envelope escapes it, reals
// in their shortest form; a failed read answers with the empty receipt.
TEST_F(TransactionsHttpTest, ReceiptRepliesKeepTheirBytes) {
  // The texts are picked for their escaping: markup in the account, and a quote, an ampersand, a
  // backslash, a non-ASCII letter and a tab in the name. Four backslashes in the source become two
  // in the SQL and one in the table. One address is empty and one is NULL, and both must be left
  // out of the reply. Sale 826 names its customer by the contract CB2 instead of the account.
  SQL("INSERT INTO customers (portal, account, contract, name, address1, address2) VALUES "
      "('demo', 'B<2>', 'CB2', 'Bo \"&\" \\\\ \xc3\xa9\t', '', NULL);"
      "INSERT INTO meters (portal, serialnumber, account, locid, com, units, sgc, ststi, stskeyrev) VALUES "
      "('demo', 'SB', 'B<2>', 'L2', 'STS', '', '', '', 0);"
      "INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ststoken, "
      "currency, tariff, amount, paid, services, vat, fixed, wh, bt1wh, bt1amt, bt2wh, bt2amt, levy, levy2, "
      "arrears, mgmtfee, mgmtfeetax, vendoraddtransfee, charges, other, fuel, cfw, cfng, units, govnum, substatus) VALUES "
      "(821, 'demo', 'cash1', 'B<2>', 'L2', 'SB', '2024-03-01 10:00:00', 'cash', '1234-56789', 'JMD', 'RES', "
      "-3.1, -3.1, 0.3, 0.1, 0, 123, 1, 0.01, 0, 0, 0, 0.07, 0, 0, 0, 0, -1, 2, 3, 4, 5, 'kWh', '', 'on<hold>');"
      "INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, currency, amount, "
      "paid, units) VALUES (822, 'demo', '', 'B<2>', 'L9', 'NOPE', '2024-03-01 10:00:00', '', 'JMD', 0, 0, '');"
      "INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, currency, amount, "
      "paid, units) VALUES (823, 'demo', 'cash1', 'NOBODY', 'L9', 'SO', '2024-03-01 10:00:00', 'cash', 'JMD', 1, 1, "
      "'');"
      "INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, ccnum, authcode, "
      "cctrans, ststoken, currency, tariff, amount, paid, services, vat, wh, bt1wh, bt1amt, bt3wh, bt3amt, levy, "
      "arrears, units) VALUES (824, 'demo', 'cash1', 'B<2>', 'L2', 'SB', '2024-03-01 10:00:00', 'CC', '4111', 'A1', "
      "'R9', '11112222333344445555', 'JMD', 'RES', 50, 50, 40, 6, 33333, 11111, 10, 22222, 20, 0.5, 4, 'kWh');"
      "INSERT INTO specialarrears (portal, account, arrearsid, `transaction`, payplan, amount, created) VALUES "
      "('demo', 'B<2>', 7, 0, 'monthly', -30, '2024-01-01 00:00:00'),"
      "('demo', 'B<2>', 7, 824, 'payment', 4, '2024-03-01 10:00:00'),"
      "('demo', 'B<2>', 8, 0, 'monthly', -1, '2024-01-01 00:00:00'),"
      "('demo', 'B<2>', 8, 824, 'payment', 0, '2024-03-01 10:00:00');"
      "INSERT INTO tariff (portal, tariff, description, muni) VALUES ('demo', 'NOMUNI', 'No muni', NULL);"
      "INSERT INTO transactions (uniq, portal, login, account, locid, serialnumber, created, type, currency, tariff, "
      "amount, paid, units) VALUES (825, 'demo', 'cash1', 'B<2>', 'L2', 'SB', '2024-03-01 10:00:00', 'cash', 'JMD', "
      "'GONE', 1, 1, ''), (826, 'demo', 'cash1', 'CB2', 'L2', 'SB', '2024-03-01 10:00:00', 'cash', 'JMD', 'NOMUNI', "
      "1, 1, '');");
  const std::string header =
      R"({"error":0,"data":{"header":"Tom \u0026amp; Jerry\u0026#39;s \u0026lt;b\u0026gt;\u0026#34;Power\u0026#34;\u0026lt;/b\u0026gt;",)"
      R"("customer":{"account":"B\u003c2\u003e","name":"Bo \"\u0026\" \\ )" "\xc3\xa9" R"(\t"},)";
  // An unknown meter (822) still yields a receipt with an empty meter, whereas an unknown customer
  // (823), an unknown tariff (825) or a tariff with a NULL muni (826) fails the whole reply. In a
  // success without tiers the tariff has an empty "blocks" list; in the empty receipt of a failure
  // the tariff has no members at all.
  struct Case {
    int64_t id;
    int status;
    std::string body;
  };
  // Some figures to follow: in 821, 123 Wh print as 0.123, services are 0.30 - 0.10 = $0.20, and a
  // levy without a rate plan shows its amount and nothing else. In 824 the third tier has no plan
  // but an amount of 20, so it is listed without a name or rate. Its arrears are -30 + 4 = -26 and
  // -1 + 0 = -1, together -27, and the plan with a payment of zero is still listed.
  const Case cases[] = {
      {821, 200,
       header + R"("meter":{"serial_number":"SB"},"transaction":{"id":821,"login":"cash1",)"
                R"("created":"2024-03-01T10:00:00Z","type":"cash","cc":{},"sub_status":"on\u003chold\u003e",)"
                R"("units":0.123,"tariff":{"name":"RES","blocks":[{"service":"Electricity","desc":"First 100",)"
                R"("amt":"$0.01","rate":0.5,"units":0.001}],"levy":[{"amt":"$0.07"}],"fixed":"$0.00",)"
                R"("kva_demand_charge":"$0.00"},"charges":"-$1.00","services":"$0.20","arrears":{"total_paid":"$0.00"},)"
                R"("other":"$2.00","fuel":"$3.00","vat":{"abbr":"GCT","total":"$0.10","rate":"15.00%"},"cfw":"$4.00",)"
                R"("cfng":"$5.00","fees":{"vendor_trans_fee":"$0.00","mgmt_fee":"$0.00","mgmt_fee_tax":"$0.00"},)"
                R"("sub_total":"$0.20","total":"-$3.10","currency":"JMD","token":["1234    ","5678 9   "]}}})"},
      {822, 200,
       header + R"("meter":{},"transaction":{"id":822,"created":"2024-03-01T10:00:00Z","cc":{},)"
                R"("tariff":{"blocks":[],"levy":[],"fixed":"$0.00","kva_demand_charge":"$0.00"},"charges":"$0.00",)"
                R"("services":"$0.00","arrears":{"total_paid":"$0.00"},"other":"$0.00","fuel":"$0.00",)"
                R"("vat":{"abbr":"GCT","total":"$0.00","rate":"15.00%"},"cfw":"$0.00","cfng":"$0.00",)"
                R"("fees":{"vendor_trans_fee":"$0.00","mgmt_fee":"$0.00","mgmt_fee_tax":"$0.00"},"sub_total":"$0.00",)"
                R"("total":"$0.00","currency":"JMD","token":["    "]}}})"},
      {823, 400,
       R"({"error":300,"error_message":"failed to get transaction receipt: failed to get customer: NOBODY: invalid )"
       R"(account or contract number given \"NOBODY\" for portal \"demo\"","data":{"customer":{},"meter":{},)"
       R"("transaction":{"created":"0001-01-01T00:00:00Z","cc":{},"tariff":{},"arrears":{},"vat":{},"fees":{}}}})"},
      {825, 400,
       R"({"error":300,"error_message":"failed to get transaction receipt: failed to get tariff: GONE: no tariff )"
       R"(found",)" R"("data":{"customer":{},"meter":{},"transaction":{"created":"0001-01-01T00:00:00Z","cc":{},"tariff":{},)"
       R"("arrears":{},"vat":{},"fees":{}}}})"},
      {826, 400,
       R"({"error":300,"error_message":"failed to get transaction receipt: failed to get tariff: NOMUNI: failed to )"
       R"(get tariff information: sql: Scan error on column index 3, name \"muni\": converting NULL to string is )"
       R"(unsupported",)" R"("data":{"customer":{},"meter":{},"transaction":{"created":"0001-01-01T00:00:00Z","cc":{},"tariff":{},)"
       R"("arrears":{},"vat":{},"fees":{}}}})"},
      {824, 200,
       header + R"("meter":{"serial_number":"SB"},"transaction":{"id":824,"login":"cash1",)"
                R"("created":"2024-03-01T10:00:00Z","type":"CC","cc":{"num":"4111","auth_code":"A1","trans":"R9"},)"
                R"("units":33.333,"tariff":{"name":"RES","blocks":[{"service":"Electricity","desc":"First 100",)"
                R"("amt":"$10.00","rate":0.5,"units":11.111},{"amt":"$20.00","units":22.222}],"levy":[{"service":"Levy",)"
                R"("desc":"Road levy","amt":"$0.50","rate":0.02}],"fixed":"$0.00","kva_demand_charge":"$0.00"},)"
                R"("charges":"$0.00","services":"$34.00","arrears":{"total_paid":"$4.00","total_bal":"-$27.00",)"
                R"("arrear":[{"id":7,"original_bal":"-$30.00","paid":"$4.00","current_bal":"-$26.00"},{"id":8,)"
                R"("original_bal":"-$1.00","paid":"$0.00","current_bal":"-$1.00"}]},"other":"$0.00","fuel":"$0.00",)"
                R"("vat":{"abbr":"GCT","total":"$6.00","rate":"15.00%"},"cfw":"$0.00","cfng":"$0.00",)"
                R"("fees":{"vendor_trans_fee":"$0.00","mgmt_fee":"$0.00","mgmt_fee_tax":"$0.00"},"sub_total":"$34.00",)"
                R"("total":"$50.00","currency":"JMD","token":["1111 2222 3333 4444 5555"]}}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = As("clerk", "GET", "/transactions/receipt?portal=demo&transaction_id=" + std::to_string(c.id));
    EXPECT_EQ(r.status, c.status);
    // Compared as raw text and not as parsed JSON, so a changed order of members, another way of
    // escaping or a longer form of a number fails the test.
    EXPECT_EQ(r.body, c.body);
  }
}

// Calls the formatting functions directly and needs neither the server nor the database, so it
// stands outside the suite's fixture class.
TEST(ReceiptFormat, TokensHeadersAndRounding) {
  using transaction::formatSTSToken;
  // An empty token gives one entry of four spaces, not an empty list, so a receipt without a token
  // still has a "token" member with one element.
  EXPECT_EQ(formatSTSToken(""), std::vector<std::string>{"    "});
  EXPECT_EQ(formatSTSToken("1234"), std::vector<std::string>{"1234    "});
  // Twenty digits fill the five groups exactly and get no trailing spaces, in contrast to the
  // shorter tokens above.
  EXPECT_EQ(formatSTSToken("12345678901234567890"), std::vector<std::string>{"1234 5678 9012 3456 7890"});
  // Each part between hyphens is formatted on its own: the first is complete, the second is padded
  // like a single short token.
  EXPECT_EQ(formatSTSToken("11112222333344445555-6666"),
            (std::vector<std::string>{"1111 2222 3333 4444 5555", "6666    "}));
  // Longer than five groups: nothing is cut.
  EXPECT_EQ(formatSTSToken("1234567890123456789012"), std::vector<std::string>{"1234 5678 9012 3456 7890 12"});
  // The ampersand of an entity that was just produced must not be escaped again. The carriage
  // return becomes a numeric entity too, and ordinary letters pass through unchanged.
  EXPECT_EQ(transaction::HTMLEscape("a&'<>\"\rb"), "a&amp;&#39;&lt;&gt;&#34;&#13;b");
  // A five in the last place rounds away from zero on both sides: 1.23455 goes up to 1.2346 and
  // -0.00005 goes down to -0.0001.
  EXPECT_EQ(transaction::roundFloat(1.23455, 4), 1.2346);
  EXPECT_EQ(transaction::roundFloat(-0.00005, 4), -0.0001);
  // A card number's log form: the last four, and nothing of a short one.
  EXPECT_EQ(database::MaskCardNumber("5500123412341234"), "****1234");
  // For eight digits the last four would already reveal half of the number, so nothing is shown.
  // An empty number stays empty, so the log doesn't suggest a card where there was none.
  EXPECT_EQ(database::MaskCardNumber("12345678"), "****");
  EXPECT_EQ(database::MaskCardNumber(""), "");
}

// The dump's window ends at end_date and starts 86,399 seconds before it,
// both included; only the dumped types appear.
TEST_F(TransactionsHttpTest, DumpListsTheWindowsPaymentTransactions) {
  // The dump gets a portal of its own, so the sales of the other tests can't appear in it. With an
  // end at midnight on 2 March the window starts at 00:00:01 on 1 March: 902 lies exactly on the
  // start and is included, 903 is one second too early. 904 lies inside the window but has a type
  // that isn't dumped.
  SQL("INSERT INTO portals (portal, portalname, mnytext) VALUES ('dumpp', 'Dump', 'USD');"
      "INSERT INTO customers (portal, account, contract, name) VALUES ('dumpp', 'D1', 'K1', 'Dee');"
      "INSERT INTO transactions (uniq, portal, login, account, serialnumber, created, type, currency, amount, services,"
      " wallet, arrears, wh, payinfo, checknum, checkname, vendornumber) VALUES "
      "(901, 'dumpp', 'c', 'D1', 'M1', '2024-03-02 00:00:00', 'cash', 'USD', 10, 8, 0, 2, 1500, '', 7, 'Chk', 'V1'),"
      "(902, 'dumpp', 'c', 'D1', 'M1', '2024-03-01 00:00:01', 'wallet', 'USD', 10, 0, 6, 0, 0, '', 0, '', ''),"
      "(903, 'dumpp', 'c', 'D1', 'M1', '2024-03-01 00:00:00', 'cash', 'USD', 10, 0, 0, 0, 0, '', 0, '', ''),"
      "(904, 'dumpp', 'c', 'D1', 'M1', '2024-03-01 12:00:00', 'MGMT', 'USD', 10, 0, 0, 0, 0, '', 0, '', ''),"
      "(905, 'dumpp', 'c', 'D1', 'M1', '2024-03-01 12:00:00', 'REVERSAL', 'USD', -10, 0, 0, 0, 0, '901', 0, '', ''),"
      "(906, 'dumpp', 'c', 'D1', 'M1', '2024-03-01 12:00:00', 'REVERSAL', 'USD', -10, 0, 0, 0, 0, 'x', 0, '', ''),"
      "(907, 'dumpp', 'c', 'Z9', 'M1', '2024-03-01 12:00:00', 'CC', 'USD', 3, 0, 0, 0, 0, '', 0, '', '');"
      + testing::UsersSQL({{.portal = "dumpp", .login = "dumper", .name = "D", .perms = {"transdump"}}}));
  testing::AddSecret("dumper-pw");
  auto res = As("dumper", "GET", "/transactions/dump?portal=dumpp&end_date=2024-03-02T00:00:00Z");
  ASSERT_EQ(res.status, 200) << res.body;
  auto data = Json::parse(res.body)["data"];
  std::vector<int64_t> ids;
  for (const auto& e : data) ids.push_back(e["transaction"]["id"]);
  // Sorted because this test is about which rows are listed; the order of the output is checked
  // with the large dump.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<int64_t>{901, 902, 905, 906, 907}));
  for (const auto& e : data) {
    const int64_t id = e["transaction"]["id"];
    // The amount is the 8 for services and not the 10 that was paid; the 2 for arrears is reported
    // separately. 1500 Wh become 1.5 kWh.
    if (id == 901) {
      EXPECT_EQ(e, Json::parse(R"({"vendor_number":"V1","login":"c",
        "customer":{"account":"D1","contract":"K1","name":"Dee","serial_number":"M1"},
        "transaction":{"id":901,"type":"cash","trans_date":"2024-03-02T00:00:00Z","arrears_payment":2,"amount":8,
                       "kwh":1.5,"check":{"number":7,"name":"Chk"}}})"));
    }
    // For a wallet payment the amount comes from the wallet column, 6, since the services column
    // is 0.
    if (id == 902) {
      EXPECT_EQ(e["transaction"]["amount"], 6);
    }
    // The original's id is stored as the text '901' in payinfo and is reported as a number.
    if (id == 905) {
      EXPECT_EQ(e["transaction"]["reversed_transaction"], 901);
    }
    // The text 'x' is not an id, so the member is left out. The reversal itself is still listed
    // and the dump does not fail over it.
    if (id == 906) {
      EXPECT_FALSE(e["transaction"].contains("reversed_transaction"));
    }
    if (id == 907) {
      EXPECT_EQ(e["customer"]["name"], "");  // no such customer: still listed
    }
  }
  // An empty window: data null. Bad input refused.
  EXPECT_EQ(As("dumper", "GET", "/transactions/dump?portal=dumpp&end_date=2020-01-01T00:00:00Z").body,
            R"({"error":0,"data":null})");
  EXPECT_EQ(As("dumper", "GET", "/transactions/dump?portal=dumpp").body,
            R"({"error":201,"error_message":"no end datetime given for transaction dump"})");
  // A date without a time is not accepted, and its message differs from the one for a missing
  // value, so a caller can tell the two apart.
  EXPECT_EQ(As("dumper", "GET", "/transactions/dump?portal=dumpp&end_date=2024-03-02").body,
            R"({"error":201,"error_message":"invalid datetime value given"})");
}

// A day of many sales goes out in parts as it is read, oldest first (by
// time, then id), each with its customer found by account or by contract
// in the same statement.
TEST_F(TransactionsHttpTest, LargeDumpIsWrittenAsItIsRead) {
  // The sales are 50 seconds apart, so the last one comes after 1499 * 50 = 74950 seconds, at
  // 20:49:10. The window ends at 23:59:59 and therefore starts at 00:00:00, which includes the
  // very first sale and fits the whole set.
  constexpr int kSales = 1500;
  // The third customer has the account B1 as well but belongs to another portal. If customers were
  // matched by account alone, its name would turn up or the sales on B1 would be listed twice.
  std::string sql =
      "INSERT INTO portals (portal, portalname, mnytext) VALUES ('bigd', 'Big', 'USD');"
      "INSERT INTO customers (portal, account, contract, name) VALUES ('bigd', 'B1', 'K1', 'Bee'), "
      "('bigd', 'B2', 'K2', 'Kay'), ('dumpq', 'B1', 'X', 'Elsewhere');" +
      testing::UsersSQL({{.portal = "bigd", .login = "bigdumper", .name = "D", .perms = {"transdump"}}}) +
      "INSERT INTO transactions (uniq, portal, login, account, serialnumber, created, type, currency, amount, "
      "services, wallet, arrears, wh, payinfo, checknum, checkname, vendornumber) VALUES ";
  // The rows go into one INSERT with many value lists, joined by commas, so that seeding doesn't
  // take 1500 separate statements.
  for (int i = 0; i < kSales; ++i) {
    if (i > 0) sql += ',';
    // Ids run against the times: the order is by time.
    const std::string account = i % 3 == 0 ? "B1" : i % 3 == 1 ? "K2" : "";
    // The ids fall from 50000 to 48501 while the times rise, so sorting by id would give exactly
    // the reverse of the expected order. The account field alternates between an account, a
    // contract number and nothing.
    sql += "(" + std::to_string(50000 - i) + ", 'bigd', 'c', '" + account + "', 'M', DATE_ADD('2024-04-01 00:00:00', "
           "INTERVAL " + std::to_string(i * 50) + " SECOND), 'cash', 'USD', 2, 1.5, 0, 0.25, 1000, '', 0, '', 'V')";
  }
  SQL(sql + ";");
  testing::AddSecret("bigdumper-pw");
  auto res = As("bigdumper", "GET", "/transactions/dump?portal=bigd&end_date=2024-04-01T23:59:59Z");
  ASSERT_EQ(res.status, 200) << res.error;
  // Chunked encoding means that no total length was announced, which fits a reply that is sent
  // while rows are still being read.
  EXPECT_EQ(res.Header("Transfer-Encoding"), "chunked");
  auto data = Json::parse(res.body)["data"];
  // Checked before the loop indexes the array, because a missing or doubled row would shift every
  // position after it.
  ASSERT_EQ(data.size(), static_cast<size_t>(kSales));
  for (int i = 0; i < kSales; ++i) {
    const auto& e = data[static_cast<size_t>(i)];
    // Stops at the first row out of place; otherwise a wrong order could print well over a
    // thousand failures for one cause.
    ASSERT_EQ(e["transaction"]["id"], 50000 - i) << i;
    // A sale without an account matches no customer. It must keep its place in the list with an
    // empty name and not fall out of the result.
    const char* name = i % 3 == 0 ? "Bee" : i % 3 == 1 ? "Kay" : "";
    EXPECT_EQ(e["customer"]["name"], name) << i;
    // The amount is again the one for services, 1.5, and not the 2 that was charged. Both this and
    // 0.25 are exact in binary, so comparing for equality is sound.
    EXPECT_EQ(e["transaction"]["amount"], 1.5);
    EXPECT_EQ(e["transaction"]["arrears_payment"], 0.25);
  }
}

}  // namespace
}  // namespace vorla
