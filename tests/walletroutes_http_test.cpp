// The wallet, unit and arrears routes over HTTP: /wallet/ (apply-to-arrears
// with its permission, the positive wallets), the customer wallet views and
// unit movements, the unit-wallet reconciliation (permission, a meter of
// another account, the difference sent, concurrent reconciliations of one
// meter sending it once) and the arrears reports.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "arrears/reports.h"
#include "common/tasks.h"
#include "currency/currency.h"
#include "database/arrears.h"
#include "database/database.h"
#include "http/envelope.h"
#include "support/connected.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using testing::Column;
using testing::HttpResponse;
using Json = nlohmann::ordered_json;

// Runs requests against one service shared by the whole suite, compares most replies byte for
// byte, then checks what they left in the database and in the lines received by a fake connector.
// SetUp reloads kFixture before each test, but the connector keeps its lines, so a reconciliation
// test notes the number of credits first and judges those that follow. A reconciliation is
// answered before its work is done: tests wait for the tasks to go idle and then for the
// connector. In this namespace testing is the support code, and ::testing is GoogleTest.
const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("walletroutes"));

// Portal other (USD): customers B1 (contract K-B1) and B2; B1 has the MLPP
// meter P1 (its first meter), the STS meter S1 and a currency meter C1; B2
// has the MLPP meter P2.
constexpr const char* kFixture = R"SQL(
  DELETE FROM customers; DELETE FROM meters; DELETE FROM unitwallet; DELETE FROM unitwalltrans; DELETE FROM wallet;
  DELETE FROM walltrans; DELETE FROM gl; DELETE FROM specialarrears; DELETE FROM transactions; DELETE FROM mq;
  DELETE FROM meterreads; DELETE FROM arrearstype; DELETE FROM userperms; DELETE FROM life;
  INSERT INTO customers (portal, account, contract, name) VALUES ('other', 'B1', 'K-B1', 'Bob'),
    ('other', 'B2', 'K-B2', 'Bea'), ('demo', 'A1', 'K-A1', 'Ann');
  INSERT INTO meters (uniq, portal, serialnumber, id, account, locid, com, server, units, created, amiwallet) VALUES
    (1, 'other', 'P1', 'D-P1', 'B1', 'L1', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-01 00:00:00', 'units'),
    (2, 'other', 'S1', 'D-S1', 'B1', 'L1', 'STS', '', 'kWh', '2020-01-01 00:00:00', 'units'),
    (3, 'other', 'C1', 'D-C1', 'B1', 'L1', 'MultiSpeak', 'srv1', 'kWh', '2020-01-01 00:00:00', 'currency'),
    (4, 'other', 'P2', 'D-P2', 'B2', 'L2', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-01 00:00:00', 'units'),
    (5, 'demo', 'PD', 'D-PD', 'A1', 'LD', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-01 00:00:00', 'units');
  INSERT INTO unitwallet (portal, account, units, balance) VALUES ('other', 'B1', 'kWh', 12.3456),
    ('other', 'B2', 'kWh', 5);
  INSERT INTO unitwalltrans (portal, account, units, amount, created, type, login) VALUES
    ('other', 'B1', 'kWh', 10, '2024-01-01 00:00:00', 'BUY', 'olga'),
    ('other', 'B1', 'kWh', 2.3456, '2024-01-02 00:00:00', 'BUY', 'olga');
  INSERT INTO wallet (portal, wallet, balance) VALUES ('other', 'B1', 50), ('other', 'B2', 0), ('demo', 'A1', 7);
  INSERT INTO meterreads (portal, account, locid, serialnumber, deviceid, source, billingtimestamp, usagediff) VALUES
    ('other', 'B1', 'L1', 'P1', 'D-P1', 's', NOW() - INTERVAL 1 HOUR, 200),
    ('other', 'B1', 'L1', 'P1', 'D-P1', 's', NOW() - INTERVAL 2 HOUR, 100),
    ('other', 'B1', 'L1', 'P1', 'D-P1', 'SUSPECT', NOW() - INTERVAL 3 HOUR, 5000),
    ('other', 'B1', 'L1', 'P1', 'D-P1', 's', NOW() - INTERVAL 3 DAY, 7000);
  INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES
    ('other', 'WATER', 'Water', '4100', 1), ('%', 'RATES', 'Rates', '4200', 1);
  INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, payplan, amount,
                              startdate) VALUES
    ('other', 'B1', 1, '2024-01-01 00:00:00', 0, 'WATER', '100%', -30, '2024-01-01 00:00:00'),
    ('other', 'B1', 2, '2024-02-01 00:00:00', 0, 'RATES', '100%', -40, '2024-02-01 00:00:00'),
    ('other', 'B1', 1, '2024-03-01 00:00:00', 77, 'WATER', 'payment', 10, NULL),
    ('other', 'B1', 1, '2024-03-02 00:00:00', 78, 'REVERSAL', 'payment', -2.5, NULL),
    ('other', 'B2', 1, '2024-01-05 00:00:00', 0, 'WATER', '100%', -12.5, '2024-01-05 00:00:00');
)SQL";

// Holds the shared service and the helpers the tests are built from. Everything is static except
// SetUp, because starting the service once per suite is enough: the data is reset per test, the
// process state is not. A test that changes process state, such as stopping the tasks, has to
// restore it itself.
class WalletRoutesTest : public ::testing::Test {
 protected:
  // The com types listed are those of the meters in kFixture. srv_ is set only after ok() has
  // passed, so it stays null when the service did not start.
  static void SetUpTestSuite() {
    svc_ = std::make_unique<testing::ConnectedService>(testing::ConnectedService::Options{
        .name = "walletroutes", .comTypes = {"MultiSpeak_MLPP", "MultiSpeak", "STS"}, .configure = {}});
    ASSERT_TRUE(svc_->ok());
    srv_ = &svc_->server();
    srv_->AddDemoTenants();
  }
  // srv_ points into the object svc_ owns, so both are cleared together and no dangling pointer is
  // left behind.
  static void TearDownTestSuite() {
    svc_.reset();
    srv_ = nullptr;
  }
  // Emptying the tables first makes the expected numbers independent of test order. It also
  // removes the rows Grant added, so a permission lasts for one test. Tables kFixture does not
  // name keep their rows, and a test that writes to one must clean up.
  void SetUp() override { testing::RunSQL(srv_->dbName(), kFixture); }

  static HttpResponse As(const std::string& who, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    return srv_->DoAs(who, method, target, body);
  }
  static std::string One(const std::string& sql) { return testing::One(srv_->db(), sql); }
  // The row is tied to portal demo and login alice, so it gives her nothing on portal other. The
  // permission is pasted into the SQL as it is and must not contain a quote.
  static void Grant(const std::string& perm) {
    testing::RunSQL(srv_->dbName(),
                    "INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'alice', '" + perm + "');");
  }
  // The units of each ADDCREDIT line the connector has read, by meter.
  static std::vector<std::string> Credits() {
    std::vector<std::string> out;
    // The list covers the whole suite so far, in the order the connector read the lines. An entry
    // joins the first serial and the JSON text of the units, for example "P1=2.046", so a
    // differently rounded number fails as text.
    for (const auto& l : svc_->connector().Lines())
      if (l.Command() == "ADDCREDIT")
        out.push_back(l.Serials().front() + "=" + l.json["units"].dump());
    return out;
  }

  // Filled by position in the tables below: login, method, target, request body, then the expected
  // status and the exact reply text.
  struct Call {
    std::string who, method, target, body;
    int status;
    std::string reply;
  };
  // Sends the calls one after another, so later ones see the effects of earlier ones. The EXPECT
  // checks let the rest of the table run after a mismatch, and the trace names the call that
  // failed.
  static void ExpectReplies(const std::vector<Call>& calls) {
    for (const auto& c : calls) {
      SCOPED_TRACE(c.who + " " + c.method + " " + c.target);
      auto r = As(c.who, c.method, c.target, c.body);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.body, c.reply);
    }
  }

  // Waits until the connector has read at least n credits since the suite started, not since the
  // test did, which is why callers pass the earlier count plus the new ones. Being a lower bound,
  // it does not notice extra credits; callers compare the list afterwards.
  static bool WaitCredits(size_t n) {
    return svc_->connector().WaitFor([n](const fakes::FakeConnector::State& st) {
      size_t c = 0;
      // The comparison adds 1 for a credit line and 0 for any other command.
      for (const auto& l : st.lines) c += l.Command() == "ADDCREDIT";
      return c >= n;
    });
  }

  static inline std::unique_ptr<testing::ConnectedService> svc_;
  static inline testing::TestServer* srv_ = nullptr;
};

