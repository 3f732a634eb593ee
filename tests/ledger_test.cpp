// The transaction and ledger store against a real MariaDB: how money columns
// read and write (exact decimal text both ways, half away from zero to the
// cent), the NULL rules, a full write and read of every column, the date-range
// and batch readers, marking a reversal once, ledger postings, and an account
// number present in two portals.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <memory>
#include <string>
#include <vector>

#include "database/wallets.h"
#include "database/database.h"
#include "database/gl.h"
#include "database/systemusers.h"
#include "database/transactions.h"
#include "support/rows.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using currency::Money;
using database::Transaction;

// Runs the transaction and ledger functions against rows that the tests mostly put in with raw
// SQL, and compares what the functions return or leave in the tables. One database is created for
// the suite and its entry kept in a static; SetUp then opens a new pool, empties transactions, gl
// and portals, and puts back three portals. The tests therefore share the schema but not the rows
// of those tables. Exec and Insert write around the code under test, Text reads a single stored
// value, and At turns local clock time into the stored time type.
class LedgerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { entry_ = testing::CreateTestDatabase(testing::UniqueDBName("ledger")); }
  // The portal rows are put back for every test because some tests delete or change them, and
  // reading money depends on them: demo is in USD, other in JMD, and nocur has an empty code for
  // the fallback. A fatal failure here keeps the test body from running.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    Exec("DELETE FROM transactions");
    Exec("DELETE FROM gl");
    Exec("DELETE FROM portals");
    Exec("INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'USD'), "
         "('other', 'Other', 'JMD'), ('nocur', 'No currency', '')");
  }

  // ASSERT_TRUE returns from this helper only, so a test runs on after a failed statement, though
  // it is still marked as failed.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Returns the new row's key. ASSERT macros need a void function, so a failure is recorded with
  // EXPECT and the caller goes on with key 0.
  int64_t Insert(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    EXPECT_TRUE(r) << sql << ": " << (r ? "" : r.error().msg);
    return r ? static_cast<int64_t>(r->lastInsertId) : 0;
  }
  std::string Text(const std::string& sql, int64_t id) { return testing::One(*pool_, sql, id); }
  database::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    // The sum is a clock time without a zone. to_sys turns it into the instant at which the
    // database's zone shows that time, and throws for a time that a clock change skips or repeats,
    // so tests must use others.
    auto local = date::local_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                 std::chrono::seconds{s};
    return pool_->Zone() ? pool_->Zone()->to_sys(local) : database::Time{local.time_since_epoch()};
  }

  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

// Values with more than two decimals tell rounding rules apart: 0.125 must give 13 cents where
// rounding to even would give 12, and 1.005 must give 101 where a detour through a binary double,
// which holds slightly less than 1.005, could give 100. The negative twins show that halves go
// away from zero, not upwards.
TEST_F(LedgerTest, MoneyColumnsReadExactlyHalfAwayFromZero) {
  struct Case {
    const char* column;
    std::string value;
    int64_t minor;
  };
  const std::vector<Case> cases = {
      {"paid", "0.125", 13},   {"paid", "-0.125", -13}, {"paid", "1.005", 101}, {"paid", "-1.005", -101},
      {"paid", "12.34", 1234}, {"paid", "NULL", 0},     {"arrears", "0.5", 50}, {"bt10amt", "-7.777", -778},
      {"levy3", "NULL", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.column) + " = " + c.value);
    int64_t id = Insert("INSERT INTO transactions (portal, type, " + std::string(c.column) + ") VALUES ('demo', 'cash', " +
                        c.value + ")");
    auto t = database::GetTransaction(ctx_, *pool_, id);
    ASSERT_TRUE(t) << t.error().msg;
    // Column names count from 1 and the arrays from 0, so bt10amt is BTs[9] and levy3 is Levy[2].
    // A new column in the cases needs its own branch, since an unmatched name falls through to
    // Levy[2].
    Money got = std::string(c.column) == "paid"      ? t->Paid
                : std::string(c.column) == "arrears" ? t->Arrears
                : std::string(c.column) == "bt10amt" ? t->BTs[9].Amt
                                                     : t->Levy[2].Amt;
    EXPECT_EQ(got, Money(c.minor, "USD"));
  }
}

