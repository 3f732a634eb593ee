// The /customers/ routes over HTTP against a real MariaDB: reading a
// customer, setting its PIN or first e-mail address, toggling Lumo5, the
// life notes these changes leave, the router's own answers, the tenancy
// guard, overlapping changes of one customer, and that the PIN never shows in
// a reply or a log line.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "database/customers.h"
#include "database/database.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using testing::HttpResponse;
using testing::TestServer;

// One server and one database serve the whole suite, while the rows are put back before each test.
// Requests go through As; the helpers that check results read the database directly, so a wrong
// reply and a wrong row show up separately.
class CustomersHttpTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. What a test changes in the database stays there until SetUp
  // clears it.
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("customers_http"));
    srv_->AddDemoTenants();
    for (const char* pin : {"pin-0000", "pin-1111", "pin-4242", "pin-7777", "pin-8888", "pin-broken)",
                            "secret-pin-31337"})
      testing::AddSecret(pin);
  }
  // Drops the server at the end of the suite instead of leaving it to static destruction, when
  // other globals may already be gone.
  static void TearDownTestSuite() {
    srv_.reset();
  }
  // Gives the fixed starting point that the expected values below rely on. Ann (A100, portal demo)
  // has a contract number, a meter and a location, and lumo5 off. Bob (B200, portal other) has no
  // contract, meter or location, but has a master account and lumo5 on. The life table is emptied
  // too, so Notes() holds just what the current test caused. SetPinOrEmail also calls this between
  // its cases.
  void SetUp() override {
    testing::RunSQL(srv_->dbName(), R"SQL(
      DELETE FROM customers; DELETE FROM life; DELETE FROM meters; DELETE FROM locations;
      INSERT INTO customers (portal, account, contract, passwd, name, email1, email2, created, lastmod, lumo5, maid)
        VALUES ('demo', 'A100', 'C-100', 'pin-0000', 'Ann', 'ann@x.test', 'ann2@x.test', '2020-01-02 03:04:05',
                '2021-01-02 03:04:05', 0, ''),
               ('other', 'B200', NULL, 'pin-1111', 'Bob', 'bob@x.test', '', NULL, NULL, 1, 'MA-9');
      INSERT INTO meters (portal, account, locid, serialnumber) VALUES ('demo', 'A100', 'L1', 'M1');
      INSERT INTO locations (portal, locid, account, serialnumber) VALUES ('demo', 'L1', 'A100', 'M1');
    )SQL");
  }

  // Static, so the thread lambdas below can call it without capturing the fixture.
  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  // Builds the record text with the store's own reader and writer, in the database's time zone.
  // The HTTP tests compare against it and so check the envelope and the choice of record, not the
  // form of single fields.
  static std::string CustomerJSON(const std::string& portal, const std::string& account) {
    auto c = database::GetCustomer(Context{}, srv_->db(), portal, account);
    EXPECT_TRUE(c) << c.error().msg;
    return c ? database::ToJSON(*c, srv_->db().Zone()).dump() : "";
  }
  // A failed read is recorded with EXPECT and yields an empty Customer, because the ASSERT macros
  // return without a value and cannot be used in a function that returns one.
  static database::Customer Stored(const std::string& portal, const std::string& account) {
    auto c = database::GetCustomer(Context{}, srv_->db(), portal, account);
    EXPECT_TRUE(c) << c.error().msg;
    return c ? *c : database::Customer{};
  }
  // The life notes: account|locid|serial|event|description|login, oldest first.
  static std::vector<std::string> Notes() {
    // The order by uniq lets tests compare the notes as a sequence and not just as a set.
    auto rows = srv_->db().Query(Context{}, "SELECT account, locid, serialnumber, lifeevent, description, login "
                                            "FROM life ORDER BY uniq");
    EXPECT_TRUE(rows);
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows)
      out.push_back(r.Str(0) + "|" + r.Str(1) + "|" + r.Str(2) + "|" + r.Str(3) + "|" + r.Str(4) + "|" + r.Str(5));
    return out;
  }

  // Static because the test framework creates a new fixture object for each test, while the server
  // has to outlive them.
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(CustomersHttpTest, GetCustomer) {
  // Bodies are compared as exact text, so a change in key order or spacing in a reply also fails
  // the test.
  const std::string ann = R"({"error":0,"data":)" + CustomerJSON("demo", "A100") + "}";
  const std::string bob = R"({"error":0,"data":)" + CustomerJSON("other", "B200") + "}";
  const std::string badPortal = R"({"error":201,"error_message":"invalid or no portal given"})";
  const std::string noAccount = R"({"error":201,"error_message":"no account number given"})";
  const std::string lookupFailed = R"({"error":300,"error_message":"failed looking up customer account information"})";
  struct Case {
    std::string who, query;
    int status;
    std::string body;
  };
  // The portal is judged before the account: a portal the user may not use gives 201 even with a
  // good account number. B200 does exist, but in portal other; asked for under demo it passes both
  // parameter checks and fails in the lookup, hence 300 instead of 201.
  const std::vector<Case> cases = {
      {"system", "portal=demo&account=A100", 200, ann},
      {"alice", "portal=demo&account=C-100", 200, ann},  // by contract number
      {"alice", "portal=demo&account=A100&account=B200", 200, ann},  // the first value counts
      {"root", "portal=other&account=B200", 200, bob},
      {"alice", "portal=other&account=B200", 400, badPortal},  // another tenant: as an unknown portal
      {"system", "portal=nope&account=A100", 400, badPortal},
      {"system", "account=A100", 400, badPortal},
      {"system", "portal=demo", 400, noAccount},
      {"system", "portal=demo&account=", 400, noAccount},
      {"system", "portal=demo&account=B200", 400, lookupFailed},
      {"nobody", "portal=demo&account=A100", 401, R"({"error":100,"error_message":"Invalid credentials"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    auto r = As(c.who, "GET", "/customers/get-customer?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_EQ(r.body, c.body);
    // Both stored PINs start with this text, so the check covers error replies as well as the
    // records.
    EXPECT_EQ(r.body.find("pin-"), std::string::npos);
  }
  // The master account is written only when there is one: Bob's MA-9 appears, and for Ann, whose
  // column is empty, the key is left out altogether.
  auto j = nlohmann::json::parse(As("system", "GET", "/customers/get-customer?portal=other&account=B200").body);
  EXPECT_EQ(j["data"]["master_account"], "MA-9");
  EXPECT_FALSE(nlohmann::json::parse(ann)["data"].contains("master_account"));
}

TEST_F(CustomersHttpTest, RouterAnswersUnknownPathsAndWrongMethods) {
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  // The router answers in plain text with a final newline, not in the JSON envelope the handlers
  // use.
  auto unknown = [](const std::string& p) { return "unknown endpoint requested: \"" + p + "\"\n"; };
  // Paths match exactly: a trailing slash or a different letter case makes an unknown endpoint. A
  // known path with the wrong method gives 405 instead, and the query string plays no part in the
  // match.
  std::vector<Case> cases = {
      {"GET", "/customers/get-customer/", 404, unknown("/customers/get-customer/")},
      {"GET", "/customers/Get-Customer", 404, unknown("/customers/Get-Customer")},
      {"GET", "/customers/", 404, unknown("/customers/")},
      {"POST", "/customers/get-customer", 405, "Method POST is not allowed for this endpoint\n"},
      {"GET", "/customers/set-customer-pin", 405, "Method GET is not allowed for this endpoint\n"},
      {"GET", "/customers/set-customer-lumo5?portal=demo&account=A100", 405,
       "Method GET is not allowed for this endpoint\n"},
  };
  // The wallet and arrears paths refuse the other method.
  for (const char* p : {"/customers/units", "/customers/wallet/get-value", "/customers/wallet/get-values",
                        "/customers/arrears/all-owed-arrears", "/customers/arrears/get-arrears/by-type",
                        "/customers/arrears/get-arrears/for-customer", "/customers/get-accounts-with-positive-wallets"})
    cases.push_back({"POST", p, 405, "Method POST is not allowed for this endpoint\n"});
  // This one is refused for GET, the opposite of the group above.
  cases.push_back({"GET", "/customers/reconcile-unit-wallet", 405, "Method GET is not allowed for this endpoint\n"});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    auto r = As("system", c.method, c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
  }
  // One refused GET named the toggle and a real customer. Had it run, Ann's lumo5 would have gone
  // from off to on.
  EXPECT_FALSE(Stored("demo", "A100").Lumo5) << "a refused method runs nothing";
  // The same path gave system a 404 above, so the credentials are checked before the path is
  // looked at.
  EXPECT_EQ(As("nobody", "GET", "/customers/get-customer/").status, 401) << "the subtree needs credentials";
}

// The body decides what is changed, not the path. With a pin in it the PIN is set and any email is
// ignored; without one the first address is set, and a missing email means an empty address. That
// is why each path appears here with both kinds of body.
TEST_F(CustomersHttpTest, SetPinOrEmail) {
  // pin and email are what Ann's row must hold afterwards. For refused requests they are the
  // starting values, which shows that nothing was written.
  struct Case {
    const char* what;
    std::string path, body;
    int status;
    std::string reply, pin, email;
  };
  const std::string ok = R"({"error":0})";
  const std::string badJSON = R"({"error":200,"error_message":"failed to read request body, invalid JSON received"})";
  // Reading the body is lenient about letter case in keys, extra keys and text after the first
  // JSON value, but strict about types: a number for the PIN, an array or an empty body gets error
  // 200. Error 300 means the body was understood and the customer was not found; its text names
  // the change that was attempted, so it differs between PIN and e-mail.
  const std::vector<Case> cases = {
      {"pin on the pin path", "/customers/set-customer-pin", R"({"portal":"demo","account":"A100","pin":"pin-7777"})",
       200, ok, "pin-7777", "ann@x.test"},
      {"pin on the email path", "/customers/set-customer-email",
       R"({"portal":"demo","account":"A100","pin":"pin-8888","email":"no@x.test"})", 200, ok, "pin-8888", "ann@x.test"},
      {"email on the pin path", "/customers/set-customer-pin",
       R"({"portal":"demo","account":"C-100","email":"new@x.test","extra":1})", 200, ok, "pin-0000", "new@x.test"},
      {"no email clears it", "/customers/set-customer-email", R"({"portal":"demo","account":"A100"})", 200, ok,
       "pin-0000", ""},
      {"keys in other letter case", "/customers/set-customer-pin", R"({"Portal":"demo","ACCOUNT":"A100","Pin":"pin-5"})",
       200, ok, "pin-5", "ann@x.test"},
      {"first JSON value only", "/customers/set-customer-pin", R"({"portal":"demo","account":"A100","pin":"pin-6"} xx)",
       200, ok, "pin-6", "ann@x.test"},
      {"pin as a number", "/customers/set-customer-pin", R"({"portal":"demo","account":"A100","pin":1234})", 400,
       badJSON, "pin-0000", "ann@x.test"},
      {"not JSON", "/customers/set-customer-email", "portal=demo", 400, badJSON, "pin-0000", "ann@x.test"},
      {"empty body", "/customers/set-customer-email", "", 400, badJSON, "pin-0000", "ann@x.test"},
      {"broken JSON", "/customers/set-customer-pin", R"({"portal":"demo","account":"A100","pin":"pin-broken)", 400,
       badJSON, "pin-0000", "ann@x.test"},
      {"an array", "/customers/set-customer-email", "[]", 400, badJSON, "pin-0000", "ann@x.test"},
      {"unknown account", "/customers/set-customer-pin", R"({"portal":"demo","account":"B200","pin":"pin-9"})", 400,
       R"({"error":300,"error_message":"failed to update the customer's PIN, err: failed to lookup customer )"
       R"(account, err: invalid account or contract number given \"B200\" for portal \"demo\""})",
       "pin-0000", "ann@x.test"},
      {"unknown portal", "/customers/set-customer-email", R"({"portal":"nope","account":"A100","email":"e@x.test"})",
       400,
       R"({"error":300,"error_message":"failed to update the customer's email address, err: failed to lookup )"
       R"(customer account, err: invalid account or contract number given \"A100\" for portal \"nope\""})",
       "pin-0000", "ann@x.test"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Puts the rows back by hand, since the framework does it once per test and not per case.
    // Without this the second case would start from pin-7777 and the note count would grow.
    SetUp();
    auto r = As("alice", "POST", c.path, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
    auto stored = Stored("demo", "A100");
    EXPECT_EQ(stored.Passwd, c.pin);
    EXPECT_EQ(stored.Email1, c.email);
    // Neither path touches the second address.
    EXPECT_EQ(stored.Email2, "ann2@x.test");
    // A change that succeeds leaves exactly one note and a refused one leaves none.
    EXPECT_EQ(Notes().size(), c.status == 200 ? 1u : 0u);
  }
}

