// Wallet stores and their synchronisation against a real MariaDB: the
// balance row left by a synchronisation (duplicates, no row, no journal),
// a synchronisation that fails half-way changes nothing, balance = the sum of
// the journal after concurrent writers of one account, a reader never meets
// a missing balance row while duplicates are collapsed, the journal readers,
// an account number present in two portals, and the daily unit-wallet task.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/workers.h"
#include "config/config.h"
#include "database/database.h"
#include "database/wallets.h"
#include "support/testdb.h"
#include "wallet/journal.h"
#include "wallet/sync.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using currency::Money;
using database::CustomerRef;

// Fixture around one MariaDB database for the whole suite. The schema, its triggers and the
// loosened indexes are set up once, while each test opens its own pool and starts from emptied
// tables. Tests therefore share structure but no rows, and an account name such as FAILME carries
// its trigger into any test that uses it.
class WalletsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("wallets");
    entry_ = testing::CreateTestDatabase(dbName_);
    // A balance row of account FAILME can't be inserted, and one of account
    // NOUPDATE can't be changed: a synchronisation failing half-way.
    testing::RunSQL(dbName_, R"SQL(
      DELIMITER //
      CREATE TRIGGER unitwallet_fail BEFORE INSERT ON unitwallet FOR EACH ROW
        BEGIN IF NEW.account = 'FAILME' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END//
      CREATE TRIGGER wallet_fail BEFORE UPDATE ON wallet FOR EACH ROW
        BEGIN IF NEW.wallet = 'NOUPDATE' THEN SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'refused'; END IF; END//
      DELIMITER ;
    )SQL");
    // The synchronisation collapses the duplicate balance rows that a
    // database from before the wallets' unique keys can hold: this binary's
    // database is such a one.
    testing::RunSQL(dbName_, R"SQL(
      ALTER TABLE unitwallet DROP INDEX unitwallet_key, ADD INDEX unitwallet_key (portal, account, units);
      ALTER TABLE wallet DROP INDEX wallet_key, ADD INDEX wallet_key (portal, wallet);
    )SQL");
  }
  // Only rows are reset here. The two triggers act on insert and update, so the rows of FAILME and
  // NOUPDATE can still be deleted between tests.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    for (const char* t : {"unitwallet", "unitwalltrans", "wallet", "walltrans", "customers", "portals"})
      Exec(std::string("DELETE FROM ") + t);
    // Two portals with different currency codes let one account name exist twice, which is how the
    // tests notice a query that forgets the portal.
    Exec("INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'USD'), ('other', 'Other', 'JMD')");
  }

  // The assertion returns from this helper only. After a refused statement the test is marked as
  // failed but its body goes on with the next line.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Gives the first column of each row as text, with SQL NULL as the word NULL. A failing query
  // records a failure and gives an empty list, just as a query without rows does. EXPECT is needed
  // because an ASSERT can't return from a function that has a result.
  std::vector<std::string> Column(const std::string& sql) {
    auto rows = pool_->Query(ctx_, sql);
    EXPECT_TRUE(rows) << sql << ": " << (rows ? "" : rows.error().msg);
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Raw(0).value_or("NULL"));
    return out;
  }
  // Reads the arguments as wall-clock time in the pool's zone, or as UTC when the pool has none,
  // so that the result can be compared with a DATETIME the pool has read. The zone conversion
  // throws for a local time that a clock change skips or repeats.
  database::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    auto local = date::local_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                 std::chrono::seconds{s};
    return pool_->Zone() ? pool_->Zone()->to_sys(local) : database::Time{local.time_since_epoch()};
  }

  // Static, because the suite's set-up runs before any test object exists; each SetUp opens its
  // pool from the same entry_.
  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