TEST_F(LedgerTest, WriteAndReadEveryColumn) {
  Transaction t = database::NewTransaction("demo", "cashier1", "A1", "L1", "M1", "USD");
  t.Created = At(2024, 3, 5, 10, 11, 12);
  t.LastMod = At(2024, 3, 5, 10, 11, 13);
  t.Type = "cash";
  t.CreditCard = {"4111", "AUTH", "CCT"};
  t.Transaction = "ext-1";
  t.PayInfo = "pi";
  t.Status = database::kApproved;
  t.STSToken = "1234-5678";
  t.Tariff = "RES";
  t.SubTariff = "PrePaid";
  t.Paid = Money(1234, "USD");
  t.Currency = "USD";
  t.Amount = Money(-5, "USD");
  t.Services = Money(100050, "USD");
  t.Wh = 12345;
  t.Other = Money(1, "USD");
  for (size_t i = 0; i < t.BTs.size(); ++i) t.BTs[i] = {static_cast<int64_t>(i * 10), Money(static_cast<int64_t>(i), "USD")};
  t.Levy[1].Amt = Money(250, "USD");
  t.MgmtFee = Money(99, "USD");
  t.Description = "all columns";
  t.BatchNum = 7;
  t.VendorTrans = 3;
  t.VendorNumber = "V1";
  t.Check = {42, "Cheque", "Bank"};
  t.GovNum = "G";
  t.Gnt = "gnt";
  t.TID = "tid";
  t.Units = "kWh";
  t.Arrears = Money(-300, "USD");
  auto id = database::InsertTransaction(ctx_, *pool_, t);
  ASSERT_TRUE(id) << id.error().msg;
  t.Uniq = *id;
  auto back = database::GetTransaction(ctx_, *pool_, *id);
  ASSERT_TRUE(back) << back.error().msg;
  // Comparing the JSON covers many fields in one go, but just those that ToJSON writes; a field it
  // left out would go unchecked here.
  EXPECT_EQ(database::ToJSON(*back, pool_->Zone()).dump(), database::ToJSON(t, pool_->Zone()).dump());
  // Written as exact decimal text.
  EXPECT_EQ(Text("SELECT paid FROM transactions WHERE uniq = ?", *id), "12.3400");
  EXPECT_EQ(Text("SELECT amount FROM transactions WHERE uniq = ?", *id), "-0.0500");
  EXPECT_EQ(Text("SELECT services FROM transactions WHERE uniq = ?", *id), "1000.5000");
  EXPECT_EQ(Text("SELECT arrears FROM transactions WHERE uniq = ?", *id), "-3.0000");

  // The log form leaves out the login, the token and the card and cheque details.
  auto log = database::LogObject(*back, pool_->Zone()).dump();
  for (const char* hidden : {"cashier1", "1234-5678", "4111", "AUTH", "Cheque", "\"tid\""})
    EXPECT_EQ(log.find(hidden), std::string::npos) << hidden;
  EXPECT_NE(log.find("\"paid\":\"$12.34\""), std::string::npos) << log;
}

TEST_F(LedgerTest, NullRules) {
  // A NULL in a column that must hold a value fails the whole read.
  int64_t badLoc = Insert("INSERT INTO transactions (portal, type, locid) VALUES ('demo', 'cash', 'x')");
  // The column is normally NOT NULL, so it must be altered before a NULL can be stored. The order
  // of the next steps matters: read, delete the row, then restore the column, because the NULL row
  // would stand in the way of NOT NULL.
  Exec("ALTER TABLE transactions MODIFY locid VARCHAR(64) NULL");
  Exec("UPDATE transactions SET locid = NULL WHERE uniq = " + std::to_string(badLoc));
  auto bad = database::GetTransaction(ctx_, *pool_, badLoc);
  Exec("DELETE FROM transactions WHERE uniq = " + std::to_string(badLoc));
  Exec("ALTER TABLE transactions MODIFY locid VARCHAR(64) NOT NULL DEFAULT 'unassigned'");
  // Checked only now because a failed ASSERT leaves the test at once, which would leave the column
  // nullable for later tests in the same database.
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg.rfind("failed to get transaction details: ", 0), 0u) << bad.error().msg;

  // Optional columns NULL: texts empty, numbers 0, times one second past the local epoch.
  int64_t id = Insert(
      "INSERT INTO transactions (portal, type, created, lastmod, ccnum, cctrans, payinfo, ststoken, description, "
      "batchnum, checknum, govnum, bt1wh) VALUES ('nocur', 'cash', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL, "
      "NULL, NULL, NULL)");
  auto t = database::GetTransaction(ctx_, *pool_, id);
  ASSERT_TRUE(t) << t.error().msg;
  // A NULL time comes back as a fixed value, 00:00:01 on 1 January 1970 in the database's zone, so
  // a caller cannot tell it from a row that really holds that time.
  EXPECT_EQ(t->Created, At(1970, 1, 1, 0, 0, 1));
  EXPECT_EQ(t->LastMod, At(1970, 1, 1, 0, 0, 1));
  EXPECT_EQ(t->BatchNum, 0);
  EXPECT_EQ(t->BTs[0].Wh, 0);
  EXPECT_TRUE(t->STSToken.empty());
  // A portal without a currency code reads in USD.
  EXPECT_EQ(t->Paid, Money(0, "USD"));

  auto missing = database::GetTransaction(ctx_, *pool_, id + 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, ErrorKind::NotFound);
  int64_t orphan = Insert("INSERT INTO transactions (portal, type) VALUES ('gone', 'cash')");
  auto noPortal = database::GetTransaction(ctx_, *pool_, orphan);
  ASSERT_FALSE(noPortal);
  EXPECT_EQ(noPortal.error().msg.rfind("failed to parse portal information: ", 0), 0u) << noPortal.error().msg;
}