TEST_F(CustomersHttpTest, ChangesLeaveLifeNotes) {
  // The contract number finds the customer, but the meter and location are then looked up by that
  // same text. They are stored under A100, so the first note below says unassigned.
  ASSERT_EQ(As("system", "POST", "/customers/set-customer-pin", R"({"portal":"demo","account":"C-100","pin":"pin-1"})").status,
            200);
  ASSERT_EQ(As("system", "POST", "/customers/set-customer-lumo5?portal=demo&account=A100").status, 200);
  EXPECT_TRUE(Stored("demo", "A100").Lumo5);
  // The route takes no wanted value, it flips the stored one. A second call therefore brings lumo5
  // back to false.
  ASSERT_EQ(As("alice", "POST", "/customers/set-customer-lumo5?portal=demo&account=A100").status, 200);
  EXPECT_FALSE(Stored("demo", "A100").Lumo5);
  // No meter or location on the account: "unassigned".
  testing::RunSQL(srv_->dbName(), "UPDATE customers SET portal = 'demo' WHERE account = 'B200'");
  // Bob was moved into portal demo by the statement above, but no meter or location row came with
  // him.
  ASSERT_EQ(As("root", "POST", "/customers/set-customer-email", R"({"portal":"demo","account":"B200","email":"b@x"})")
                .status,
            200);
  // The last column is system in all four notes, although alice sent the third request and root
  // the fourth.
  EXPECT_EQ(Notes(), (std::vector<std::string>{
                         // The number as the request gave it; the meter and location looked up by it.
                         "C-100|unassigned|unassigned|update|Customer updated account PIN|system",
                         "A100|L1|M1|update|Customer updated lumo5 to true|system",
                         "A100|L1|M1|update|Customer updated lumo5 to false|system",
                         "B200|unassigned|unassigned|update|Customer updated email1|system",
                     }));
  // The rewrite keeps what it does not change.
  auto ann = Stored("demo", "A100");
  // The PIN was set first and two toggles rewrote the row after it, so this shows that a later
  // change carries it along.
  EXPECT_EQ(ann.Passwd, "pin-1");
  EXPECT_EQ(ann.Contract, "C-100");
  // None of the changes moves lastmod; it still holds the value from SetUp.
  EXPECT_EQ(database::ToJSON(ann, nullptr)["last_mod"], "2021-01-02T03:04:05Z");
}