// Each case seeds balance rows and a journal, synchronises demo/A/kWh once and compares the rows
// left. The old balance must not enter the result: a row holding 7 with the journal 10, 2.5, -20
// ends at -7.5, not at -0.5.
TEST_F(WalletsTest, UnitSyncLeavesOneRowHoldingTheSum) {
  struct Case {
    std::string name;
    // Keep the uniq values below 100: the query after the synchronisation tells a kept row from a
    // new one by that limit.
    std::string balances;  // balance rows of demo/A/kWh (uniq, balance)
    std::string journal;   // amounts of demo/A/kWh
    std::vector<std::string> after;  // balance rows after, "same" when the uniq is kept
  };
  const std::vector<Case> cases = {
      {"three rows collapse into a new one", "(1, 1), (2, 2), (3, 3)", "10, 2.5", {"new 12.5"}},
      {"one row is updated in place", "(1, 7)", "10, 2.5, -20", {"same -7.5"}},
      {"no row: one is made", "", "4", {"new 4"}},
      {"no journal: the balance is 0", "(1, 7)", "", {"same 0"}},
      {"neither: a zero row", "", "", {"new 0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the test, not for each case, so the rows of the previous case have to go
    // here.
    Exec("DELETE FROM unitwallet");
    Exec("DELETE FROM unitwalltrans");
    if (!c.balances.empty()) {
      std::string rows = c.balances;
      Exec("INSERT INTO unitwallet (uniq, balance) VALUES " + rows);
      // There is no WHERE: this gives every row in the table the same key. It works because the
      // table was just emptied and rows 100 and 101 are added later, and because the unique index
      // was replaced by a plain one.
      Exec("UPDATE unitwallet SET portal = 'demo', account = 'A', units = 'kWh'");
    }
    std::string amounts = c.journal;
    size_t pos = 0;
    // Splits the list at the commas, one insert per amount. For "10, 2.5" the first round takes
    // "10" and moves pos to 3, the second finds no further comma, takes " 2.5" and sets pos to
    // npos, which ends the loop. The leading space does no harm in the SQL.
    while (!amounts.empty() && pos != std::string::npos) {
      size_t next = amounts.find(',', pos);
      std::string a = amounts.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES ('demo', 'A', 'ADJ', " + a + ", 'kWh')");
      pos = next == std::string::npos ? next : next + 1;
    }
    // The same account in another portal and another unit stay as they are.
    Exec("INSERT INTO unitwallet (uniq, portal, account, units, balance) VALUES (100, 'other', 'A', 'kWh', 99), "
         "(101, 'demo', 'A', 'Wh', 98)");
    // This row makes the other portal's journal sum 1 while its balance is 99. A synchronisation
    // without the portal condition would show up either as 1 too many in demo or as a changed row
    // 100.
    Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES ('other', 'A', 'ADJ', 1, 'kWh')");

    auto st = wallet::SyncUnitWallet(ctx_, *pool_, "demo", "A", "kWh");
    ASSERT_TRUE(st) << st.error().msg;
    std::vector<std::string> got;
    // A row made by the synchronisation has to get a uniq of 100 or more to be labelled new. The
    // balance is compared as text, so 4 is expected without decimals.
    for (const auto& row : Column("SELECT CONCAT(IF(uniq < 100, 'same', 'new'), ' ', balance) FROM unitwallet "
                                  "WHERE portal = 'demo' AND account = 'A' AND units = 'kWh'"))
      got.push_back(row);
    EXPECT_EQ(got, c.after);
    EXPECT_EQ(Column("SELECT balance FROM unitwallet WHERE uniq IN (100, 101) ORDER BY uniq"),
              (std::vector<std::string>{"99", "98"}));
  }
}

// Unlike the unit wallet, duplicates of a currency wallet stay, and each is set to the same sum:
// 0.1 + 0.2 - 0.05 = 0.25. Binary floating point can't hold these amounts exactly, hence the check
// on all four decimals.
TEST_F(WalletsTest, CurrencySyncSetsEveryRowToTheExactSum) {
  Exec("INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', 'A', 1), ('demo', 'A', 2), ('other', 'A', 50)");
  Exec("INSERT INTO walltrans (portal, wallet, type, amount) VALUES ('demo', 'A', 'FUND', 0.1), "
       "('demo', 'A', 'FUND', 0.2), ('demo', 'A', 'SPEND', -0.05), ('other', 'A', 'FUND', 7)");
  ASSERT_TRUE(wallet::SyncCurrencyWallet(ctx_, *pool_, "demo", "A"));
  EXPECT_EQ(Column("SELECT balance FROM wallet WHERE portal = 'demo' AND wallet = 'A'"),
            (std::vector<std::string>{"0.2500", "0.2500"}));
  // The other portal's balance of 50 disagrees with its journal sum of 7, so an unwanted
  // synchronisation of it would be visible.
  EXPECT_EQ(Column("SELECT balance FROM wallet WHERE portal = 'other'"), std::vector<std::string>{"50.0000"});

  // No balance row: one is made; no journal: 0.
  ASSERT_TRUE(wallet::SyncCurrencyWallet(ctx_, *pool_, "other", "B"));
  EXPECT_EQ(Column("SELECT balance FROM wallet WHERE portal = 'other' AND wallet = 'B'"), std::vector<std::string>{"0.0000"});
  // Two rows match this customer, but both hold 0.2500 by now, so it makes no difference which one
  // the reader takes: 25 cents.
  auto w = database::GetCurrencyWalletOfCustomer(ctx_, *pool_, CustomerRef{"demo", "A"});
  ASSERT_TRUE(w) << w.error().msg;
  EXPECT_EQ(*w->Balance, Money(25, "USD"));
}

TEST_F(WalletsTest, SyncFailingHalfWayChangesNothing) {
  Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'X', 'kWh', 1), ('demo', 'X', 'kWh', 2)");
  // The trigger refuses an insert of FAILME but not an update, so the duplicates are inserted as X
  // and renamed afterwards.
  Exec("UPDATE unitwallet SET account = 'FAILME' WHERE account = 'X'");
  Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES ('demo', 'FAILME', 'ADJ', 5, 'kWh')");
  // The duplicates are deleted, then the new row is refused.
  auto st = wallet::SyncUnitWallet(ctx_, *pool_, "demo", "FAILME", "kWh");
  ASSERT_FALSE(st);
  // The trigger's own text has to be in the message; otherwise a failure for another reason would
  // pass as the half-way one.
  EXPECT_NE(st.error().msg.find("refused"), std::string::npos) << st.error().msg;
  // The journal sum is 5, so finding 1 and 2 again shows that the delete was rolled back along
  // with the refused insert.
  EXPECT_EQ(Column("SELECT balance FROM unitwallet WHERE account = 'FAILME' ORDER BY balance"),
            (std::vector<std::string>{"1", "2"}));

  // On the caller's transaction the failure fails the caller's unit, and its
  // rollback takes the journal row with it.
  Exec("INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', 'NOUPDATE', 3)");
  // The status returned by the lambda decides the transaction: an error rolls it back. The order
  // matters, with the account lock first, then the journal row, then the synchronisation that sums
  // it. The units are empty since no unit wallet is touched.
  auto unit = database::WithTx(ctx_, *pool_, [&](database::Tx& tx) -> Status {
    if (auto s = wallet::LockAccount(ctx_, tx, "demo", "NOUPDATE", ""); !s) return s;
    auto j = wallet::NewCurrencyWallTrans("demo", "NOUPDATE", "clerk", "FUND", "USD");
    j.Amount = Money(500, "USD");
    if (auto s = database::InsertNewWallTrans(ctx_, tx, j); !s) return s;
    return wallet::SyncCurrencyWalletTx(ctx_, tx, "demo", "NOUPDATE");
  });
  ASSERT_FALSE(unit);
  // The journal insert itself succeeded, so a count of 0 can only come from the rollback of the
  // caller's transaction.
  EXPECT_EQ(Column("SELECT COUNT(*) FROM walltrans WHERE wallet = 'NOUPDATE'"), std::vector<std::string>{"0"});
  EXPECT_EQ(Column("SELECT balance FROM wallet WHERE wallet = 'NOUPDATE'"), std::vector<std::string>{"3.0000"});
}

// One journal row into each wallet of the account and both synchronised, in
// one transaction; with lockFirst the account's locks come before the rows.
Status Write(const Context& ctx, database::Database& db, const std::string& account, int64_t cents, bool lockFirst) {
  // The records are built inside the lambda, so if the unit is run again it starts from fresh ones
  // and carries nothing over from a failed attempt.
  return database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    if (lockFirst)
      if (auto s = wallet::LockAccount(ctx, tx, "demo", account, "kWh"); !s) return s;
    auto j = wallet::NewCurrencyWallTrans("demo", account, "clerk", cents < 0 ? "SPEND" : "FUND", "USD");
    j.Amount = Money(cents, "USD");
    if (auto s = database::InsertNewWallTrans(ctx, tx, j); !s) return s;
    database::UnitWalletTrans u;
    u.Portal = "demo";
    u.Account = account;
    u.Login = "clerk";
    u.Type = "ADJ";
    // Multiples of 1/8 add up without rounding, whatever the order: -150 cents become -18.75
    // units. The stored balance and a later SUM can therefore be compared for equality.
    u.Amount = static_cast<double>(cents) / 8;  // exact in binary
    u.Units = "kWh";
    if (auto s = database::AddNewUnitWalletTrans(ctx, tx, u); !s) return s;
    // Both synchronisations follow both inserts, so each sum includes the row this transaction has
    // just written.
    if (auto s = wallet::SyncCurrencyWalletTx(ctx, tx, "demo", account); !s) return s;
    return wallet::SyncUnitWallet(ctx, tx, "demo", account, "kWh");
  });
}

