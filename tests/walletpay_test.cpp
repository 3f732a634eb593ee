// Paying arrears from currency wallets and the wallet balances, against a
// real MariaDB: the rows one account's settlement writes for several debts
// (oldest first, the remainder on the last, capped by the wallet, the net
// debt and what the arrears still owe), concurrent runs over one portal
// spending each wallet once, an account number present in two portals, and
// the balances of one meter and of many accounts (one failing; the same as
// one meter at a time, in a fixed number of statements).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/meters.h"
#include "support/countingdb.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "wallet/balance.h"
#include "wallet/payarrears.h"

namespace vorla {
namespace {

using testing::Column;

// Each suite works in one database of its own, and each test starts with a fresh pool and emptied
// tables. The helpers seed customers, wallets and arrears as SQL, the tests call the wallet code
// through the pool, and ExpectBalanced compares the rows it wrote across the tables. Amounts are
// handled as text so that decimals are compared exactly.
class WalletPayTest : public ::testing::Test {
 protected:
  // gtest calls this once per suite. WalletBalanceTest inherits it, so it runs again for that
  // suite and points the static members at a new database.
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("walletpay");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  // Besides gtest, the case loop of OneAccountPaysItsOldestArrearsFirst calls this by hand, so it
  // has to work repeatedly on one object: it replaces the pool and empties the tables each time.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    for (const char* t : {"wallet", "walltrans", "gl", "specialarrears", "transactions", "customers", "portals",
                          "meters", "unitwallet", "unitwalltrans"})
      Exec(std::string("DELETE FROM ") + t);
    // The portal's mnytext supplies the currency of its balances, which is why the demo results
    // below are in USD.
    Exec("INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'USD'), ('other', 'Other', 'JMD')");
  }

  // A failed ASSERT returns only from this helper. The test is marked as failed but carries on
  // with its next statement.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  std::string One(const std::string& sql) { return testing::One(*pool_, sql); }

  // A customer with a meter (unless noMeter) and a currency wallet.
  void Customer(const std::string& portal, const std::string& account, const std::string& wallet,
                bool noMeter = false) {
    Exec("INSERT INTO customers (portal, account, name) VALUES ('" + portal + "', '" + account + "', 'N')");
    // The serial number is built as M-portal-account and the location as L-account, for example
    // M-demo-A1 and L-A1. Later checks spell these values out, so the pattern must stay.
    if (!noMeter)
      Exec("INSERT INTO meters (portal, serialnumber, account, locid, tariff, subtariff, created, amiwallet) VALUES ('" +
           portal + "', 'M-" + portal + "-" + account + "', '" + account + "', 'L-" + account +
           "', 'RES', 'PrePaid', '2020-01-01 00:00:00', 'currency')");
    // The wallet is keyed by the account number, and its balance goes into the SQL as written,
    // without passing through a double.
    Exec("INSERT INTO wallet (portal, wallet, balance) VALUES ('" + portal + "', '" + account + "', " + wallet + ")");
  }
  // One arrears row.
  void Arrear(const std::string& portal, const std::string& account, int id, const std::string& amount,
              const std::string& start, const std::string& type = "WATER", const std::string& payplan = "100%") {
    // Debts are negative amounts and payments positive ones. Rows with the same id form one
    // arrears, and its balance is their sum.
    Exec("INSERT INTO specialarrears (portal, account, arrearsid, created, arrearstype, payplan, amount, startdate) "
         "VALUES ('" + portal + "', '" + account + "', " + std::to_string(id) + ", '2024-01-01 00:00:00', '" + type +
         "', '" + payplan + "', " + amount + ", '" + start + "')");
  }

  // The invariant of an account's payments from its wallet: wallet decrease =
  // the SPEND rows = the "2200" debits = the "1100" credits = the payment
  // rows; and no arrears of the account paid beyond its debt.
  void ExpectBalanced(const std::string& portal, const std::string& account, const std::string& walletBefore,
                      const std::string& spent) {
    SCOPED_TRACE(portal + "/" + account);
    const std::string where = " WHERE portal = '" + portal + "' AND ";
    // FORMAT rounds to two decimals and returns text, so it can be compared with spent directly.
    // From 1000 upwards it would add thousands separators, which the expected text would then need
    // too.
    EXPECT_EQ(One("SELECT FORMAT(" + walletBefore + " - balance, 2) FROM wallet" + where + "wallet = '" + account + "'"),
              spent);
    // SPEND rows are negative, hence the minus sign. SUM over no rows is NULL, and COALESCE turns
    // that into 0 so that an account without payments reads "0.00".
    EXPECT_EQ(One("SELECT FORMAT(COALESCE(-SUM(amount), 0), 2) FROM walltrans" + where + "wallet = '" + account +
                  "' AND type = 'SPEND'"),
              spent);
    EXPECT_EQ(One("SELECT FORMAT(COALESCE(SUM(debit), 0), 2) FROM gl" + where + "account = '" + account +
                  "' AND coa = '2200'"),
              spent);
    EXPECT_EQ(One("SELECT FORMAT(COALESCE(SUM(credit), 0), 2) FROM gl" + where + "account = '" + account +
                  "' AND coa = '1100'"),
              spent);
    // The condition on the transaction leaves out payments seeded through Arrear, which name no
    // transaction; only those made by the settlement count.
    EXPECT_EQ(One("SELECT FORMAT(COALESCE(SUM(amount), 0), 2) FROM specialarrears" + where + "account = '" + account +
                  "' AND payplan = 'payment' AND `transaction` != 0"),
              spent);
    // Sums debts and payments per arrears. A debt of -30 with payments of 10 and 20 gives 0 and
    // passes; anything above 0 means more was paid than owed.
    EXPECT_EQ(One("SELECT COUNT(*) FROM (SELECT arrearsid FROM specialarrears" + where + "account = '" + account +
                  "' GROUP BY arrearsid HAVING SUM(amount) > 0) x"),
              "0")
        << "an arrear was overpaid";
  }

  // Static, because gtest builds a new fixture object for each test while the database is made
  // once per suite.
  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