// The same text answers a missing portal, an unknown one and one the login has no access to, so a
// caller cannot tell from it whether the portal exists.
const std::string kBadPortal = R"({"error":201,"error_message":"invalid portal given"})";
// The status beside this body depends on the route: 401 from /wallet/apply-to-arrears, 400 from
// the customer routes.
const std::string kNotAllowed = R"({"error":300,"error_message":"not authorized to do this"})";

TEST_F(WalletRoutesTest, ApplyToArrearsNeedsBulkAdjAndPaysOldestFirst) {
  ExpectReplies({
      {"alice", "GET", "/wallet/apply-to-arrears?portal=demo", "", 401, kNotAllowed},
      {"system", "POST", "/wallet/apply-to-arrears?portal=other", "", 405,
       "Method POST is not allowed for this endpoint\n"},
      {"system", "GET", "/wallet/apply-to-arrears", "", 400, kBadPortal},
      {"system", "GET", "/wallet/other", "", 404, "unknown endpoint requested: \"/wallet/other\"\n"},
  });
  // The refused calls above must not have moved any money.
  EXPECT_EQ(One("SELECT COUNT(*) FROM transactions"), "0");
  // With the permission on demo, alice still gets the invalid portal reply for other: access to
  // the portal is checked apart from the permission.
  Grant("bulkadj");
  ExpectReplies({{"alice", "GET", "/wallet/apply-to-arrears?portal=other", "", 400, kBadPortal}});
  ExpectReplies({{"system", "GET", "/wallet/apply-to-arrears?portal=other", "", 200, R"({"error":0})"}});
  // B1: wallet 50, net debt 62.50 (arrear 1 owes 22.50, arrear 2 40.00).
  EXPECT_EQ(One("SELECT balance FROM wallet WHERE wallet = 'B1'"), "0.0000");
  // The inner SELECT is used as a single value, so the query fails if the run made more than one
  // transaction. Arrear 1 is older and is cleared with 22.50; the remaining 27.50 of the 50 goes
  // to arrear 2, which still owes 12.50.
  EXPECT_EQ(Column(srv_->db(), "SELECT CONCAT(arrearsid, ':', amount) FROM specialarrears WHERE `transaction` = "
                               "(SELECT uniq FROM transactions) ORDER BY uniq"),
            (std::vector<std::string>{"1:22.5000", "2:27.5000"}));
  // The ledger has to show the whole amount taken from the wallet, 22.50 + 27.50 = 50, as one
  // debit.
  EXPECT_EQ(One("SELECT CONCAT(coa, ':', debit) FROM gl WHERE coa = '2200'"), "2200:50.0000");
  EXPECT_EQ(One("SELECT login FROM transactions"), "system");
}