TEST_F(WalletsTest, BalanceIsTheJournalSumAfterConcurrentWriters) {
  // CUST has a customer row, which orders its writers; LONE has none, and
  // no balance rows to start with. Writers that take the locks first and
  // writers that only synchronise at the end both keep the invariant; a
  // writer that gives up after its retries takes its journal rows with it.
  Exec("INSERT INTO customers (portal, account) VALUES ('demo', 'CUST')");
  constexpr int kThreads = 8, kWrites = 12;
  struct Case {
    std::string account;
    bool lockFirst;
  };
  // The tables are not emptied between the cases. The last two go on from the rows of the first
  // two, and the sums compared at the end cover both rounds of an account.
  for (const auto& c : std::vector<Case>{{"CUST", true}, {"LONE", true}, {"CUST", false}, {"LONE", false}}) {
    SCOPED_TRACE(c.account + (c.lockFirst ? " locking first" : " synchronising only"));
    std::atomic<int> ok{0};
    std::vector<std::string> errors;
    std::mutex mu;
    {
      // The enclosing block ends the threads' lifetime, and a jthread joins when destroyed. Every
      // writer is finished before the counts, the errors and the tables are read below, which is
      // why errors needs no lock there.
      std::vector<std::jthread> threads;
      for (int t = 0; t < kThreads; ++t) {
        // t is captured by value because the loop changes it while the threads already run.
        threads.emplace_back([&, t] {
          for (int i = 0; i < kWrites; ++i) {
            // Gives a fixed mix of credits and debits: from 0 - 150 = -150 for the first write of
            // thread 0 up to 259 + 121 - 150 = 230 for the last write of thread 7. No overdraft
            // rule is involved, and the balance may go below zero.
            int64_t cents = (t * 37 + i * 11) % 500 - 150;
            if (auto st = Write(ctx_, *pool_, c.account, cents, c.lockFirst); st) {
              ++ok;
            } else {
              std::lock_guard lk(mu);
              errors.push_back(st.error().msg);
            }
          }
        });
      }
    }
    // With the locks taken first all 96 writes have to succeed. Without them a writer may fail,
    // and it is enough that some succeed and that the failed ones leave nothing behind.
    if (c.lockFirst) {
      EXPECT_EQ(ok.load(), kThreads * kWrites) << errors.size() << " failed, first: " << (errors.empty() ? "" : errors.front());
    }
    EXPECT_GT(ok.load(), 0);
    const std::string key = "portal = 'demo' AND wallet = '" + c.account + "'";
    // SUM gives exactly one row, so equal lists also prove that the concurrent writers left one
    // balance row and not several, even for LONE, which started without any.
    EXPECT_EQ(Column("SELECT balance FROM wallet WHERE " + key),
              Column("SELECT SUM(amount) FROM walltrans WHERE " + key));
    const std::string ukey = "portal = 'demo' AND account = '" + c.account + "' AND units = 'kWh'";
    EXPECT_EQ(Column("SELECT balance FROM unitwallet WHERE " + ukey),
              Column("SELECT SUM(amount) FROM unitwalltrans WHERE " + ukey));
  }
}