// One row for Arrear, with a negative amount for a debt. The defaults make a plain debt; a case
// sets payplan to "payment" for money already paid.
struct Debt {
  int id;
  std::string amount;
  std::string start;
  std::string type = "WATER";
  std::string payplan = "100%";
};

// A wallet, the rows that exist beforehand, and what one settlement should do with them. An empty
// payments list goes with a spent of "0.00".
struct PayCase {
  std::string name;
  std::string wallet;
  std::vector<Debt> debts;
  std::string spent;                    // FORMAT(..., 2) text
  std::vector<std::string> payments;    // "arrearsid:amount" in insertion order
  bool noMeter = false;
};

TEST_F(WalletPayTest, OneAccountPaysItsOldestArrearsFirst) {
  // The amount spent is the smallest of the wallet, the net debt and what the payable arrears owe.
  // In the first case 50 pays arrears 1 in full and leaves 20 for arrears 2, which is inserted
  // first to show that the start date decides. With a wallet of 100, a debt of 30 and a REVERSAL
  // of 40, the net debt is 70, but only 30 can be paid.
  const std::vector<PayCase> cases = {
      {"wallet below the debt: the last arrear takes the rest",
       "50.00",
       {{2, "-40.00", "2024-02-01"}, {1, "-30.00", "2024-01-01"}},
       "50.00",
       {"1:30.0000", "2:20.0000"}},
      {"wallet above the debt: the net debt is spent",
       "100.00",
       {{1, "-30.00", "2024-01-01"}, {2, "-40.00", "2024-02-01"}},
       "70.00",
       {"1:30.0000", "2:40.0000"}},
      {"one arrear larger than the wallet", "20.00", {{1, "-30.00", "2024-01-01"}}, "20.00", {"1:20.0000"}},
      {"the wallet pays the first arrear exactly",
       "30.00",
       {{1, "-30.00", "2024-01-01"}, {2, "-40.00", "2024-02-01"}},
       "30.00",
       {"1:30.0000"}},
      {"a part-paid arrear owes only the rest",
       "50.00",
       {{1, "-30.00", "2024-01-01"}, {1, "10.00", "", "WATER", "payment"}, {2, "-40.00", "2024-02-01"}},
       "50.00",
       {"1:20.0000", "2:30.0000"}},
      {"two debt rows of one arrears are one arrear, never paid twice",
       "90.00",
       {{1, "-30.00", "2024-01-01"}, {1, "-20.00", "2024-01-01"}, {2, "-40.00", "2024-02-01"}},
       "90.00",
       {"1:50.0000", "2:40.0000"}},
      {"reversal debts are owed but no arrear to pay", "50.00", {{1, "-30.00", "2024-01-01", "REVERSAL"}}, "0.00", {}},
      {"a credit beside the arrears: spent at most what the arrears owe",
       "100.00",
       {{1, "-30.00", "2024-01-01"}, {2, "-40.00", "2024-01-01", "REVERSAL"}},
       "30.00",
       {"1:30.0000"}},
      {"a customer without a meter is settled too", "10.00", {{1, "-30.00", "2024-01-01"}}, "10.00", {"1:10.0000"},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs empty tables, since all of them use account A1 and count rows over whole
    // tables.
    SetUp();
    Customer("demo", "A1", c.wallet, c.noMeter);
    for (const auto& d : c.debts) Arrear("demo", "A1", d.id, d.amount, d.start, d.type, d.payplan);
    ASSERT_TRUE(wallet::ApplyAccountWalletsToArrears(ctx_, *pool_, "demo", "cashier"));
    ExpectBalanced("demo", "A1", c.wallet, c.spent);
    // Ordering by uniq gives the order in which the payments were written, so this checks the
    // sequence as well as the amounts. Columns hold four decimals, hence "1:30.0000".
    EXPECT_EQ(Column(*pool_, "SELECT CONCAT(arrearsid, ':', amount) FROM specialarrears WHERE payplan = 'payment' "
                             "AND `transaction` != 0 ORDER BY uniq"),
              c.payments);
    // With nothing spent there must not even be an empty transaction, and the checks below would
    // find no row to read.
    if (c.spent == "0.00") {
      EXPECT_EQ(One("SELECT COUNT(*) FROM transactions"), "0");
      continue;
    }
    // CONCAT_WS skips NULL but keeps empty strings. The bars expected without a meter therefore
    // show that location, serial number and tariff are stored as empty strings. The added "00"
    // turns 50.00 into the stored 50.0000.
    EXPECT_EQ(Column(*pool_, "SELECT CONCAT_WS('|', type, status, paid, amount, arrears, source, locid, serialnumber, "
                             "tariff, login) FROM transactions"),
              std::vector<std::string>{"wallet|APPROVED|" + c.spent + "00|" + c.spent + "00|" + c.spent +
                                       "00|api|" + (c.noMeter ? "|||" : "L-A1|M-demo-A1|RES|") + "cashier"});
    // The journal row, the debit and each credit point at that transaction.
    const std::string id = One("SELECT uniq FROM transactions");
    EXPECT_EQ(One("SELECT CONCAT_WS('|', `transaction`, status, source) FROM walltrans"), id + "|ACCEPTED|web");
    // Counts distinct pairs, so all ledger rows of the settlement have to share both the
    // transaction and the creation time.
    EXPECT_EQ(One("SELECT COUNT(DISTINCT `transaction`, created) FROM gl"), "1");
    EXPECT_EQ(One("SELECT GROUP_CONCAT(DISTINCT source) FROM gl"), "vorla-api");
  }
}

TEST_F(WalletPayTest, NothingToPayWritesNothing) {
  // Each account lacks a different condition for a payment: a debt, money in the wallet, or a debt
  // that is still open.
  Customer("demo", "A1", "50.00");              // a wallet, no arrears
  Customer("demo", "A2", "0.00");               // arrears, no money
  Arrear("demo", "A2", 1, "-30.00", "2024-01-01");
  Customer("demo", "A3", "5.00");               // arrears paid off
  Arrear("demo", "A3", 1, "-30.00", "2024-01-01");
  Arrear("demo", "A3", 1, "30.00", "", "WATER", "payment");
  ASSERT_TRUE(wallet::ApplyAccountWalletsToArrears(ctx_, *pool_, "demo", "cashier"));
  for (const char* t : {"transactions", "walltrans", "gl"}) EXPECT_EQ(One(std::string("SELECT COUNT(*) FROM ") + t), "0");
  // The three rows are the seeded ones, one for A2 and two for A3, so no payment row was added.
  EXPECT_EQ(One("SELECT COUNT(*) FROM specialarrears"), "3");
}

// The same account number in two portals: each run pays only its own
// portal's arrears from its own portal's wallet.
TEST_F(WalletPayTest, ArrearsOfTwoPortalsNeverMix) {
  Customer("demo", "A1", "50.00");
  Customer("other", "A1", "80.00");
  // The other portal's debt is older and its wallet larger, so a query that forgot the portal
  // would pay this debt first or draw on this money.
  Arrear("other", "A1", 1, "-60.00", "2023-01-01");
  Arrear("demo", "A1", 1, "-20.00", "2024-01-01");
  ASSERT_TRUE(wallet::ApplyAccountWalletsToArrears(ctx_, *pool_, "demo", "cashier"));
  ExpectBalanced("demo", "A1", "50.00", "20.00");
  // The run for demo must leave this account untouched, so all of its sums are zero.
  ExpectBalanced("other", "A1", "80.00", "0.00");
  EXPECT_EQ(One("SELECT balance FROM wallet WHERE portal = 'other'"), "80.0000");
  EXPECT_EQ(One("SELECT GROUP_CONCAT(DISTINCT portal) FROM gl"), "demo");
}

// Many runs over one portal at once: each wallet is spent once, and each
// account's rows balance.
TEST_F(WalletPayTest, ConcurrentRunsSpendEachWalletOnce) {
  // Each wallet of 45 meets debts of 30 and 40. The first settlement pays 30 and 15 and leaves 25
  // owing, so later runs still find a debt and only the emptied wallet stops them. A run working
  // from an old balance would show up as a second payment.
  const int kAccounts = 6;
  for (int i = 0; i < kAccounts; ++i) {
    const std::string a = "C" + std::to_string(i);
    Customer("demo", a, "45.00");
    Arrear("demo", a, 1, "-30.00", "2024-01-01");
    Arrear("demo", a, 2, "-40.00", "2024-02-01");
  }
  // Atomic because the threads add to it at the same time; the assertion waits until they are
  // done.
  std::atomic<int> failed{0};
  {
    // Each jthread joins when the vector is destroyed, so the inner block ends only after all runs
    // have finished. Without it the checks would read the tables while runs were still writing.
    std::vector<std::jthread> runs;
    for (int w = 0; w < 12; ++w)
      runs.emplace_back([&] {
        if (!wallet::ApplyAccountWalletsToArrears(ctx_, *pool_, "demo", "cashier")) ++failed;
      });
  }
  EXPECT_EQ(failed.load(), 0);
  for (int i = 0; i < kAccounts; ++i) {
    const std::string a = "C" + std::to_string(i);
    ExpectBalanced("demo", a, "45.00", "45.00");
    // Twelve runs saw each account, yet only one of them may have left a transaction.
    EXPECT_EQ(One("SELECT COUNT(*) FROM transactions WHERE account = '" + a + "'"), "1") << a;
  }
}

// A suite of its own, with its own database, that reuses the helpers and the emptying of tables.
class WalletBalanceTest : public WalletPayTest {};

TEST_F(WalletBalanceTest, OneMeterOfTheCustomerOnly) {
  Customer("demo", "A1", "12.34");
  // Gives the customer a second name to be found by: the first read asks for K-A1, and the answer
  // still carries the account number A1.
  Exec("UPDATE customers SET contract = 'K-A1' WHERE account = 'A1'");
  Customer("demo", "A2", "1.00");
  Customer("other", "B1", "9.00");
  // The id differs from the serial number, so a lookup by each can be told apart. The value in
  // amiwallet makes this meter read the unit wallet, unlike the one made by Customer.
  Exec("INSERT INTO meters (portal, serialnumber, id, account, units, created, amiwallet) VALUES "
       "('demo', 'U1', 'DEV-U1', 'A1', 'kWh', '2020-01-01 00:00:00', 'units')");
  Exec("INSERT INTO unitwalltrans (portal, account, units, amount, created, type) VALUES "
       "('demo', 'A1', 'kWh', 12.3456, '2024-01-02 00:00:00', 'BUY')");
  // The stored balance is seeded next to the journal row because the two kinds of read differ: a
  // current balance comes from here, a dated one from the journal.
  Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', 'A1', 'kWh', 12.3456)");
  const auto zero = database::ZeroTime();

  auto cur = wallet::GetWalletBal(ctx_, *pool_, "demo", "K-A1", "DEV-U1", zero);
  ASSERT_TRUE(cur) << cur.error().msg;
  // Asked by device ID, the result is still keyed by serial number, and the stored balance keeps
  // its four decimals.
  EXPECT_EQ(wallet::ToJSON(*cur).dump(), R"({"account":"A1","meter":{"U1":{"unit_balance":12.3456,"units":"kWh"}}})");
  auto dated = wallet::GetWalletBal(ctx_, *pool_, "demo", "A1", "U1", std::chrono::sys_days{std::chrono::year{2025} / 1 / 1});
  ASSERT_TRUE(dated) << dated.error().msg;
  // The dated balance is rounded to two decimals, so 12.3456 becomes 12.35.
  EXPECT_EQ(wallet::ToJSON(*dated).dump(), R"({"account":"A1","meter":{"U1":{"unit_balance":12.35,"units":"kWh"}}})");
  auto money = wallet::GetWalletBal(ctx_, *pool_, "demo", "A1", "M-demo-A1", zero);
  ASSERT_TRUE(money) << money.error().msg;
  // Money is reported as a whole number of cents, 12.34 as 1234, together with the portal's
  // currency.
  EXPECT_EQ(wallet::ToJSON(*money).dump(),
            R"({"account":"A1","meter":{"M-demo-A1":{"currency_balance":{"amount":1234,"currency":"USD"}}}})");

  // Another account's meter, and another portal's, are no meter of A1.
  for (const char* meter : {"M-demo-A2", "M-other-B1"}) {
    // A2 is in the same portal and B1 in another, so the lookup has to be limited by account as
    // well as by portal. The error repeats the requested name as both serial number and ID, since
    // either could have been meant.
    auto r = wallet::GetWalletBal(ctx_, *pool_, "demo", "A1", meter, zero);
    ASSERT_FALSE(r) << meter;
    EXPECT_EQ(r.error().msg, std::string("failed looking up meter information: no meter found with serial number: ") +
                                 meter + " or ID: " + meter);
  }
}

TEST_F(WalletBalanceTest, BulkBalancesOfManyAccountsEndOnTheFirstFailure) {
  std::vector<std::string> accounts;
  std::string sql;
  for (int i = 0; i < 200; ++i) {
    const std::string a = "B" + std::to_string(1000 + i);
    accounts.push_back(a);
    // Collects all customers into a single INSERT; the comma goes before each row but the first.
    sql += std::string(sql.empty() ? "" : ", ") + "('demo', '" + a + "', 'N')";
  }
  Exec("INSERT INTO customers (portal, account, name) VALUES " + sql);
  // Derives one meter, and below one wallet, from each customer present at this moment. NOMETERS
  // is added later and so gets neither.
  Exec("INSERT INTO meters (portal, serialnumber, account, created, amiwallet) SELECT 'demo', CONCAT('M', account), "
       "account, '2020-01-01 00:00:00', 'currency' FROM customers");
  Exec("INSERT INTO wallet (portal, wallet, balance) SELECT 'demo', account, 2.5 FROM customers");
  accounts.push_back(accounts.front());  // a repeat counts once

  auto all = wallet::GetBulkWalletBalances(ctx_, *pool_, "demo", accounts, database::ZeroTime());
  ASSERT_TRUE(all) << all.error().msg;
  // 201 names were asked for, and the repeated one does not give a second balance.
  ASSERT_EQ(all->size(), 200u);
  for (const auto& b : *all) {
    ASSERT_EQ(b.Meter.size(), 1u) << b.Account;
    // The wallet holds 2.5, which is 250 cents.
    EXPECT_EQ(b.Meter.begin()->second.CurrWall->Amount(), 250) << b.Account;
  }

  struct Failing {
    std::string account;
    std::string error;
  };
  Exec("INSERT INTO customers (portal, account, name) VALUES ('demo', 'NOMETERS', 'N')");
  // The empty name is looked up like any other and fails, which leaves two spaces in its message.
  for (const auto& f : std::vector<Failing>{{"NOSUCH", "failed looking up account NOSUCH on portal demo"},
                                            {"", "failed looking up account  on portal demo"},
                                            {"NOMETERS", "failed fetching list of meters on account NOMETERS"}}) {
    SCOPED_TRACE(f.account);
    auto list = accounts;
    // The failing account goes in the middle, with good ones on both sides. The call must return
    // the error alone, not the balances that could be read.
    list.insert(list.begin() + 100, f.account);
    auto r = wallet::GetBulkWalletBalances(ctx_, *pool_, "demo", list, database::ZeroTime());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().msg, f.error);
  }
}