// B2 has a wallet row with balance 0 and must be left out, as must A1, whose 7 belongs to portal
// demo. Both routes give the same reply.
TEST_F(WalletRoutesTest, PositiveWallets) {
  ExpectReplies({
      {"system", "GET", "/wallet/get-all-wallet-balances?portal=other", "", 200,
       R"({"error":0,"data":{"wallets":[{"account":"B1","balance":"$50.00"}]}})"},
      {"system", "GET", "/customers/get-accounts-with-positive-wallets?portal=other", "", 200,
       R"({"error":0,"data":{"wallets":[{"account":"B1","balance":"$50.00"}]}})"},
      {"system", "GET", "/wallet/get-all-wallet-balances", "", 400, kBadPortal},
      {"alice", "GET", "/wallet/get-all-wallet-balances?portal=other", "", 400, kBadPortal},
      {"alice", "GET", "/customers/get-accounts-with-positive-wallets?portal=other", "", 400, kBadPortal},
  });
  // With nothing to list, data is an empty object without the wallets key, not an empty array.
  testing::RunSQL(srv_->dbName(), "UPDATE wallet SET balance = 0;");
  ExpectReplies({{"system", "GET", "/wallet/get-all-wallet-balances?portal=other", "", 200,
                  R"({"error":0,"data":{}})"}});
}

TEST_F(WalletRoutesTest, ConcurrentFirstReadsMakeOneWalletRow) {
  // B1 has no wallet rows yet: 60 reads at once of its currency meter C1 and
  // of its kWh meter P1, half through each route, make one row of each.
  testing::RunSQL(srv_->dbName(), "DELETE FROM wallet WHERE wallet = 'B1'; DELETE FROM unitwallet WHERE account = 'B1';");
  constexpr int kReads = 60;
  std::atomic<int> ok{0};
  {
    // Each jthread joins when the vector is destroyed at the end of this block, so the counts
    // below are taken after every read has finished.
    std::vector<std::jthread> readers;
    for (int i = 0; i < kReads; ++i) {
      readers.emplace_back([&, i] {
        const std::string meter = i % 2 ? "C1" : "P1";
        // i % 4 picks the route and i % 2 the meter: 0 reads P1 and 1 reads C1 through get-value,
        // while 2 and 3 use get-values, which takes no meter and covers all of B1's.
        const std::string target = i % 4 < 2 ? "/customers/wallet/get-value?portal=other&account=B1&serialnumber=" + meter
                                             : "/customers/wallet/get-values?portal=other&account=B1";
        if (As("system", "GET", target).status == 200) ++ok;
      });
    }
  }
  // A read that lost the race to create the row must still succeed, so one failed insert passed on
  // to the caller would show here.
  EXPECT_EQ(ok.load(), kReads);
  EXPECT_EQ(One("SELECT COUNT(*) FROM wallet WHERE portal = 'other' AND wallet = 'B1'"), "1");
  EXPECT_EQ(One("SELECT COUNT(*) FROM unitwallet WHERE portal = 'other' AND account = 'B1' AND units = 'kWh'"), "1");
  // Funded, the account is listed once.
  testing::RunSQL(srv_->dbName(), "UPDATE wallet SET balance = 3 WHERE wallet = 'B1';");
  for (const char* path : {"/wallet/get-all-wallet-balances?portal=other",
                           "/customers/get-accounts-with-positive-wallets?portal=other"}) {
    ExpectReplies({{"system", "GET", path, "", 200, R"({"error":0,"data":{"wallets":[{"account":"B1","balance":"$3.00"}]}})"}});
  }
}

TEST_F(WalletRoutesTest, UnitMovements) {
  // K-B1 is the contract number of B1; the route accepts it in place of the account. With limit 1
  // the movement of 2 January is returned and the one of 1 January is not.
  auto newest = As("system", "GET", "/customers/units?portal=other&account=K-B1&limit=1");
  EXPECT_EQ(newest.status, 200);
  EXPECT_NE(newest.body.find(R"("amount":2.3456)"), std::string::npos) << newest.body;
  // The comma after 10 keeps the search from matching a longer number such as 10.5.
  EXPECT_EQ(newest.body.find(R"("amount":10,)"), std::string::npos) << newest.body;
  auto twice = As("system", "GET", "/customers/units?portal=other&account=B1&limit=1&limit=1");
  EXPECT_NE(twice.body.find(R"("amount":10,)"), std::string::npos) << "a repeated limit is the default";
  // Limit 0 is valid and gives null data, while -1 is refused. A portal given twice counts as not
  // given, even when both values agree. The two alice calls differ: on demo she lacks the
  // permission, on other she has no access to the portal.
  ExpectReplies({
      {"system", "GET", "/customers/units?portal=other&account=B1&limit=0", "", 200, R"({"error":0,"data":null})"},
      {"system", "GET", "/customers/units?portal=other&account=B1&limit=-1", "", 400,
       R"({"error":201,"error_message":"invalid row limit given"})"},
      {"system", "GET", "/customers/units?portal=other&portal=other&account=B1", "", 400,
       R"({"error":201,"error_message":"no portal given"})"},
      {"system", "GET", "/customers/units?portal=other", "", 400,
       R"({"error":201,"error_message":"no account number given to fetch unit wallet details of"})"},
      {"system", "GET", "/customers/units?portal=other&account=NOPE", "", 400,
       R"({"error":300,"error_message":"Error while handling request, failed to get customer: invalid account or )"
       R"(contract number given \"NOPE\" for portal \"other\"","data":null})"},
      {"alice", "GET", "/customers/units?portal=demo&account=A1", "", 400, kNotAllowed},
      {"alice", "GET", "/customers/units?portal=other&account=B1", "", 400, kBadPortal},
  });
}

