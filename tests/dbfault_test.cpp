// The database fails under load: MariaDB is killed (SIGKILL, no clean
// shutdown) and started again on the same data while clients read as an
// authenticated user and reverse transactions. The service recovers by
// itself, every request after the recovery is answered rightly, and no money
// row is half-written: each reversal is whole or absent.
//
// The test runs a MariaDB server of its own in a scratch directory (the
// shared test server must not be killed), with the flags of scripts/db.sh.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/ownmariadb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/tmpdir.h"
#include "support/users.h"

extern char** environ;

namespace vorla {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::OwnMariaDB;

const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("dbfault"));

// The money: kN cash payments of customers of portal demo (wallet
// deposit, ledger pair, unit credit) made by cashier cash1 of the Credit
// group V1, spread over the accounts C0 to C3; boss may reverse.
constexpr int kN = 600;
constexpr int kFirst = 1001;

std::string Fixture() {
  std::string sql = R"SQL(
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES ('demo', 'V1', 'Credit shop', 'Credit');
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', 'cash1', 100000.00, 7, 'V1');
    INSERT INTO meters (portal, serialnumber, account, locid, com, units) VALUES ('demo', 'SO', 'C0', 'L1', 'STS', 'kWh');
    INSERT INTO customers (portal, account, name) VALUES
      ('demo', 'C0', 'C0'), ('demo', 'C1', 'C1'), ('demo', 'C2', 'C2'), ('demo', 'C3', 'C3');
  )SQL";
  sql += testing::UsersSQL({{.login = "boss", .vendorNumber = "V1", .perms = {"bulkadj"}},
                            {.login = "cash1", .vendorNumber = "V1"}});
  for (int i = 0; i < kN; ++i) {
    const std::string id = std::to_string(kFirst + i), acct = "C" + std::to_string(i % 4),
                      amt = std::to_string(i % 7 + 1) + ".25";
    sql += "INSERT INTO transactions (uniq, portal, login, account, created, type, currency, amount, units) VALUES (" +
           id + ", 'demo', 'cash1', '" + acct + "', '2024-03-01 10:00:00', 'cash', 'JMD', " + amt + ", 'kWh');\n" +
           "INSERT INTO walltrans (portal, wallet, `transaction`, type, amount) VALUES ('demo', '" + acct + "', " +
           id + ", 'DEPOSIT', " + amt + ");\n" +
           "INSERT INTO gl (portal, account, `transaction`, coa, debit, credit) VALUES ('demo', '" + acct + "', '" +
           id + "', '1010', " + amt + ", 0), ('demo', '" + acct + "', '" + id + "', '4000', 0, " + amt + ");\n" +
           "INSERT INTO unitwalltrans (portal, account, target, login, `transaction`, type, amount, units, "
           "description, created, lastmod) VALUES ('demo', '" + acct + "', 'SO', 'pos', '" + id +
           "', 'CREDIT', 10, 'kWh', 'vend', '2024-03-01 10:00:00', '2024-03-01 10:00:00');\n";
  }
  sql += "INSERT INTO wallet (portal, wallet, balance) SELECT portal, wallet, SUM(amount) FROM walltrans GROUP BY "
         "portal, wallet;\n"
         "INSERT INTO unitwallet (portal, account, units, balance) SELECT portal, account, units, SUM(amount) FROM "
         "unitwalltrans GROUP BY portal, account, units;\n";
  return sql;
}

// What the clients saw, per phase.
struct Tally {
  std::atomic<int> ok{0};
  std::atomic<int> failed{0};
};