TEST_F(WalletsTest, ReadersNeverMeetAMissingRowWhileDuplicatesCollapse) {
  // The meter credit command reads the unit wallet with get-or-create: a
  // moment without a balance row would make a zero one.
  Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES ('demo', 'R', 'ADJ', 5, 'kWh')");
  Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'R', 'kWh', 5)");
  std::atomic<bool> done{false};
  std::atomic<int> zeros{0}, reads{0};
  std::jthread reader([&] {
    // The second condition forces at least one read, even when the main loop is done before this
    // thread gets to run.
    while (!done.load() || reads.load() == 0) {
      auto w = database::GetUnitWalletOfCustomer(ctx_, *pool_, CustomerRef{"demo", "R"}, "kWh");
      // Each duplicate holds 5 and so does the journal sum, so 5 is the right answer at every
      // moment. A failed read counts as a miss too.
      if (!w || w->Balance != 5) ++zeros;
      ++reads;
    }
  });
  for (int i = 0; i < 40; ++i) {
    // Makes a second row again in each round, so each synchronisation really has something to
    // collapse.
    Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'R', 'kWh', 5)");
    auto st = wallet::SyncUnitWallet(ctx_, *pool_, "demo", "R", "kWh");
    ASSERT_TRUE(st) << st.error().msg;
  }
  done = true;
  // Joined before the last query, so that no get-or-create read can still be under way when the
  // rows are checked.
  reader.join();
  EXPECT_EQ(zeros.load(), 0);
  EXPECT_EQ(Column("SELECT balance FROM unitwallet WHERE account = 'R'"), std::vector<std::string>{"5"});
}