TEST_F(WalletBalanceTest, BulkBalancesAreTheSingleReadsInAFixedNumberOfStatements) {
  // Account Ni has a currency meter, a kWh meter and a meter of neither
  // wallet; every third also a Wh meter. Every other account has its wallet
  // rows, the others none; every fourth has no journal up to the end date.
  // Accounts are asked by contract number or in another letter case too.
  auto fill = [&](int n) {
    // The lambda runs once per size and numbers its accounts from N100 each time, so rows of the
    // smaller run would collide with the next.
    Exec("DELETE FROM customers");
    Exec("DELETE FROM meters");
    Exec("DELETE FROM wallet");
    Exec("DELETE FROM unitwallet");
    Exec("DELETE FROM walltrans");
    Exec("DELETE FROM unitwalltrans");
    std::vector<std::string> asked;
    for (int i = 0; i < n; ++i) {
      const std::string a = "N" + std::to_string(100 + i), q = "'" + a + "'";
      Exec("INSERT INTO customers (portal, account, contract, name) VALUES ('demo', " + q + ", 'K-" + a + "', 'N')");
      // The prefix tells the kind of meter: C reads the currency wallet, U the unit wallet and X
      // neither. An X meter still has to appear in the result.
      Exec("INSERT INTO meters (portal, serialnumber, account, units, created, amiwallet) VALUES "
           "('demo', 'C" + a + "', " + q + ", 'kWh', '2020-01-01 00:00:00', 'currency'), "
           "('demo', 'U" + a + "', " + q + ", 'kWh', '2020-01-01 00:00:00', 'units'), "
           "('demo', 'X" + a + "', " + q + ", 'kWh', '2020-01-01 00:00:00', 'none')");
      if (i % 3 == 0)
        Exec("INSERT INTO meters (portal, serialnumber, account, units, created, amiwallet) VALUES "
             "('demo', 'W" + a + "', " + q + ", 'Wh', '2020-01-01 00:00:00', 'units')");
      if (i % 2 == 0) {
        // The balance is put together as text, so i = 4 gives 4.25 in the currency wallet and
        // 4.125 in the unit wallet.
        Exec("INSERT INTO wallet (portal, wallet, balance) VALUES ('demo', " + q + ", " + std::to_string(i) + ".25)");
        // Only the kWh row is seeded, so each Wh wallet is missing until a current read makes it.
        Exec("INSERT INTO unitwallet (portal, account, units, balance) VALUES ('demo', " + q + ", 'kWh', " +
             std::to_string(i) + ".125)");
      }
      if (i % 4 != 0) {
        // The row of 2026 lies after the end date used below and must stay out of the dated sum.
        Exec("INSERT INTO walltrans (portal, wallet, type, amount, created) VALUES ('demo', " + q + ", 'FUND', " +
             std::to_string(i) + ".5, '2024-01-01 00:00:00'), ('demo', " + q + ", 'FUND', 1, '2026-01-01 00:00:00')");
        // The Wh entry is written even for accounts without a Wh meter. It must not leak into
        // their kWh balance, so the sums have to be kept apart by unit.
        Exec("INSERT INTO unitwalltrans (portal, account, type, amount, units, created) VALUES ('demo', " + q +
             ", 'ADJ', " + std::to_string(i) + ".333, 'kWh', '2024-01-01 00:00:00'), ('demo', " + q +
             ", 'ADJ', 2, 'Wh', '2024-01-02 00:00:00')");
      }
      // Of five accounts one is asked by contract and one with a small n, for example K-N101 and
      // n102. The second relies on the database comparing names without regard to case.
      asked.push_back(i % 5 == 1 ? "K-" + a : i % 5 == 2 ? "n" + a.substr(1) : a);
    }
    return asked;
  };
  // The same balances one meter at a time, as the single reads give them.
  auto single = [&](const std::vector<std::string>& asked, database::Time end) {
    std::vector<std::string> out;
    auto sorted = asked;
    // The bulk read returns its balances ordered by the name as asked, so the single reads have to
    // follow the same byte order: K-N101, N100, n102.
    std::ranges::sort(sorted);
    for (const auto& a : sorted) {
      wallet::Balance b;
      // Keeps the name as it was asked, a contract number included, because the bulk result labels
      // its balances that way.
      b.Account = a;
      auto c = database::GetCustomer(ctx_, *pool_, "demo", a);
      EXPECT_TRUE(c) << a;
      // EXPECT_TRUE does not leave the lambda, so this keeps an empty result from being
      // dereferenced.
      if (!c) continue;
      const database::CustomerRef ref{c->Portal, c->Account};
      for (const auto& serial : database::GetAllMetersOnCustomer(*pool_, ref).Serials) {
        auto m = database::GetCustomerMeter(*pool_, ref, serial);
        EXPECT_TRUE(m) << serial;
        if (!m) continue;
        // A zero end time asks for the current balance, any other for the balance up to that date.
        auto w = database::IsZero(end) ? wallet::GetCurrentBalanceByMeter(ctx_, *pool_, ref, *m)
                                       : wallet::GetBalanceByMeterToDate(ctx_, *pool_, ref, *m, end);
        // A meter whose balance cannot be read keeps an entry with an empty balance instead of
        // dropping out of the list.
        b.Meter[serial] = w ? *w : wallet::WalletBalance{};
      }
      out.push_back(wallet::ToJSON(b).dump());
    }
    return out;
  };
  auto bulk = [&](const std::vector<std::string>& asked, database::Time end, int& statements) {
    // The wrapper passes the statements on to the pool and counts them. It is made anew for each
    // call, so the count covers one bulk read.
    testing::CountingDB db(*pool_);
    auto r = wallet::GetBulkWalletBalances(ctx_, db, "demo", asked, end);
    statements = db.statements;
    std::vector<std::string> out;
    EXPECT_TRUE(r) << r.error().msg;
    // On failure the list stays empty, and the comparison in the caller fails too.
    if (r)
      for (const auto& b : *r) out.push_back(wallet::ToJSON(b).dump());
    return out;
  };
  // Falls between the journal rows of 2024, which count, and those of 2026, which do not.
  const database::Time dated = std::chrono::sys_days{std::chrono::year{2025} / 1 / 1};
  // The same statement counts are expected for 3 and for 40 accounts, which shows that they do not
  // grow with the number of accounts.
  for (int n : {3, 40}) {
    SCOPED_TRACE(n);
    auto asked = fill(n);
    int first = 0, again = 0, onDate = 0;
    // Dated first: it makes no wallet row.
    auto datedBulk = bulk(asked, dated, onDate);
    // Only accounts with an even i were given a wallet: 2 of 3, or 20 of 40. The count is
    // unchanged, so the dated read created nothing.
    EXPECT_EQ(One("SELECT COUNT(*) FROM wallet"), std::to_string((n + 1) / 2));
    EXPECT_EQ(datedBulk, single(asked, dated));
    // The current balances make the missing rows, one per wallet.
    auto current = bulk(asked, database::ZeroTime(), first);
    // Each account has a currency meter, so each one now has a wallet row.
    EXPECT_EQ(One("SELECT COUNT(*) FROM wallet"), std::to_string(n));
    // One kWh wallet per account plus a Wh wallet for every third: 3 + 1 = 4 rows, or 40 + 14 =
    // 54.
    EXPECT_EQ(One("SELECT COUNT(*) FROM unitwallet"), std::to_string(n + (n + 2) / 3));
    EXPECT_EQ(current, single(asked, database::ZeroTime()));
    // The second current read finds all rows in place. It must give the same balances, and its
    // count shows the cost without creating anything.
    EXPECT_EQ(bulk(asked, database::ZeroTime(), again), current);
    // customers, meters, the portal, the currency wallets, the unit wallets;
    // the rows made and read again; the journal sums.
    EXPECT_EQ(again, 5);
    // The first read takes four statements more than the repeat: for each of the two wallet
    // tables, one to make the missing rows and one to read them again.
    EXPECT_EQ(first, 9);
    // A dated read replaces the two wallet reads with two journal sums, so it also comes to five.
    EXPECT_EQ(onDate, 5);
  }
}

}  // namespace
}  // namespace vorla