// A meter can be named by its id: D-P1 is answered under its serial number P1. The end date at
// noon on 1 January falls between the two movements, so the balance is 10 and not 12.3456. A date
// without a time is refused.
TEST_F(WalletRoutesTest, WalletValues) {
  ExpectReplies({
      {"system", "GET", "/customers/wallet/get-value?portal=other&account=K-B1&serialnumber=D-P1", "", 200,
       R"({"error":0,"data":{"account":"B1","meter":{"P1":{"unit_balance":12.3456,"units":"kWh"}}}})"},
      {"system", "GET",
       "/customers/wallet/get-value?portal=other&account=B1&serialnumber=P1&end_date=2024-01-01T12:00:00Z", "", 200,
       R"({"error":0,"data":{"account":"B1","meter":{"P1":{"unit_balance":10,"units":"kWh"}}}})"},
      {"system", "GET", "/customers/wallet/get-value?portal=other&account=B1&serialnumber=P1&end_date=2024-01-01",
       "", 400, R"({"error":201,"error_message":"invalid 'end_date' of 2024-01-01 given"})"},
      {"system", "GET", "/customers/wallet/get-value?portal=other&account=B1", "", 400,
       R"({"error":201,"error_message":"no meter serial number given"})"},
      {"system", "GET", "/customers/wallet/get-value?portal=other&serialnumber=P1", "", 400,
       R"({"error":201,"error_message":"no customer account given"})"},
      // Another account's meter is no meter of the customer.
      {"system", "GET", "/customers/wallet/get-value?portal=other&account=B1&serialnumber=P2", "", 400,
       R"({"error":300,"error_message":"failed to fetch customer's current wallet balance, failed looking up )"
       R"(meter information: no meter found with serial number: P2 or ID: P2","data":{}})"},
  });
}

TEST_F(WalletRoutesTest, BulkWalletValuesAreLimitedTo200Accounts) {
  std::string accounts = "B1";
  // Starts at 1 because the string already holds one B1, which makes exactly 200 names, the most
  // that is accepted.
  for (int i = 1; i < 200; ++i) accounts += "|B1";
  auto ok = As("system", "GET", "/customers/wallet/get-values?portal=other&account=" + accounts);
  EXPECT_EQ(ok.status, 200);
  // The repeated account gives one entry. The currency balance is in cents, 5000 for the wallet's
  // 50.00. P1 and S1 show the same 12.3456 because both draw on B1's single kWh wallet.
  EXPECT_EQ(ok.body,
            R"({"error":0,"data":[{"account":"B1","meter":{"C1":{"currency_balance":{"amount":5000,"currency":"USD"}},)"
            R"("P1":{"unit_balance":12.3456,"units":"kWh"},"S1":{"unit_balance":12.3456,"units":"kWh"}}}]})");
  // One more name makes 201 and is refused although all of them are B1, so the limit counts the
  // names as given and not the distinct accounts. A single unknown account fails the whole
  // request.
  ExpectReplies({
      {"system", "GET", "/customers/wallet/get-values?portal=other&account=" + accounts + "|B1", "", 400,
       R"({"error":201,"error_message":"too many accounts given, this endpoint is limited to 200 accounts per )"
       R"(request"})"},
      {"system", "GET", "/customers/wallet/get-values?portal=other&account=B1|NOPE", "", 400,
       R"({"error":300,"error_message":"failed to fetch wallet balances for requested customers, failed looking )"
       R"(up account NOPE on portal other","data":null})"},
  });
}

TEST_F(WalletRoutesTest, ReconcileSendsTheDifferenceOfTheCustomersOwnMeters) {
  // Earlier tests may have sent credits through the same connector; what this test sends starts at
  // this index.
  const size_t before = Credits().size();
  ExpectReplies({
      {"alice", "POST", "/customers/reconcile-unit-wallet", R"([{"serial_number":"PD","balance":1}])", 400,
       kNotAllowed},
      {"system", "POST", "/customers/reconcile-unit-wallet", R"({"serial_number":"P1"})", 400,
       R"({"error":201,"error_message":"failed to read JSON body"})"},
      {"system", "POST", "/customers/reconcile-unit-wallet", R"([{"serial_number":"P1"},{"serial_number":"P1"}])", 400,
       R"({"error":201,"error_message":"meter P1 is listed more than once"})"},
      {"system", "POST", "/customers/reconcile-unit-wallet", "null", 200, R"({"error":0})"},
  });
  // P1: wallet 12.3456 less 0.3 kWh unbilled = 12.046 against 10 reported.
  // S1 is no MLPP meter; P2 is not B1's; 5.0004 against 5 rounds to 0.
  ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet",
                  R"([{"serial_number":"P1","balance":10},{"serial_number":"S1","balance":1},)"
                  R"({"portal":"other","account":"B1","serial_number":"P2","balance":1},)"
                  R"({"serial_number":"NOPE","balance":1}])",
                  200, R"({"error":0})"}});
  // The 200 says only that the request was taken. Waiting here lets the first task finish before
  // the next one starts.
  ASSERT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
  ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet",
                  R"([{"portal":"other","account":"B2","serial_number":"P2","balance":5.0004}])", 200, R"({"error":0})"}});
  ASSERT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
  ASSERT_TRUE(WaitCredits(before + 1));
  auto credits = Credits();
  // Of P1's reads, 200 and 100 from the last hours make the 0.3 kWh; the SUSPECT read of 5000 and
  // the 7000 from three days ago are not counted. 12.3456 - 0.3 - 10 = 2.0456, sent rounded to
  // three decimals. A list of exactly one entry also proves that the other meters got nothing.
  EXPECT_EQ(std::vector<std::string>(credits.begin() + before, credits.end()), std::vector<std::string>{"P1=2.046"});
}