TEST_F(WalletsTest, UnitJournalReaders) {
  // The dates run against the uniq order, row 2 being the newest, so that sorting by date and
  // sorting by uniq give different results. Row 2 also carries the NULLs, and row 4 repeats the
  // account in the other portal.
  Exec("INSERT INTO unitwalltrans (uniq, portal, account, target, login, type, `transaction`, amount, units, "
       "description, created, lastmod) VALUES "
       "(1, 'demo', 'A', '', 'clerk', 'ADJ', '11', 10, 'kWh', 'first', '2024-01-01 00:00:00', '2024-01-01 00:00:00'), "
       "(2, 'demo', 'A', '', 'clerk', 'USE', '11', -4, 'kWh', NULL, '2024-01-03 00:00:00', NULL), "
       "(3, 'demo', 'A', '', 'clerk', 'ADJ', '12', 1, 'Wh', 'wh', '2024-01-02 00:00:00', '2024-01-02 00:00:00'), "
       "(4, 'other', 'A', '', 'clerk', 'ADJ', '13', 100, 'kWh', 'o', '2024-01-01 00:00:00', '2024-01-01 00:00:00')");
  CustomerRef a{"demo", "A"};
  auto list = database::GetUnitWalletTransOfCustomer(ctx_, *pool_, a, 10);
  ASSERT_TRUE(list) << list.error().msg;
  std::vector<uint64_t> ids;
  for (const auto& t : *list) ids.push_back(t.Uniq);
  // Newest first, across both units: 3 January, 2 January, 1 January. Row 4 is left out by its
  // portal.
  EXPECT_EQ(ids, (std::vector<uint64_t>{2, 3, 1}));
  EXPECT_TRUE(database::IsZero((*list)[0].LastMod));
  EXPECT_EQ((*list)[0].Created, At(2024, 1, 3, 0, 0, 0));
  EXPECT_TRUE((*list)[0].Description.empty());
  // A limit of 0 means no rows; it is neither an error nor a request for all of them.
  auto none = database::GetUnitWalletTransOfCustomer(ctx_, *pool_, a, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());

  database::Transaction t;
  t.Uniq = 12;
  auto forTrans = database::UnitWallTransForTransaction(ctx_, *pool_, t);
  ASSERT_TRUE(forTrans) << forTrans.error().msg;
  ASSERT_EQ(forTrans->size(), 1u);
  EXPECT_EQ((*forTrans)[0].Units, "Wh");
  // Rows 1 and 2 both belong to transaction 11. The NULL in row 2 fails the whole call, so the
  // readable row 1 is not returned either, whereas the customer list above reads the same NULL as
  // an empty text.
  t.Uniq = 11;  // a NULL description fails this reader
  auto withNull = database::UnitWallTransForTransaction(ctx_, *pool_, t);
  ASSERT_FALSE(withNull);
  EXPECT_EQ(withNull.error().msg.rfind("failed to parse unit wallet transaction record: ", 0), 0u);

  // Sums up to a date: none before the first row is a failure.
  database::Meter m;
  m.Units = "kWh";
  // Up to 2 January only row 1 counts: row 2 with -4 is a day later and row 3 is in Wh. Without
  // the date bound the sum would be 6.
  auto until = database::GetUnitWalletOfCustomerUntilDate(ctx_, *pool_, a, m, At(2024, 1, 2, 0, 0, 0));
  ASSERT_TRUE(until) << until.error().msg;
  EXPECT_EQ(until->Balance, 10);
  auto before = database::GetUnitWalletOfCustomerUntilDate(ctx_, *pool_, a, m, At(2023, 12, 31, 0, 0, 0));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().msg, "failed to get unit wallet record: sql: no rows in result set");

  // Account A has two kWh rows in demo but is listed once.
  auto accounts = database::AccountsWithUnitWallTrans(ctx_, *pool_, "demo", "kWh");
  EXPECT_EQ(accounts, std::vector<std::string>{"A"});

  database::UnitWalletTrans u;
  u.Portal = "demo";
  u.Account = "B";
  u.Login = "clerk";
  u.Type = "ADJ";
  u.Transaction = "99";
  u.Amount = -2.5;
  u.Units = "kWh";
  u.Description = "adjusted";
  u.Created = At(2024, 2, 1, 0, 0, 0);
  ASSERT_TRUE(database::AddNewUnitWalletTrans(ctx_, *pool_, u));
  // LastMod was not set above, so the insert has filled it in on the caller's record.
  EXPECT_FALSE(database::IsZero(u.LastMod));
  auto b = database::GetUnitWalletTransOfCustomer(ctx_, *pool_, CustomerRef{"demo", "B"}, 5);
  ASSERT_TRUE(b);
  ASSERT_EQ(b->size(), 1u);
  // Takes over the stored uniq, so that the comparison of the two JSON texts checks the remaining
  // values of the record after the round trip.
  u.Uniq = (*b)[0].Uniq;
  EXPECT_EQ(database::ToJSON((*b)[0], pool_->Zone()).dump(), database::ToJSON(u, pool_->Zone()).dump());
}