// The rows before and after lie one second outside the range, and start and end lie exactly on its
// ends, so an exclusive comparison would lose a name. The row of portal other also has the account
// mid; without the portal filter, mid would appear twice.
TEST_F(LedgerTest, DateRangeIncludesBothEnds) {
  Exec("INSERT INTO transactions (portal, account, type, created) VALUES "
       "('demo', 'before', 'cash', '2024-01-31 23:59:59'), ('demo', 'start', 'cash', '2024-02-01 00:00:00'), "
       "('demo', 'mid', 'cash', '2024-02-10 12:00:00'), ('demo', 'end', 'cash', '2024-02-29 23:59:59'), "
       "('demo', 'after', 'cash', '2024-03-01 00:00:00'), ('other', 'mid', 'cash', '2024-02-10 12:00:00')");
  auto ts = database::GetTransactionsByDateRange(ctx_, *pool_, "demo", At(2024, 2, 1, 0, 0, 0), At(2024, 2, 29, 23, 59, 59));
  ASSERT_TRUE(ts) << ts.error().msg;
  std::vector<std::string> accounts;
  for (const auto& t : *ts) accounts.push_back(t.Account);
  std::sort(accounts.begin(), accounts.end());
  EXPECT_EQ(accounts, (std::vector<std::string>{"end", "mid", "start"}));

  // One unreadable row fails the whole list.
  Exec("INSERT INTO transactions (portal, account, type, created) VALUES ('demo', 'x', 'cash', '2024-02-11 00:00:00')");
  // Without its portal row a transaction cannot be read, so demo's rows in the range now fail. The
  // call must return an error, not an empty or shortened list.
  Exec("DELETE FROM portals WHERE portal = 'demo'");
  EXPECT_FALSE(database::GetTransactionsByDateRange(ctx_, *pool_, "demo", At(2024, 2, 1, 0, 0, 0), At(2024, 3, 1, 0, 0, 0)));
}

// Three rows miss the wanted batch by one point each: batch 5, login cash2, portal other. Of the
// rest, VC, CC and MGMT are left out, while cash-CC and REVERSAL count: 10.50 + 1000 + 2.25 -
// 10.50 = 1002.25, or 100225 cents.
TEST_F(LedgerTest, BatchSumsLeaveOutCardVoucherAndManagementRows) {
  Exec("INSERT INTO transactions (portal, login, batchnum, type, amount) VALUES "
       "('demo', 'cash1', 4, 'cash', 10.50), ('demo', 'cash1', 4, 'cash', 1000), ('demo', 'cash1', 4, 'cash-CC', 2.25), "
       "('demo', 'cash1', 4, 'VC', 100), ('demo', 'cash1', 4, 'CC', 100), ('demo', 'cash1', 4, 'MGMT', 100), "
       "('demo', 'cash1', 5, 'cash', 100), ('demo', 'cash2', 4, 'cash', 100), ('other', 'cash1', 4, 'cash', 100), "
       "('demo', 'cash1', 4, 'REVERSAL', -10.50)");
  database::SystemUser u;
  u.Portal = "demo";
  u.Login = "cash1";
  auto sum = database::GetTransactionsForBatch(ctx_, *pool_, u, 4);
  ASSERT_TRUE(sum) << sum.error().msg;
  EXPECT_EQ(*sum, Money(100225, "USD"));
  auto byType = database::TransactionBatchAmtByType(ctx_, *pool_, u, 4);
  ASSERT_TRUE(byType) << byType.error().msg;
  std::vector<std::string> got;
  for (const auto& a : *byType) got.push_back(a.Type + "=" + a.Amount);
  std::sort(got.begin(), got.end());
  // The two cash rows form one group, 10.50 + 1000 = 1010.50. The order is that of std::sort on
  // bytes: capital R before c, and '-' before '=', which puts cash-CC ahead of cash.
  EXPECT_EQ(got, (std::vector<std::string>{"REVERSAL=-$10.50", "cash-CC=$2.25", "cash=$1,010.50"}));

  auto none = database::GetTransactionsForBatch(ctx_, *pool_, u, 99);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, Money(0, "USD"));
  auto noneByType = database::TransactionBatchAmtByType(ctx_, *pool_, u, 99);
  ASSERT_TRUE(noneByType);
  EXPECT_TRUE(noneByType->empty());
  u.Portal = "gone";
  EXPECT_FALSE(database::GetTransactionsForBatch(ctx_, *pool_, u, 4));
}