// While one reconciliation of a meter is in flight (held at its queue row),
// every other one of that meter is refused; the difference goes out once.
TEST_F(WalletRoutesTest, ConcurrentReconciliationsOfOneMeterSendTheDifferenceOnce) {
  const size_t before = Credits().size();
  // A table lock belongs to one database session, so LOCK and UNLOCK have to go through the same
  // connection, which this transaction object keeps hold of.
  auto hold = database::Begin(srv_->ctx(), srv_->db());
  ASSERT_TRUE(hold) << hold.error().msg;
  // While the lock is held no other session can insert into mq, so a reconciliation stops at its
  // queue row and stays running for as long as the test needs.
  ASSERT_TRUE((*hold)->Query(srv_->ctx(), "LOCK TABLES mq WRITE"));
  const std::string body = R"([{"serial_number":"P1","balance":10}])";
  ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet", body, 200, R"({"error":0})"}});
  std::atomic<int> refused{0};
  {
    // These start after the first request has had its 200 and while its task cannot finish, so
    // each of the eight must be refused whatever their order.
    std::vector<std::jthread> others;
    for (int i = 0; i < 8; ++i)
      others.emplace_back([&] {
        auto r = As("system", "POST", "/customers/reconcile-unit-wallet", body);
        if (r.status == 409 &&
            r.body == R"({"error":300,"error_message":"a reconciliation of meter P1 is already running"})")
          ++refused;
      });
  }
  // Checked before the lock is released; afterwards the task could end and a late request would
  // rightly be accepted.
  EXPECT_EQ(refused.load(), 8);
  ASSERT_TRUE((*hold)->Query(srv_->ctx(), "UNLOCK TABLES"));
    (*hold)->Rollback();
  ASSERT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
  ASSERT_TRUE(WaitCredits(before + 1));
  auto credits = Credits();
  // Exactly one new credit: the refused requests must not have been queued to run later.
  EXPECT_EQ(std::vector<std::string>(credits.begin() + before, credits.end()), std::vector<std::string>{"P1=2.046"});
  // Once it has ended the meter can be reconciled again.
  ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet", body, 200, R"({"error":0})"}});
  ASSERT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
}

// At most kMaxReconcileTasks reconciliations run at once; the service's stop
// ends a running one before its next entry.
TEST_F(WalletRoutesTest, ReconciliationTasksAreBoundedAndEndAtTheStop) {
  // Four more meters of B1 in the same kWh unit, so they share its wallet of 12.3456. They have no
  // reads, so nothing is taken off as unbilled.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO meters (portal, serialnumber, id, account, locid, com, server, units, created, amiwallet) VALUES
      ('other', 'P3', 'D-P3', 'B1', 'L1', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-02 00:00:00', 'units'),
      ('other', 'P4', 'D-P4', 'B1', 'L1', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-02 00:00:00', 'units'),
      ('other', 'P5', 'D-P5', 'B1', 'L1', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-02 00:00:00', 'units'),
      ('other', 'P6', 'D-P6', 'B1', 'L1', 'MultiSpeak_MLPP', 'srv1', 'kWh', '2020-01-02 00:00:00', 'units');
  )SQL");
  const size_t before = Credits().size();
  auto entry = [](const std::string& serial) {
    return R"([{"portal":"other","account":"B1","serial_number":")" + serial + R"(","balance":10}])";
  };
  {
    auto hold = database::Begin(srv_->ctx(), srv_->db());
    ASSERT_TRUE(hold) << hold.error().msg;
    ASSERT_TRUE((*hold)->Query(srv_->ctx(), "LOCK TABLES mq WRITE"));
    // Each request names a different meter, so none is refused as already running. With the lock
    // held these four tasks cannot end, and together they fill the limit.
    for (const char* serial : {"P1", "P3", "P4", "P5"})
      ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet", entry(serial), 200, R"({"error":0})"}});
    // P6 is free itself, so the 503 comes from the number of running tasks and not from the meter.
    ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet", entry("P6"), 503,
                    R"({"error":300,"error_message":"too many reconciliations running, try again later"})"}});
    ASSERT_TRUE((*hold)->Query(srv_->ctx(), "UNLOCK TABLES"));
    (*hold)->Rollback();
  }
  // The four tasks end in no fixed order, so the number of credits is compared and not their
  // sequence. P6 must not be among them: the 503 was final.
  ASSERT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
  ASSERT_TRUE(WaitCredits(before + 4));
  EXPECT_EQ(Credits().size(), before + 4);

  // A stop asked while the first entry is held: the second is never sent.
  auto hold = database::Begin(srv_->ctx(), srv_->db());
  ASSERT_TRUE(hold) << hold.error().msg;
  ASSERT_TRUE((*hold)->Query(srv_->ctx(), "LOCK TABLES mq WRITE"));
  ExpectReplies({{"system", "POST", "/customers/reconcile-unit-wallet",
                  R"([{"serial_number":"P3","balance":10},{"serial_number":"P4","balance":10}])", 200,
                  R"({"error":0})"}});
  // The task waits at its first entry's queue row.
  EXPECT_TRUE(testing::WaitForStatements(srv_->db(), "INSERT INTO mq%"))
      << "the task never reached its first entry's queue row";
  // The stop is asked from a thread of its own because this one still has to release the lock that
  // the running task is waiting for.
  std::jthread stopper([] { tasks::StopAll(); });
  // The stop has been asked once no task can be started any more.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (tasks::Go([](std::stop_token) {}) && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
  EXPECT_FALSE(tasks::Go([](std::stop_token) {})) << "the stop was never asked";
  ASSERT_TRUE((*hold)->Query(srv_->ctx(), "UNLOCK TABLES"));
    (*hold)->Rollback();
  // Joined before Resume, so the stop is over before tasks are allowed again.
  stopper.join();
  // The stop applies to the whole process; without this, later tests could not start tasks.
  tasks::Resume();
  ASSERT_TRUE(WaitCredits(before + 5));
  auto credits = Credits();
  // Skips the four credits of the first half. The entry in flight is still completed, 12.3456 - 10
  // = 2.3456 sent as 2.346, and P4 is missing because the stop came before its turn.
  EXPECT_EQ(std::vector<std::string>(credits.begin() + before + 4, credits.end()), std::vector<std::string>{"P3=2.346"});
}