TEST_F(CustomersHttpTest, TenancyGuard) {
  // Alice of portal demo reaches no customer of portal other, whatever the route.
  struct Case {
    std::string method, target, body;
    int status;
    std::string reply;
  };
  // The toggle takes its portal from the query and refuses it with 201. The two JSON routes answer
  // as for an account that does not exist, with the same words an unknown portal gets, so the
  // reply does not tell alice that B200 is there.
  const std::vector<Case> cases = {
      {"POST", "/customers/set-customer-lumo5?portal=other&account=B200", "", 400,
       R"({"error":201,"error_message":"invalid or no portal given"})"},
      {"POST", "/customers/set-customer-pin", R"({"portal":"other","account":"B200","pin":"pin-2"})", 400,
       R"({"error":300,"error_message":"failed to update the customer's PIN, err: failed to lookup customer )"
       R"(account, err: invalid account or contract number given \"B200\" for portal \"other\""})"},
      {"POST", "/customers/set-customer-email", R"({"portal":"other","account":"B200","email":"x@x"})", 400,
       R"({"error":300,"error_message":"failed to update the customer's email address, err: failed to lookup )"
       R"(customer account, err: invalid account or contract number given \"B200\" for portal \"other\""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + c.body);
    auto r = As("alice", c.method, c.target, c.body);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.reply);
  }
  // The replies alone would not prove that nothing was written, so the row and the notes are read
  // back as well.
  auto bob = Stored("other", "B200");
  EXPECT_EQ(bob.Passwd, "pin-1111");
  EXPECT_EQ(bob.Email1, "bob@x.test");
  EXPECT_TRUE(bob.Lumo5);
  EXPECT_TRUE(Notes().empty());
  // A user of portal "*" may.
  EXPECT_EQ(As("root", "POST", "/customers/set-customer-lumo5?portal=other&account=B200").status, 200);
  // Bob starts with lumo5 on, so a single permitted toggle turns it off.
  EXPECT_FALSE(Stored("other", "B200").Lumo5);
}