// A reversal overwrites a stored token with zeros but leaves an empty token empty. The substatus
// is therefore checked on the row without a token, where the token column cannot show that the
// reversal took place.
TEST_F(LedgerTest, ReversalMarksOnce) {
  int64_t withToken = Insert("INSERT INTO transactions (portal, type, ststoken) VALUES ('demo', 'cash', '1234-5678-9012')");
  int64_t without = Insert("INSERT INTO transactions (portal, type, ststoken) VALUES ('demo', 'cash', '')");
  ASSERT_TRUE(database::ReverseTransaction(ctx_, *pool_, withToken));
  ASSERT_TRUE(database::ReverseTransaction(ctx_, *pool_, without));
  EXPECT_EQ(Text("SELECT ststoken FROM transactions WHERE uniq = ?", withToken), "00000000000000000000");
  EXPECT_EQ(Text("SELECT ststoken FROM transactions WHERE uniq = ?", without), "");
  EXPECT_EQ(Text("SELECT substatus FROM transactions WHERE uniq = ?", without), "REVERSED");

  auto again = database::ReverseTransaction(ctx_, *pool_, withToken);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, ErrorKind::Conflict);
  auto missing = database::ReverseTransaction(ctx_, *pool_, without + 1000);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "failed to check transacaton for an STS token, sql: no rows in result set");
}

TEST_F(LedgerTest, LedgerPostings) {
  int64_t id = Insert("INSERT INTO transactions (portal, account, type) VALUES ('demo', 'A1', 'wallet')");
  auto t = database::GetTransaction(ctx_, *pool_, id);
  ASSERT_TRUE(t);
  database::GL g;
  g.Portal = "demo";
  g.Login = "clerk";
  g.Account = "A1";
  g.Created = At(2024, 5, 6, 7, 8, 9);
  g.Source = "vorla-api";
  g.TransID = std::to_string(id);
  g.COA = "2200";
  g.Debit = Money(1005, "USD");
  g.Description = "paid";
  g.ArrearID = 3;
  g.Batch = 2;
  g.ARTrans = 1;
  g.VendorNumber = "V";
  ASSERT_TRUE(database::AddGLEntry(ctx_, *pool_, g));
  EXPECT_EQ(Text("SELECT debit FROM gl WHERE `transaction` = ?", id), "10.0500");
  EXPECT_EQ(Text("SELECT credit FROM gl WHERE `transaction` = ?", id), "0.0000");
  EXPECT_EQ(Text("SELECT exported FROM gl WHERE `transaction` = ?", id), "0000-00-00 00:00:00");
  // Another account's posting of the same transaction, and raw rows with an
  // arrears id that is not a number and a NULL debit.
  g.Account = "B2";
  // This posting differs from the first in its account alone. GetTransactionGLs is given a
  // transaction of account A1, so of the three rows stored for this key it must return two.
  ASSERT_TRUE(database::AddGLEntry(ctx_, *pool_, g));
  Exec("INSERT INTO gl (portal, account, `transaction`, coa, debit, credit, arrearid) VALUES ('demo', 'A1', '" +
       std::to_string(id) + "', '1100', NULL, 0.125, 'abc')");

  auto gls = database::GetTransactionGLs(ctx_, *pool_, *t);
  ASSERT_TRUE(gls) << gls.error().msg;
  ASSERT_EQ(gls->size(), 2u);
  const auto& a = (*gls)[0].COA == "2200" ? (*gls)[0] : (*gls)[1];
  const auto& b = (*gls)[0].COA == "2200" ? (*gls)[1] : (*gls)[0];
  // g is brought in line with what a read must give: the account changed above goes back, and the
  // credit becomes zero, since a side left unset is stored as 0.0000.
  g.Account = "A1";
  g.Credit = Money(0, "USD");
  EXPECT_EQ(database::ToJSON(a, pool_->Zone()).dump(), database::ToJSON(g, pool_->Zone()).dump());
  EXPECT_EQ(b.ArrearID, 0);
  EXPECT_EQ(b.Debit, Money(0, "USD"));
  EXPECT_EQ(b.Credit, Money(13, "USD"));

  // The ledger keeps an empty currency code as it is.
  Exec("UPDATE portals SET mnytext = '' WHERE portal = 'demo'");
  // Assigning to gls replaces the list that a and b refer into, so neither may be used from here
  // on. GetTransaction turns an empty code into USD; this reader passes it on.
  gls = database::GetTransactionGLs(ctx_, *pool_, *t);
  ASSERT_TRUE(gls);
  EXPECT_EQ((*gls)[0].Debit->Currency(), "");
  t->Portal = "gone";
  auto noPortal = database::GetTransactionGLs(ctx_, *pool_, *t);
  ASSERT_FALSE(noPortal);
  EXPECT_EQ(noPortal.error().msg.rfind("failed to look up portal for GL records, err: ", 0), 0u);
}