// A repeated portal is refused by list-types, but all-owed-arrears takes the first value.
// details=yes does not count as true, so no payments are listed. By type, B1 shows 10.00 paid,
// because the reversal row has type REVERSAL and is not among the WATER rows; for the customer it
// is counted, giving 10.00 - 2.50 = 7.50.
TEST_F(WalletRoutesTest, ArrearsReports) {
  ExpectReplies({
      {"system", "GET", "/arrears/list-types?portal=other&portal=other", "", 400,
       R"({"error":201,"error_message":"no portal given"})"},
      {"system", "GET", "/arrears/list-types?portal=nope", "", 400, kBadPortal},
      {"system", "POST", "/arrears/list-types?portal=other", "", 405, "Method POST is not allowed for this endpoint\n"},
      {"system", "GET", "/arrears/other", "", 404, "unknown endpoint requested: \"/arrears/other\"\n"},
      {"alice", "GET", "/customers/arrears/all-owed-arrears?portal=other", "", 400, kBadPortal},
      {"system", "GET", "/customers/arrears/all-owed-arrears", "", 400, kBadPortal},
      {"system", "GET", "/customers/arrears/all-owed-arrears?portal=other&portal=demo", "", 200,
       R"({"error":0,"data":{"customers_summery":[{"account":"B1","arrears_amount":"-$62.50",)"
       R"("start_date":"0001-01-01T00:00:00Z"},{"account":"B2","arrears_amount":"-$12.50",)"
       R"("start_date":"0001-01-01T00:00:00Z"}]}})"},
      {"system", "GET", "/customers/arrears/get-arrears/by-type?portal=other", "", 400,
       R"({"error":201,"error_message":"arrears_coa is a required parameter and can not be blank"})"},
      {"system", "GET", "/customers/arrears/get-arrears/by-type?portal=other&arrears_coa=9999", "", 400,
       R"({"error":300,"error_message":"Failed to fetch list of arrears for given COA, failed to find arrears type )"
       R"(by COA: no arrears type configured with COA of 9999","data":{}})"},
      {"system", "GET", "/customers/arrears/get-arrears/for-customer?portal=other", "", 400,
       R"({"error":201,"error_message":"account is a required parameter and can not be blank"})"},
      {"system", "GET", "/customers/arrears/get-arrears/by-type?portal=other&arrears_coa=4100&details=yes", "", 200,
       R"({"error":0,"data":{"customers":{"B1":[{"account":"B1","arrears_id":1,"issued_date":"2024-01-01T00:00:00Z",)"
       R"("start_date":"2024-01-01T00:00:00Z","arrears_type":"WATER","pay_plan":"100%","arrears_amount":"-$30.00",)"
       R"("paid_amount":"$10.00","outstanding_amount":"-$20.00"}],"B2":[{"account":"B2","arrears_id":1,)"
       R"("issued_date":"2024-01-05T00:00:00Z","start_date":"2024-01-05T00:00:00Z","arrears_type":"WATER",)"
       R"("pay_plan":"100%","arrears_amount":"-$12.50","paid_amount":"$0.00","outstanding_amount":"-$12.50"}]}}})"},
      // The reversed payment counts against the paid sum and is listed.
      {"system", "GET", "/customers/arrears/get-arrears/for-customer?portal=other&account=K-B1&details=true", "", 200,
       R"({"error":0,"data":{"customers":{"B1":[{"account":"B1","arrears_id":1,"issued_date":"2024-01-01T00:00:00Z",)"
       R"("start_date":"2024-01-01T00:00:00Z","arrears_type":"WATER","pay_plan":"100%","arrears_amount":"-$30.00",)"
       R"("paid_amount":"$7.50","outstanding_amount":"-$22.50","payments":[{"created":"2024-03-01T00:00:00Z",)"
       R"("trans":77,"type":"payment","amount":"$10.00"},{"created":"2024-03-02T00:00:00Z","trans":78,)"
       R"("type":"payment","amount":"-$2.50"}]},{"account":"B1","arrears_id":2,"issued_date":"2024-02-01T00:00:00Z",)"
       R"("start_date":"2024-02-01T00:00:00Z","arrears_type":"RATES","pay_plan":"100%","arrears_amount":"-$40.00",)"
       R"("paid_amount":"$0.00","outstanding_amount":"-$40.00"}]}}})"},
      {"system", "GET", "/customers/arrears/get-arrears/for-customer?portal=other&account=NOPE", "", 400,
       R"({"error":300,"error_message":"Failed to fetch list of arrears for given customer account, failed to lookup )"
       R"(customer: invalid account or contract number given \"NOPE\" for portal \"other\"","data":{}})"},
  });
  // RATES is stored under portal '%', so it is listed for demo, which has no types of its own.
  auto types = As("system", "GET", "/arrears/list-types?portal=demo");
  EXPECT_EQ(types.status, 200);
  EXPECT_NE(types.body.find(R"("arrears_type":"RATES")"), std::string::npos) << types.body;
  testing::RunSQL(srv_->dbName(), "DELETE FROM arrearstype;");
  ExpectReplies({{"system", "GET", "/arrears/list-types?portal=demo", "", 200, R"({"error":0,"data":null})"}});
}