TEST_F(CustomersHttpTest, OverlappingChangesAllSurvive) {
  // 8 threads with 10 toggles each make 80, so lumo5 must end at its starting value, with 40
  // changes to true and 40 to false.
  constexpr int kThreads = 8, kToggles = 10;  // an even number of toggles in all
  std::vector<std::thread> threads;
  // One slot per thread, the last for the e-mail and PIN thread. No two threads write the same
  // element, so no lock is needed, and the sums are read after the joins.
  std::vector<int> failures(kThreads + 1, 0);
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop variable moves on while the thread runs; failures
    // outlives the threads, which are joined below.
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < kToggles; ++i)
        if (As("system", "POST", "/customers/set-customer-lumo5?portal=demo&account=A100").status != 200) ++failures[t];
    });
  }
  // Beside them, PIN and e-mail changes of the same customer.
  threads.emplace_back([&failures] {
    // One thread sends the addresses in order, each after the reply to the one before, so the last
    // to be stored must be e9. The PIN follows and must survive the toggles still running.
    for (int i = 0; i < kToggles; ++i) {
      if (As("system", "POST", "/customers/set-customer-email",
             R"({"portal":"demo","account":"A100","email":"e)" + std::to_string(i) + R"(@x.test"})")
              .status != 200)
        ++failures[kThreads];
    }
    if (As("system", "POST", "/customers/set-customer-pin", R"({"portal":"demo","account":"A100","pin":"pin-4242"})")
            .status != 200)
      ++failures[kThreads];
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures, std::vector<int>(kThreads + 1, 0));

  auto ann = Stored("demo", "A100");
  EXPECT_FALSE(ann.Lumo5) << "an even number of toggles ends where it began";
  EXPECT_EQ(ann.Passwd, "pin-4242");
  EXPECT_EQ(ann.Email1, "e" + std::to_string(kToggles - 1) + "@x.test");
  // Every toggle saw the value the one before it wrote: as many "true" as "false".
  int toTrue = 0, toFalse = 0;
  // The end state alone proves too little: two lost toggles would cancel out and still leave
  // false. The notes show the value each toggle wrote, and two that started from the same value
  // would log the same word.
  for (const auto& n : Notes()) {
    if (n.find("lumo5 to true") != std::string::npos) ++toTrue;
    if (n.find("lumo5 to false") != std::string::npos) ++toFalse;
  }
  EXPECT_EQ(toTrue, kThreads * kToggles / 2);
  EXPECT_EQ(toFalse, kThreads * kToggles / 2);
}

