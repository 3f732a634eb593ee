// Usage estimates over HTTP against a real MariaDB: the unit average from the
// unit-wallet journal and the currency average from recent transactions,
// each against the balance of its wallet, and the failures on the way.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "database/database.h"
#include "database/systemusers.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testserver.h"
#include "support/users.h"

namespace vorla {
namespace {

using testing::TestServer;

// One server and one database serve the whole suite, so rows written by one test are seen by the
// next. Requests here can create wallets, and the expectations are chosen to hold whichever test
// runs first.
class UsageTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The server comes first because the inserts below go into its database.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("usage"));
    // The value of amiwallet decides which average a meter gets: 'units' reads unitwalltrans,
    // 'currency' reads transactions, and empty reads neither. Times are relative to NOW(), so rows
    // stay inside or outside the window whenever the suite runs. The rows that must not count are
    // large enough to shift the result: the 80 kWh from 20 days ago would turn 36 / 9 = 4 into 116
    // / 9 = 12.9, and the MGMT row with 0 services would pull 33.333 down to about 25. U1, U0 and
    // C0 are left without a wallet on purpose.
    testing::RunSQL(srv_->dbName(), R"SQL(
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD');
      INSERT INTO customers (portal, account) VALUES ('demo', 'U3'), ('demo', 'U1'), ('demo', 'U0'), ('demo', 'UN'),
        ('demo', 'C3'), ('demo', 'C0'), ('demo', 'CN'), ('demo', 'E0'), ('other', 'O1');
      INSERT INTO meters (portal, account, serialnumber, com, amiwallet, units) VALUES
        ('demo', 'U3', 'M-U3', 'MultiSpeak', 'units', 'kWh'),
        ('demo', 'U1', 'M-U1', 'MultiSpeak', 'units', 'kWh'),
        ('demo', 'U0', 'M-U0', 'MultiSpeak', 'units', 'kWh'),
        ('demo', 'UN', 'M-UN', 'MultiSpeak', 'units', 'kWh'),
        ('demo', 'C3', 'M-C3', 'MultiSpeak', 'currency', 'kWh'),
        ('demo', 'C0', 'M-C0', 'MultiSpeak', 'currency', 'kWh'),
        ('demo', 'CN', 'M-CN', 'MultiSpeak', 'currency', 'kWh'),
        ('demo', 'E0', 'M-E0', 'MultiSpeak', '', 'kWh'),
        ('demo', 'NOPE', 'M-NOCUST', 'MultiSpeak', '', 'kWh'),
        ('demo', 'unassigned', 'M-UNASSIGNED', 'STS', 'units', 'kWh'),
        ('other', 'O1', 'M-O1', 'MultiSpeak', 'units', 'kWh');

      -- 12 kWh used on each of three days; around them rows that must not count:
      -- another type, another unit, another account, older than the window.
      INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES
        ('demo', 'U3', 'USE', -5, 'kWh', NOW() - INTERVAL 1 DAY),
        ('demo', 'U3', 'USE', -7, 'kWh', NOW() - INTERVAL 1 DAY),
        ('demo', 'U3', 'USE', -12, 'kWh', NOW() - INTERVAL 2 DAY),
        ('demo', 'U3', 'USE', -12, 'kWh', NOW() - INTERVAL 4 DAY),
        ('demo', 'U3', 'ADJ', 500, 'kWh', NOW() - INTERVAL 1 DAY),
        ('demo', 'U3', 'USE', -90, 'Wh', NOW() - INTERVAL 1 DAY),
        ('demo', 'U3', 'USE', -80, 'kWh', NOW() - INTERVAL 20 DAY),
        ('demo', 'UX', 'USE', -70, 'kWh', NOW() - INTERVAL 1 DAY),
        ('demo', 'U1', 'USE', -9.5, 'kWh', NOW() - INTERVAL 3 DAY),
        ('demo', 'UN', 'USE', -9, 'kWh', NOW() - INTERVAL 2 DAY),
        ('other', 'O1', 'USE', -9, 'kWh', NOW() - INTERVAL 2 DAY);
      INSERT INTO unitwallet (portal, account, units, balance) VALUES
        ('demo', 'U3', 'kWh', 10), ('demo', 'UN', 'kWh', -5), ('other', 'O1', 'kWh', 20);

      -- Services averaging 33.333; rows without services, older ones and
      -- another portal's do not count.
      INSERT INTO transactions (portal, account, serialnumber, created, type, services) VALUES
        ('demo', 'C3', 'M-C3', NOW() - INTERVAL 1 DAY, 'cash', 33.333),
        ('demo', 'C3', 'M-C3', NOW() - INTERVAL 2 DAY, 'cash', 33.333),
        ('demo', 'C3', 'M-C3', NOW() - INTERVAL 3 DAY, 'cash', 33.333),
        ('demo', 'C3', 'M-C3', NOW() - INTERVAL 3 DAY, 'MGMT', 0),
        ('demo', 'C3', 'M-C3', NOW() - INTERVAL 30 DAY, 'cash', 1000),
        ('other', 'C3', 'M-C3', NOW() - INTERVAL 1 DAY, 'cash', 1000),
        ('demo', 'CN', 'M-CN', NOW() - INTERVAL 1 DAY, 'cash', 20);
      INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', 'C3', 100.00), ('demo', 'CN', -45.50);
    )SQL");
    // Alice is the counterpart to the system user: she must reach the meters of 'demo' but not
    // those of 'other'.
    testing::RunSQL(srv_->dbName(), testing::UsersSQL({{.login = "alice", .level = 2, .name = "Alice"}}));
  }
  // Ending the server here keeps it from living on until static destruction at program exit.
  static void TearDownTestSuite() { srv_.reset(); }

  static int64_t Count(const std::string& sql) { return testing::Count(srv_->db(), sql); }

  // Null before SetUpTestSuite and after TearDownTestSuite, so it may be used only from within the
  // tests and those two functions.
  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(UsageTest, Estimates) {
  const std::string zero = R"({"avg_usage":0,"disco_days":0})";
  // A failed lookup still answers with zeroed data beside the error. The message is pasted into
  // the JSON as it stands, so quotes inside it must be passed already escaped, which is why some
  // cases use raw strings. The 400 answers carry no data and are therefore written out in full.
  auto failed = [&](const std::string& msg) { return R"({"error":300,"error_message":")" + msg + R"(","data":)" + zero + "}"; };
  struct Case {
    std::string who, query;
    int status;
    std::string body;
  };
  // The unit average divides by 9 however many days had use: U3 spreads its use over three days,
  // U1 and UN have it on one. The days left are the balance over the average, with the fraction
  // dropped toward zero: 10 / 4 = 2.5 gives 2, and -45.50 / 20 = -2.275 gives -2, where rounding
  // down would give -3. With no use at all the average is 0 and the days are 0 too, not a division
  // by zero. When serialnumber is given twice, the first one counts.
  const std::vector<Case> cases = {
      // 36 kWh over 9 days, a balance of 10 kWh.
      {"system", "serialnumber=M-U3", 200, R"({"error":0,"data":{"avg_usage":4,"disco_days":2}})"},
      // 9.5 / 9 = 1.0556, one decimal; a wallet made on the spot holds 0.
      {"system", "serialnumber=M-U1", 200, R"({"error":0,"data":{"avg_usage":1.1,"disco_days":0}})"},
      {"system", "serialnumber=M-U0", 200, R"({"error":0,"data":{"avg_usage":0,"disco_days":0}})"},
      // A negative balance lasts negative days.
      {"system", "serialnumber=M-UN", 200, R"({"error":0,"data":{"avg_usage":1,"disco_days":-5}})"},
      // 33.333 a transaction against 100.00: 100 / 33.33.
      {"system", "serialnumber=M-C3", 200, R"({"error":0,"data":{"avg_usage":33.3,"disco_days":3}})"},
      {"system", "serialnumber=M-C0", 200, R"({"error":0,"data":{"avg_usage":0,"disco_days":0}})"},
      {"system", "serialnumber=M-CN", 200, R"({"error":0,"data":{"avg_usage":20,"disco_days":-2}})"},
      // No wallet named: zeros once the customer is found.
      {"system", "serialnumber=M-E0", 200, R"({"error":0,"data":{"avg_usage":0,"disco_days":0}})"},
      {"system", "serialnumber=M-NOCUST", 500,
       failed(R"(failed to get customer: invalid account or contract number given \"NOPE\" for portal \"demo\")")},
      {"system", "serialnumber=M-UNASSIGNED", 500,
       failed(R"(failed to get customer: invalid account or contract number given \"unassigned\" for portal \"demo\")")},
      {"system", "serialnumber=M-GONE", 500, failed("failed to get meter: no meter found with serial number: M-GONE or ID: ")},
      {"system", "serialnumber=M-U3&serialnumber=M-U1", 200, R"({"error":0,"data":{"avg_usage":4,"disco_days":2}})"},
      {"system", "serialnumber=", 400, R"({"error":200,"error_message":"no meter given"})"},
      {"system", "", 400, R"({"error":200,"error_message":"no meter given"})"},
      // Another tenant's meter looks missing; the system user sees it.
      {"alice", "serialnumber=M-O1", 500, failed("failed to get meter: no meter found with serial number: M-O1 or ID: ")},
      {"alice", "serialnumber=M-U3", 200, R"({"error":0,"data":{"avg_usage":4,"disco_days":2}})"},
      {"system", "serialnumber=M-O1", 200, R"({"error":0,"data":{"avg_usage":1,"disco_days":20}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.who + " " + c.query);
    auto r = c.who == "alice" ? srv_->DoBasic("alice", "alice-pw", "GET", "/meters/avg-usage?" + c.query)
                              : srv_->DoAsSystem("GET", "/meters/avg-usage?" + c.query);
    EXPECT_EQ(r.status, c.status) << r.error;
    // Bodies are compared as text, so key order and number format are part of the contract: an
    // average of 4 must not become 4.0.
    EXPECT_EQ(r.body, c.body);
  }
  // The query is one that succeeds with GET, so the method alone causes the refusal.
  EXPECT_EQ(srv_->DoAsSystem("POST", "/meters/avg-usage?serialnumber=M-U3").status, 405);
}

TEST_F(UsageTest, MissingWalletsAreCreatedOnce) {
  // The first round may have to create the wallets and the second must find them. A count of
  // exactly 1 afterwards rules out both a missing row and a duplicate, and holds even if Estimates
  // has already asked for these meters.
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(srv_->DoAsSystem("GET", "/meters/avg-usage?serialnumber=M-U0").status, 200);
    EXPECT_EQ(srv_->DoAsSystem("GET", "/meters/avg-usage?serialnumber=M-C0").status, 200);
  }
  // The new row must carry the meter's own unit and a balance of 0, since a row with any other
  // values would not be counted.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM unitwallet WHERE portal = 'demo' AND account = 'U0' AND units = 'kWh' "
                  "AND balance = 0"),
            1);
  // The currency wallet is stored under the account's name in the wallet column, and has no unit
  // to match.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM wallet WHERE portal = 'demo' AND wallet = 'C0' AND balance = 0"), 1);
  // A meter that draws on no wallet makes none.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM unitwallet WHERE account = 'E0'") +
                Count("SELECT COUNT(*) FROM wallet WHERE wallet = 'E0'"),
            0);
}

}  // namespace
}  // namespace vorla