// The listings that grow with a table, over a portal of thousands of rows:
// each reply is sent in parts, holds every row in the order of the reply
// built whole, and what the log keeps of it is a count and its first bytes.
TEST_F(WalletRoutesTest, ListingsOverAWholePortalAreWrittenAsTheirRowsAreRead) {
  constexpr int kAccounts = 1500, kWallets = 3000;
  // A fixed width makes text order equal to number order, which the expected listings rely on.
  auto pad = [](int i, int width) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%0*d", width, i);
    return std::string(buf);
  };
  // The sign is written separately because -50 cents divided by 100 is 0 and would lose it. -1050
  // becomes "-10.50".
  auto dec = [](int64_t cents) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%s%lld.%02lld", cents < 0 ? "-" : "", static_cast<long long>(std::llabs(cents) / 100),
                  static_cast<long long>(std::llabs(cents) % 100));
    return std::string(buf);
  };
  auto usd = [](int64_t cents) { return currency::Money(cents, "USD").Display(); };
  // Accounts in two letter cases (byte order puts every "B-" before every
  // "b-"; the database's own order would interleave them) and one whose name
  // needs escaping; rows of several accounts interleaved by start date.
  std::vector<std::string> accounts;
  for (int i = 0; i < kAccounts; ++i) accounts.push_back((i % 3 == 0 ? "b-" : "B-") + pad(i, 4));
  accounts.push_back("B-<&>\"x");
  std::string sql = "INSERT INTO portals (portal, portalname, mnytext) VALUES ('big', 'Big', 'USD');"
                    "INSERT INTO arrearstype (portal, arrearstype, description, coa, selectable) VALUES "
                    "('big', 'WATER', 'Water', '5100', 1);"
                    "INSERT INTO specialarrears (portal, account, arrearsid, created, `transaction`, arrearstype, "
                    "payplan, amount, startdate) VALUES ";
  // Filled by row() as the SQL is built, so the expected sums come from the same amounts that are
  // inserted.
  std::map<std::string, int64_t> owed;  // cents by account, every type
  int rows = 0;
  auto row = [&](const std::string& account, int id, const std::string& created, int trans, const char* type,
                 const char* plan, int64_t cents, const std::string& start) {
    sql += std::string(rows++ ? "," : "") + "('big', '" + account + "', " + std::to_string(id) + ", '" + created +
           "', " + std::to_string(trans) + ", '" + type + "', '" + plan + "', " + dec(cents) + ", " +
           (start.empty() ? "NULL" : "'" + start + "'") + ")";
    owed[account] += cents;
  };
  for (size_t k = 0; k < accounts.size(); ++k) {
    const int i = static_cast<int>(k);
    const std::string& a = accounts[k];
    // d runs from 2 to 301, so d - 1 and d + 1 stay within 1 to 302, and the date helper turns
    // them into months 1 to 11 with days 1 to 28: every date is valid and lies before the payments
    // of 1 December.
    const int d = i * 7 % 300 + 2;
    auto date = [](int dd) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "2024-%02d-%02d 00:00:00", dd / 28 + 1, dd % 28 + 1);
      return std::string(buf);
    };
    row(a, 1, date(d), 0, "WATER", "100%", -(1000 + i % 7 * 100), date(d));
    // An odd account's second arrears starts first: its id comes first.
    row(a, 2, date(i % 2 ? d - 1 : d + 1), 0, "WATER", "100%", -500, date(i % 2 ? d - 1 : d + 1));
    // Every 44th account (i divisible by both 4 and 11) pays 200.00, more than it can owe, and
    // ends in credit. The other payments of 2.50 leave a debt.
    if (i % 4 == 0) row(a, 1, "2024-12-01 00:00:00", 100 + i, "WATER", "payment", i % 11 ? 250 : 20000, "");
    // These count in the sums of the summary but must not appear in the report by type, which asks
    // for WATER.
    if (i % 5 == 0) row(a, 3, date(d), 0, "RATES", "100%", -100, date(d));
  }
  std::string wallets = "INSERT INTO wallet (portal, wallet, balance) VALUES ";
  Json wantWallets = Json::array();
  for (int i = 0; i < kWallets; ++i) {
    // Zero and negative balances are mixed in, so the listing has to skip rows all along the way.
    // Wallet 1 gets 1.25; wallet 7 gets -3.00 and is not expected.
    const int64_t cents = i % 5 == 0 ? 0 : i % 7 == 0 ? -300 : int64_t{i} * 100 + 25;
    wallets += std::string(i ? "," : "") + "('big', 'W" + pad(i, 5) + "', " + dec(cents) + ")";
    if (cents > 0) wantWallets.push_back({{"account", "W" + pad(i, 5)}, {"balance", usd(cents)}});
  }
  testing::RunSQL(srv_->dbName(), sql + ";" + wallets + ";");

  // Taken after the rows are inserted, so the account names in those statements cannot be mistaken
  // for logged replies.
  const size_t logFrom = testing::TestLogText().size();
  auto get = [&](const std::string& target) {
    auto r = As("system", "GET", target);
    EXPECT_EQ(r.status, 200) << r.error;
    // Chunked transfer shows that the reply went out without its total length being known
    // beforehand.
    EXPECT_EQ(r.Header("Transfer-Encoding"), "chunked") << target;
    return r.body;
  };
  // Builds the expected reply in one piece with the ordinary encoder, so the streamed one must
  // match it in key order and escaping too.
  auto encode = [](Json data) { return http::EncodeResponse({http::kOK, "", std::move(data)}); };

  const std::string wantW = encode(Json{{"wallets", wantWallets}});
  EXPECT_EQ(get("/wallet/get-all-wallet-balances?portal=big"), wantW);
  EXPECT_EQ(get("/customers/get-accounts-with-positive-wallets?portal=big"), wantW);

  // The owing accounts in the database's order of them (case-insensitive:
  // by number here, the escaped name last).
  Json summary = Json::array();
  for (size_t k = 0; k < accounts.size(); ++k) {
    // The overpaid accounts are left out: 35 of the 1501, which leaves 1466.
    if (owed[accounts[k]] >= 0) continue;
    summary.push_back(
        {{"account", accounts[k]}, {"arrears_amount", usd(owed[accounts[k]])}, {"start_date", "0001-01-01T00:00:00Z"}});
  }
  // These two guard the test data itself: the list must be long enough to need several parts and
  // must have something filtered out.
  ASSERT_GT(summary.size(), 1000u);
  ASSERT_LT(summary.size(), accounts.size());
  EXPECT_EQ(get("/customers/arrears/all-owed-arrears?portal=big"), encode(Json{{"customers_summery", summary}}));

  // By type, with and without payments: the reply the report built whole
  // from the rows in their own order, accounts in byte order.
  std::map<bool, std::string> byType;
  for (bool details : {true, false}) {
    byType[details] = get(std::string("/customers/arrears/get-arrears/by-type?portal=big&arrears_coa=5100&details=") +
                          (details ? "true" : "false"));
  }
  // The log keeps counts and the replies' first bytes: no last entry.
  const std::string log = testing::TestLogText().substr(logFrom);
  // The last wallet, the last account in byte order and the last plain account in the database's
  // order: any of them in the log would mean that the end of a reply was kept.
  for (const char* last : {"W02999", "b-1497", "B-1499"}) EXPECT_EQ(log.find(last), std::string::npos) << last;
  EXPECT_NE(log.find("response_bytes"), std::string::npos);

  auto& db = srv_->db();
  // The report takes the ledger code 5100, while this call takes the type behind it, WATER; both
  // select the same rows.
  auto all = database::ListOfArrearsByType(Context{}, db, "big", "WATER");
  ASSERT_TRUE(all) << all.error().msg;
  for (bool details : {true, false}) {
    SCOPED_TRACE(details);
    const std::string& got = byType[details];
    EXPECT_EQ(got, encode(arrears::ToJSON(arrears::GroupArrears(Context{}, *all, details), db.Zone())));
    // Parsing without exceptions gives a discarded value on bad JSON, which the next check
    // reports. The ordered type keeps the keys as they were sent; a sorting one would make the
    // order check below pass for any reply.
    auto parsed = Json::parse(got, nullptr, false);
    ASSERT_TRUE(parsed.is_object());
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed["data"]["customers"].items()) keys.push_back(k);
    // Overpaid accounts are included here, unlike in the summary.
    EXPECT_EQ(keys.size(), accounts.size());
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
    // Upper case sorts before lower case in byte order, and 0 is divisible by 3, so account 0 is
    // b-0000 and the first key is B-0001.
    EXPECT_EQ(keys.front(), "B-0001");
    // B-0001 (odd, no payment): its second arrears started first.
    EXPECT_EQ(parsed["data"]["customers"]["B-0001"][0]["arrears_id"], 2);
    // Account 0 has a payment, so its first entry carries the payments key exactly when details
    // were asked for.
    EXPECT_EQ(parsed["data"]["customers"]["b-0000"][0].contains("payments"), details);
  }
  // portals is not among the tables kFixture empties, so the portal added here would otherwise
  // remain for the following tests.
  testing::RunSQL(srv_->dbName(), "DELETE FROM wallet WHERE portal = 'big'; DELETE FROM specialarrears WHERE portal = "
                                  "'big'; DELETE FROM arrearstype WHERE portal = 'big'; DELETE FROM portals WHERE "
                                  "portal = 'big';");
}

}  // namespace
}  // namespace vorla