TEST_F(LedgerTest, NewRecords) {
  Transaction t = database::NewTransaction("demo", "clerk", "A1", "L1", "M1", "JMD");
  EXPECT_EQ(t.Source, "api");
  EXPECT_TRUE(t.Type.empty() && t.Status.empty() && t.SubStatus.empty());
  EXPECT_FALSE(database::IsZero(t.Created));
  for (const Money* m : {&t.Paid, &t.Wallet, &t.VendorAddTransFee, &t.BTs[9].Amt, &t.Levy[2].Amt})
    EXPECT_EQ(*m, Money(0, "JMD"));

  database::WallTran w;
  w.Portal = "demo";
  w.Wallet = "A1";
  w.Login = "clerk";
  w.Transaction = 42;
  // The wallet becomes the account, and the number 42 the text 42. Debit and credit stay unset, so
  // a caller has to choose the side and the amount before posting.
  database::GL g = database::NewWallTransGL(w);
  EXPECT_EQ(g.Portal + "/" + g.Login + "/" + g.Account + "/" + g.Source + "/" + g.TransID, "demo/clerk/A1/vorla-api/42");
  EXPECT_FALSE(g.Debit || g.Credit);
  EXPECT_FALSE(database::IsZero(g.Created));
}

// Two traps lie in the rows: demo's newest row has an empty token and must be passed over in
// favour of demo-new, and the newest row of all has the same account and meter but belongs to
// portal other.
TEST_F(LedgerTest, LastTokenStaysInItsPortal) {
  Exec("INSERT INTO transactions (portal, account, serialnumber, type, created, ststoken, wh) VALUES "
       "('demo', 'A1', 'M1', 'cash', '2024-01-01 00:00:00', 'demo-old', 1), "
       "('demo', 'A1', 'M1', 'cash', '2024-01-02 00:00:00', 'demo-new', 2), "
       "('demo', 'A1', 'M1', 'cash', '2024-01-03 00:00:00', '', 3), "
       "('other', 'A1', 'M1', 'cash', '2024-01-04 00:00:00', 'other-new', 4)");
  auto demo = database::GetLastTransactionWithToken(ctx_, *pool_, "demo", "A1", "M1");
  ASSERT_TRUE(demo) << demo.error().msg;
  EXPECT_EQ(demo->STSToken, "demo-new");
  auto other = database::GetLastTransactionWithToken(ctx_, *pool_, "other", "A1", "M1");
  ASSERT_TRUE(other);
  EXPECT_EQ(other->STSToken, "other-new");
  auto none = database::GetLastTransactionWithToken(ctx_, *pool_, "nocur", "A1", "M1");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().msg, "no previous transaction with STS token for account and meter");
}

}  // namespace
}  // namespace vorla