TEST_F(WalletsTest, CurrencyJournalAndBalanceReaders) {
  auto j = wallet::NewCurrencyWallTrans("demo", "A", "clerk", "FUND", "USD");
  j.Created = At(2024, 1, 5, 0, 0, 0);
  j.Transaction = 42;
  j.CCNum = "4111111111111111";
  j.Source = "web";
  j.Status = "ACCEPTED";
  j.AuthCode = "OK1";
  j.Amount = Money(1005, "USD");
  j.Desc = "fund";
  ASSERT_TRUE(database::InsertNewWallTrans(ctx_, *pool_, j));
  EXPECT_EQ(Column("SELECT amount FROM walltrans"), std::vector<std::string>{"10.0500"});
  database::Transaction t;
  t.Uniq = 42;
  t.Portal = "demo";
  auto rows = database::WallTransForTransaction(ctx_, *pool_, t);
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(database::ToJSON((*rows)[0], pool_->Zone()).dump(), database::ToJSON(j, pool_->Zone()).dump());
  // The log form may not show even the first four digits of the card number.
  EXPECT_EQ(database::LogObject((*rows)[0], pool_->Zone()).dump().find("4111"), std::string::npos);

  // The bound is inclusive: the row was created at exactly this moment and is counted.
  auto until = database::GetCurrencyWalletOfCustomerUntilDate(ctx_, *pool_, CustomerRef{"demo", "A"}, At(2024, 1, 5, 0, 0, 0));
  ASSERT_TRUE(until);
  EXPECT_EQ(*until->Balance, Money(1005, "USD"));
  auto before = database::GetCurrencyWalletOfCustomerUntilDate(ctx_, *pool_, CustomerRef{"demo", "A"}, At(2024, 1, 4, 0, 0, 0));
  ASSERT_TRUE(before) << before.error().msg;
  // An empty period is a zero balance for the currency wallet, where the unit wallet reader
  // reports a failure.
  EXPECT_EQ(*before->Balance, Money(0, "USD"));

  Exec("INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', 'P', 1.005), ('demo', 'Z', 0), "
       "('demo', 'N', -3), ('other', 'O', 9)");
  auto positive = database::GetPositiveCurrencyWallets(ctx_, *pool_, "demo");
  ASSERT_TRUE(positive) << positive.error().msg;
  ASSERT_EQ(positive->size(), 1u);
  EXPECT_EQ((*positive)[0].Wallet, "P");
  // As a double 1.005 lies slightly below its decimal value and would round to 100 cents; read as
  // a decimal it rounds up to 101.
  EXPECT_EQ(*(*positive)[0].Balance, Money(101, "USD"));  // 1.005 read exactly

  database::Wallet w{"demo", "N", Money(-1234, "USD"), database::ZeroTime()};
  ASSERT_TRUE(database::UpdateCurrencyWallet(ctx_, *pool_, w));
  // The given balance replaces the stored one: -3 becomes -12.34, not -15.34.
  EXPECT_EQ(Column("SELECT balance FROM wallet WHERE wallet = 'N'"), std::vector<std::string>{"-12.3400"});
}