// A change that finds the row held waits for it and works on what was
// committed meanwhile, instead of writing back what it read before.
TEST_F(CustomersHttpTest, AChangeWaitsForTheRowAndBuildsOnWhatWasCommitted) {
  Context ctx;
  auto tx = database::Begin(ctx, srv_->db());
  ASSERT_TRUE(tx) << tx.error().msg;
  // Holds Ann's row inside an open transaction. The toggle finds the same row by its uniq and has
  // to queue for it.
  ASSERT_TRUE((*tx)->Query(ctx, "SELECT uniq FROM customers WHERE account = 'A100' FOR UPDATE"));

  HttpResponse toggled;
  // toggled is written by the thread and read after the join, so it needs no lock.
  std::thread t([&toggled] { toggled = As("system", "POST", "/customers/set-customer-lumo5?portal=demo&account=A100"); });
  // Wait until the toggle's locking read is queued behind our lock.
  EXPECT_TRUE(testing::WaitForStatements(srv_->db(), "% FROM customers WHERE uniq = ? FOR UPDATE"))
      << "the toggle should wait for the row";
  // Written only once the toggle is known to be waiting. Done earlier, it would not show that the
  // toggle works from the value it finds after the wait.
  ASSERT_TRUE((*tx)->Exec(ctx, "UPDATE customers SET lumo5 = 1, email1 = 'held@x.test' WHERE account = 'A100'"));
  // The commit releases the row and must come before the join: the other way round, the join would
  // wait for a request that is itself waiting for this lock.
  ASSERT_TRUE((*tx)->Commit());
  t.join();

  EXPECT_EQ(toggled.status, 200) << toggled.body;
  auto ann = Stored("demo", "A100");
  // The row started at 0 and was committed as 1. A toggle based on the old 0 would have written
  // true.
  EXPECT_FALSE(ann.Lumo5) << "toggled from the committed true";
  EXPECT_EQ(ann.Email1, "held@x.test") << "the committed address is kept";
  // The direct update leaves no note, so the single one comes from the toggle.
  EXPECT_EQ(Notes(), std::vector<std::string>{"A100|L1|M1|update|Customer updated lumo5 to false|system"});
}

// The PIN change and the read of a customer log at debug level without the
// PIN. Every PIN of these tests starts with "pin-", so the whole log so far is
// searched for that (the longer PINs are also registered secrets, checked
// after every test).
TEST_F(CustomersHttpTest, ThePinIsNeverLogged) {
  // This PIN has the searched text in its middle, so the check at the end finds it as well as the
  // PINs that begin with it.
  ASSERT_EQ(As("system", "POST", "/customers/set-customer-pin",
               R"({"portal":"demo","account":"A100","pin":"secret-pin-31337"})")
                .status,
            200);
  ASSERT_EQ(As("system", "GET", "/customers/get-customer?portal=demo&account=A100").status, 200);
  const std::string text = testing::TestLogText();
  // An empty or missing log would pass the search for PINs too. These two lines first prove that
  // both requests were logged and that debug output is included.
  EXPECT_NE(text.find("updating customer PIN"), std::string::npos) << "the log file is being written";
  EXPECT_NE(text.find("returned customer information"), std::string::npos) << "debug lines are in the file";
  // Every PIN of these tests starts so.
  EXPECT_EQ(text.find("pin-"), std::string::npos);
}

}  // namespace
}  // namespace vorla