TEST(DatabaseFault, KilledAndRestartedUnderLoad) {
  OwnMariaDB db(testing::TmpDirEnv::Dir() + "/mariadb");
  ASSERT_TRUE(db.Install()) << "mariadb-install-db failed";
  ASSERT_TRUE(db.Start()) << "mariadbd did not start";
  ::setenv("VORLA_DB_SOCKET", db.Socket().c_str(), 1);

  testing::TestServer srv(testing::UniqueDBName("dbfault"));
  srv.AddDemoTenants();
  testing::RunSQL(srv.dbName(), Fixture());
  testing::AddSecret("boss-pw");
  testing::AddSecret("cash1-pw");

  // Phases: 0 before the kill, 1 from the kill until recovery, 2 after.
  std::atomic<int> phase{0};
  Tally tally[3];
  std::atomic<bool> stop{false};
  std::atomic<int> next{0};
  std::atomic<int> reversedOK{0}, reversedAfter{0};
  std::mutex mu;
  std::vector<std::string> lateFailures;  // requests that failed outside the outage
  // A request counts in the phase it began in; one that began before the
  // kill and ended after it counts as while down.
  auto record = [&](int ph, bool good, const std::string& what) {
    if (ph == 0 && phase.load() != 0) ph = 1;
    (good ? tally[ph].ok : tally[ph].failed)++;
    if (!good && ph != 1) {
      std::lock_guard lk(mu);
      if (lateFailures.size() < 10) lateFailures.push_back(what);
    }
  };
  std::vector<std::thread> load;
  // A failed assertion returns early: the load still stops and is joined.
  struct JoinAtExit {
    std::atomic<bool>& stop;
    std::vector<std::thread>& threads;
    ~JoinAtExit() {
      stop = true;
      for (auto& t : threads)
        if (t.joinable()) t.join();
    }
  } joinAtExit{stop, load};
  // Readers: an authenticated look-up (the password check reads the database).
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop.load()) {
        const int ph = phase.load();
        auto r = srv.DoBasic("alice", "alice-pw", "GET", "/meters/get-meter?portal=demo&serialnumber=SO");
        record(ph, r.status == 200, "read: " + std::to_string(r.status) + " " + r.body);
      }
    });
  }
  // Reversals, each transaction once.
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&] {
      while (!stop.load()) {
        const int k = next++;
        if (k >= kN) return;
        const int ph = phase.load();
        auto r = srv.DoBasic("boss", "boss-pw", "POST", "/transactions/reverse",
                             R"({"portal":"demo","id":)" + std::to_string(kFirst + k) + R"(,"life_note":"fault"})");
        if (r.status == 200) {
          ++reversedOK;
          if (ph == 2) ++reversedAfter;
        }
        if (r.status != 200 && ph == 1) {
          // Down: this worker waits for the recovery rather than spend the
          // transactions on an outage.
          while (phase.load() == 1 && !stop.load()) std::this_thread::sleep_for(1ms);
        }
        record(ph, r.status == 200, "reverse " + std::to_string(kFirst + k) + ": " + std::to_string(r.status) + " " +
                                        r.body);
      }
    });
  }
  auto waitFor = [&](auto pred, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    while (!pred() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    return pred();
  };

  ASSERT_TRUE(waitFor([&] { return tally[0].ok.load() >= 40; }, 60s));
  phase = 1;
  db.Kill();
  EXPECT_TRUE(waitFor([&] { return tally[1].failed.load() >= 4; }, 30s)) << "requests fail while the database is down";
  ASSERT_TRUE(db.Start()) << "mariadbd did not start again";
  // Recovered: requests succeed again without anything done to the service.
  ASSERT_TRUE(waitFor([&] { return tally[1].ok.load() >= 8; }, 60s)) << "the service did not recover";
  phase = 2;
  waitFor([&] { return (tally[2].ok.load() + tally[2].failed.load() >= 200 && reversedAfter.load() >= 10) ||
                       next.load() >= kN; },
          60s);
  stop = true;
  for (auto& t : load)
    if (t.joinable()) t.join();

  EXPECT_EQ(tally[0].failed.load() + tally[2].failed.load(), 0) << "failures before the kill or after the recovery: " << ::testing::PrintToString(lateFailures);
  EXPECT_GT(tally[2].ok.load(), 0);

  // The money: whole reversals or none.
  auto str = [&](const std::string& sql) { return testing::One(srv.db(), sql); };
  EXPECT_EQ(str("SELECT COUNT(*) FROM (SELECT payinfo FROM transactions WHERE payinfo <> '' GROUP BY payinfo "
                "HAVING COUNT(*) > 1) x"),
            "0")
      << "a transaction reversed twice";
  EXPECT_EQ(str("SELECT COUNT(*) FROM (SELECT `transaction` FROM gl GROUP BY `transaction` "
                "HAVING SUM(debit) <> SUM(credit)) x"),
            "0")
      << "a ledger transaction that does not net";
  // Each reversal mirrors its original's deposit, ledger rows and unit credit.
  const std::string reversed = "SELECT uniq, payinfo FROM transactions WHERE payinfo <> ''";
  EXPECT_EQ(str("SELECT COUNT(*) FROM (" + reversed + ") r WHERE "
                "(SELECT COALESCE(SUM(amount), 0) FROM walltrans WHERE `transaction` IN (r.uniq, r.payinfo)) <> 0 "
                "OR (SELECT COUNT(*) FROM gl WHERE `transaction` = r.uniq) <> 2 "
                "OR (SELECT COALESCE(SUM(amount), 0) FROM unitwalltrans WHERE `transaction` IN (r.uniq, r.payinfo)) <> 0"),
            "0")
      << "a reversal half written";
  EXPECT_EQ(str("SELECT COUNT(*) FROM wallet w WHERE balance <> "
                "(SELECT COALESCE(SUM(amount), 0) FROM walltrans t WHERE t.wallet = w.wallet)"),
            "0")
      << "a wallet balance apart from its journal";
  EXPECT_EQ(str("SELECT COUNT(*) FROM unitwallet w WHERE balance <> (SELECT COALESCE(SUM(amount), 0) FROM "
                "unitwalltrans t WHERE t.account = w.account AND t.units = w.units)"),
            "0")
      << "a unit wallet apart from its journal";
  EXPECT_EQ(str("SELECT (SELECT vendorbalance FROM vendorbalance WHERE login = 'cash1') = 100000 - "
                "(SELECT COALESCE(SUM(o.amount), 0) FROM transactions o JOIN transactions r ON r.payinfo = o.uniq)"),
            "1")
      << "the cashier's balance restored other than once per reversal";
  const int reversals = std::stoi(str("SELECT COUNT(*) FROM transactions WHERE payinfo <> ''"));
  EXPECT_GE(reversals, reversedOK.load()) << "a reversal answered 200 but not stored";
  EXPECT_GT(reversedAfter.load(), 0) << "no reversal after the recovery";
  std::printf("requests before the kill %d (failed %d), while down %d ok / %d failed, after recovery %d ok / %d failed;"
              " reversals stored %d\n",
              tally[0].ok.load(), tally[0].failed.load(), tally[1].ok.load(), tally[1].failed.load(),
              tally[2].ok.load(), tally[2].failed.load(), reversals);
}

}  // namespace
}  // namespace vorla