// Both portals have use for the same account on the same day, so a query without the portal would
// give -53. Nine days are asked for but one value comes back: days without use have no entry, and
// the sign of the journal is kept.
TEST_F(WalletsTest, DailyUseStaysInItsPortal) {
  Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES "
       "('demo', 'A', 'USE', -3, 'kWh', NOW() - INTERVAL 1 DAY), ('other', 'A', 'USE', -50, 'kWh', NOW() - INTERVAL 1 DAY)");
  auto days = database::DailyUnitUse(ctx_, *pool_, "demo", "A", "kWh", 9);
  ASSERT_TRUE(days) << days.error().msg;
  EXPECT_EQ(*days, std::vector<double>{-3});
}

TEST_F(WalletsTest, DailyTaskSyncsTheForcedPortalAndGoesOnAfterAFailure) {
  // What a pass should do: A gets 3 + 4 = 7, B's 100 is replaced by -2, FAILME is refused by the
  // trigger, C has only Wh and D belongs to the other portal.
  Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES "
       "('demo', 'A', 'ADJ', 3, 'kWh'), ('demo', 'A', 'ADJ', 4, 'kWh'), ('demo', 'FAILME', 'ADJ', 1, 'kWh'), "
       "('demo', 'B', 'ADJ', -2, 'kWh'), ('demo', 'C', 'ADJ', 9, 'Wh'), ('other', 'D', 'ADJ', 5, 'kWh')");
  Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'B', 'kWh', 100)");
  config::Config cfg;
  cfg.ForcePortal = "demo";
  Context bg;
  bg.cfg = &cfg;

  // The injected wait lets two passes run, then waits for the stop.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::chrono::milliseconds> waits;
  // Declared after everything the task refers to, so it is destroyed before the configuration, the
  // context and the wait's variables.
  app::Workers workers;
  workers.Start("syncUnitWallets", [&](std::stop_token st) {
    wallet::syncUnitWallets(bg, pool_.get(), st, [&](std::stop_token s, std::chrono::milliseconds d) {
      size_t n;
      {
        std::lock_guard lk(mu);
        waits.push_back(d);
        n = waits.size();
      }
      cv.notify_all();
      // Returning true at once starts the second pass without waiting a day. The second wait
      // really sleeps, which holds the task still until StopAll.
      if (n < 2) return true;
      return app::Sleep(s, d);  // ends at the stop
    });
  });
  {
    std::unique_lock lk(mu);
    // The predicate is checked before waiting, so a notification sent earlier is not lost. The
    // second recorded wait means that two passes are complete.
    ASSERT_TRUE(cv.wait_for(lk, 30s, [&] { return waits.size() >= 2; }));
  }
  workers.StopAll();
  // waits is read without the mutex, which is fine only once StopAll has ended the worker. The
  // interval stays 24 hours after a pass in which FAILME failed.
  EXPECT_EQ(waits, (std::vector<std::chrono::milliseconds>{24h, 24h}));
  EXPECT_EQ(Column("SELECT CONCAT(portal, '/', account, '/', units, '=', balance) FROM unitwallet ORDER BY account"),
            (std::vector<std::string>{"demo/A/kWh=7", "demo/B/kWh=-2"}));

  // With the real wait the task ends at the stop, its first pass done.
  Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units) VALUES ('demo', 'E', 'ADJ', 1, 'kWh')");
  workers.Start("syncUnitWallets", [&](std::stop_token st) { wallet::syncUnitWallets(bg, pool_.get(), st); });
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Polls until the first pass has stored the row of E, since stopping earlier could end the task
  // before its work. If the deadline passes, the loop ends and the last check fails instead of the
  // test hanging.
  while (Column("SELECT balance FROM unitwallet WHERE account = 'E'").empty() &&
         std::chrono::steady_clock::now() < deadline)
    std::this_thread::yield();
  workers.StopAll();
  EXPECT_EQ(Column("SELECT balance FROM unitwallet WHERE account = 'E'"), std::vector<std::string>{"1"});
}

}  // namespace
}  // namespace vorla
