// Vendor payments against a real MariaDB: the credit solver's passes as a
// table (even split, leftovers, over-payment, fees, rounding, refused
// shares), the PrePaid solver, the return fee and its shares, the rows each
// writes and their ledger, and 20 concurrent payments and returns on one group
// keeping every balance equal to what its payment rows say.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "support/rows.h"
#include "support/testdb.h"
#include "vendors/payment/intake.h"
#include "vendors/payment/returns.h"
#include "vendors/payment/solver.h"
#include "vendors/vendors.h"

namespace vorla {
namespace {

using currency::Money;
using database::SystemUser;

// Takes minor units: J(1000) is 10.00 JMD and displays as "$10.00".
Money J(int64_t minor) { return Money(minor, "JMD"); }

// One database serves the whole suite, so tests are kept apart only by Reset, which SetUp runs
// before a test body and the table-driven tests run again for a new case. Helpers read rows back
// as text, with a row's cells joined by "|", so an expectation compares the stored value and its
// decimals exactly.
class VendorPaymentTest : public ::testing::Test {
 protected:
  // Runs once, before the first test. The portals row with its currency text is written here
  // because Reset leaves that table alone.
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("vendorpayment");
    entry_ = testing::CreateTestDatabase(dbName_);
    testing::RunSQL(dbName_, "INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');");
  }
  // A failed ASSERT here stops the test before its body runs, so the bodies may use pool_ without
  // checking it. The clerk's login is what later shows up in the login column of payment rows and
  // in ledger descriptions such as "accepted for a by clerk".
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    auto clerk = std::make_shared<SystemUser>();
    clerk->Portal = "demo";
    clerk->Login = "clerk";
    ctx_.user = clerk;
    Reset();
  }
  // Groups C1 (Credit), X1 (Credit, external), P1 (PrePaid, administrator
  // padm); cashiers a, b, c of C1 and x of X1; no balance rows.
  void Reset(const std::string& extra = "") {
    // The trigger goes first: it belongs to the table, not to its rows, and would survive the
    // DELETEs and keep refusing ledger rows in later cases. The extra SQL runs after the inserts,
    // so an UPDATE of vendors in it finds the groups. A NULL percentagefee means that a group
    // charges no fee unless extra sets one.
    testing::RunSQL(dbName_, R"SQL(
      DROP TRIGGER IF EXISTS gl_refuse_b;
      DELETE FROM vendors; DELETE FROM vendorbalance; DELETE FROM vendorpayments; DELETE FROM gl;
      DELETE FROM systemusers;
      INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, percentagefee, external) VALUES
        ('demo', 'C1', 'Credit', 'Credit', NULL, 0), ('demo', 'X1', 'External', 'Credit', NULL, 1),
        ('demo', 'P1', 'Prepaid', 'PrePaid', NULL, 0);
      INSERT INTO systemusers (portal, login, name, systemrole, active, vendor, vendornumber) VALUES
        ('demo', 'a', 'A', 'CSR', 1, 1, 'C1'), ('demo', 'b', 'B', 'CSR', 1, 1, 'C1'),
        ('demo', 'c', 'C', 'CSR', 1, 1, 'C1'), ('demo', 'x', 'X', 'CSR', 1, 1, 'X1'),
        ('demo', 'padm', 'PA', 'VENDORADM', 1, 1, 'P1');
    )SQL" + extra);
  }
  // The amount is spliced in as an SQL number, so it must be plain decimal text like "-5.00". The
  // default batch of 3 is why the tests expect payment rows in batch 3 and a balance row on batch
  // 4 afterwards. The one row of a PrePaid group has the login "*".
  void Balance(const std::string& login, const std::string& group, const std::string& amount, int batch = 3) {
    testing::RunSQL(dbName_, "INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) "
                             "VALUES ('demo', '" + login + "', " + amount + ", " + std::to_string(batch) + ", '" +
                                 group + "')");
  }
  std::vector<std::string> Col(const std::string& sql) { return testing::Cells(*pool_, sql); }
  // Gives "login|balance|batch" for the rows of every group. Ordering by login puts "*" before the
  // letters, which the expected lists rely on.
  std::vector<std::string> Balances() {
    return Col("SELECT login, vendorbalance, batchnum FROM vendorbalance ORDER BY login");
  }
  // Ordered by cashier, not by insertion, so the expectations don't depend on the order in which a
  // solver writes its payment rows.
  std::vector<std::string> Payments() {
    return Col("SELECT vendorlogin, amount, batch, type, login, fromip, comments FROM vendorpayments "
               "ORDER BY vendorlogin, batch");
  }
  // Ordered by uniq and not by account, so the expected lists also fix the order in which the
  // ledger rows are written. The casts give two decimals whatever the scale of the columns.
  std::vector<std::string> GLs() {
    return Col("SELECT account, transaction, coa, CAST(debit AS DECIMAL(14,2)), CAST(credit AS DECIMAL(14,2)), description, "
               "source FROM gl ORDER BY uniq");
  }
  // ASSERT can't be used in a function that returns a value, so a failed read is reported by
  // EXPECT and an empty user is returned. The test then goes on with that empty user and fails
  // further down as well.
  SystemUser Cashier(const std::string& login) {
    auto u = database::GetSystemUser(ctx_, *pool_, "demo", login);
    EXPECT_TRUE(u) << u.error().msg;
    return u ? *u : SystemUser{};
  }
  vendors::Vendor Group(const std::string& number) {
    auto v = vendors::getVendor(ctx_, *pool_, "demo", number);
    EXPECT_TRUE(v) << v.error().msg;
    return v ? *v : vendors::Vendor{};
  }

  static inline std::string dbName_;
  static inline config::Database entry_;
  Context ctx_;
  std::shared_ptr<database::Pool> pool_;
};

// Runs one solver call per case against fresh tables, then compares balances, payment rows, the
// returned summary and the ledger. On a refused payment it checks that nothing was written.
TEST_F(VendorPaymentTest, CreditSolverSpreadsCapsAndTakesFees) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> owed;     // cashier balance before
    std::map<std::string, int64_t> shares;       // minor units
    bool overPayment;
    std::optional<double> fee;                   // percent
    std::string wantErr;                         // prefix; empty: success
    std::map<std::string, std::string> wantBal;  // after
    std::map<std::string, std::string> wantPaid; // payment rows
    std::string wantTotalFee;
  };
  // In the second case a and b give 30.00 each but a owes 10.00, so his surplus of 20.00 moves to
  // b, who pays 50.00. In the third, a's spare cent makes b pay 1.01 while c stays at 1.00. In the
  // fourth, 60.00 meets debts of 20.00 and nobody is left to take the rest, so the payment fails.
  // A fee of 2.5 percent on 10.00 is 0.25: the balance falls by the net 9.75, to 40.25.
  const std::vector<Case> cases = {
      {"shares that fit: one pass", {{"a", "50.00"}, {"b", "30.00"}}, {{"a", 2000}, {"b", 1000}}, false, {}, "",
       {{"a", "30.00"}, {"b", "20.00"}}, {{"a", "20.00"}, {"b", "10.00"}}, ""},
      {"capped share spread again", {{"a", "10.00"}, {"b", "50.00"}}, {{"a", 3000}, {"b", 3000}}, false, {}, "",
       {{"a", "0.00"}, {"b", "0.00"}}, {{"a", "10.00"}, {"b", "50.00"}}, ""},
      {"a leftover of one cent goes to one cashier still owing",
       {{"a", "1.00"}, {"b", "5.00"}, {"c", "5.00"}},
       {{"a", 101}, {"b", 100}, {"c", 100}}, false, {}, "",
       {{"a", "0.00"}, {"b", "3.99"}, {"c", "4.00"}}, {{"a", "1.00"}, {"b", "1.01"}, {"c", "1.00"}}, ""},
      {"leftover when nobody owes", {{"a", "10.00"}, {"b", "10.00"}}, {{"a", 3000}, {"b", 3000}}, false, {},
       "failed to split overpayment: split must be higher than zero", {{"a", "10.00"}, {"b", "10.00"}}, {}, ""},
      {"over-payment allowed: one pass, zero balance paid too", {{"a", "10.00"}, {"b", "0.00"}},
       {{"a", 3000}, {"b", 500}}, true, {}, "", {{"a", "-20.00"}, {"b", "-5.00"}}, {{"a", "30.00"}, {"b", "5.00"}},
       ""},
      {"fee of 2.5 percent", {{"a", "50.00"}}, {{"a", 1000}}, false, 2.5, "", {{"a", "40.25"}}, {{"a", "9.75"}},
       "$0.25"},
      {"fee that rounds to nothing", {{"a", "50.00"}}, {{"a", 10}}, false, 2.5, "", {{"a", "49.90"}},
       {{"a", "0.10"}}, ""},
      {"a share to a cashier below zero is refused, not dropped", {{"a", "50.00"}, {"b", "-5.00"}},
       {{"a", 1000}, {"b", 500}}, true, {}, "failed to process vendor payment: the share $5.00 for b cannot be applied",
       {{"a", "50.00"}, {"b", "-5.00"}}, {}, ""},
      {"a zero share to a cashier below zero closes his batch", {{"a", "50.00"}, {"b", "-5.00"}},
       {{"a", 1000}, {"b", 0}}, true, {}, "", {{"a", "40.00"}, {"b", "-5.00"}}, {{"a", "10.00"}, {"b", "0.00"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // std::to_string writes 2.5 as "2.500000", which is valid as an SQL number.
    Reset(c.fee ? "UPDATE vendors SET percentagefee = " + std::to_string(*c.fee) + " WHERE vendornumber = 'C1';" : "");
    std::vector<SystemUser> cashiers;
    std::map<std::string, Money> shares;
    // The balance row is inserted before its cashier is read. Since owed is a map, the cashiers
    // come out in login order.
    for (const auto& [login, amt] : c.owed) {
      Balance(login, "C1", amt);
      cashiers.push_back(Cashier(login));
    }
    // The payment's amount is the sum of the shares, so that TotalAmount and the ledger can be
    // checked against what was handed over.
    int64_t total = 0;
    for (const auto& [login, minor] : c.shares) {
      shares.emplace(login, J(minor));
      total += minor;
    }
    const auto group = Group("C1");
    // The second and third values end up in the comments and fromip columns of the payment rows.
    // The group is passed by pointer and has to outlive the solver call.
    payment::paymentInfo info{J(total), "till", "10.1.1.1", c.overPayment, &group, false};
    auto out = info.creditPaymentSolver(ctx_, shares, *pool_, cashiers, "JMD");
    std::vector<std::string> wantBal;
    // A successful payment closes batch 3 and leaves the balance row on 4. A refused one must
    // leave the batch untouched as well as the money. The map's login order matches the ORDER BY
    // of the query.
    for (const auto& [login, amt] : c.wantBal) wantBal.push_back(login + "|" + amt + "|" + (c.wantErr.empty() ? "4" : "3"));
    EXPECT_EQ(Balances(), wantBal);
    if (!c.wantErr.empty()) {
      // A failed ASSERT leaves the whole test, so later cases don't run. The search with rfind
      // from position 0 is a prefix test: the tail of a message may vary.
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().msg.rfind(c.wantErr, 0), 0u) << out.error().msg;
      EXPECT_TRUE(Payments().empty());
      EXPECT_TRUE(GLs().empty());
      continue;
    }
    ASSERT_TRUE(out) << out.error().msg;
    std::vector<std::string> wantPaid;
    // Payment rows carry the batch that was open when the money came in, 3, and not the new number
    // 4 that the balance row shows.
    for (const auto& [login, amt] : c.wantPaid) wantPaid.push_back(login + "|" + amt + "|3|payment|clerk|10.1.1.1|till");
    EXPECT_EQ(Payments(), wantPaid);
    EXPECT_EQ(out->Portal, "demo");
    EXPECT_EQ(out->Vendor, "C1");
    EXPECT_EQ(out->TotalAmount, J(total).Display());
    EXPECT_EQ(out->TotalFeeAmt, c.wantTotalFee);
    ASSERT_TRUE(out->User);
    // The summary must list the cashiers that got nothing or a zero share too, hence the
    // comparison with owed and not with the payment rows.
    ASSERT_EQ(out->User->size(), c.owed.size());
    for (const auto& u : *out->User) {
      EXPECT_EQ(u.Batch, 4);
      // The table holds plain decimals while the summary holds display text, so "30.00" is turned
      // into money and back into "$30.00" first. A login outside the table makes at() throw, which
      // fails the test.
      EXPECT_EQ(u.NewBalance, currency::FromDecimalString("JMD", c.wantBal.at(u.Login))->Display());
      EXPECT_EQ(u.Payment, currency::FromDecimalString("JMD", c.wantPaid.at(u.Login))->Display());
    }
    // Each record's ledger rows balance, and amount + fee is what was given.
    auto sums = Col("SELECT CAST(SUM(debit) - SUM(credit) AS DECIMAL(14,2)) FROM gl");
    // The sum runs over the whole table, which holds only this case's rows because Reset emptied
    // it.
    EXPECT_EQ(sums, std::vector<std::string>{"0.00"});
    // Account 1020 is debited with the net payment and credited with the fee, so adding both gives
    // the gross amount: 9.75 + 0.25 = 10.00. Without a fee there is no credit row and SUM gives
    // NULL, hence the IFNULL on the second query.
    auto given = Col("SELECT CAST(SUM(debit) AS DECIMAL(14,2)) FROM gl WHERE coa = '1020'");
    auto fees = Col("SELECT CAST(IFNULL(SUM(credit), 0) AS DECIMAL(14,2)) FROM gl WHERE coa = '1020'");
    ASSERT_EQ(given.size(), 1u);
    EXPECT_EQ(*currency::FromDecimalString("JMD", given[0])->Add(*currency::FromDecimalString("JMD", fees[0])),
              J(total));
  }
}

TEST_F(VendorPaymentTest, LedgerRowsOfPaymentsByGroupKind) {
  // Credit with a fee, external Credit with a fee, PrePaid with a fee.
  Reset("UPDATE vendors SET percentagefee = 2.5;");
  // Three different batch numbers make the transaction ids in the ledger tell which balance row
  // they were built from.
  Balance("a", "C1", "50.00", 7);
  Balance("x", "X1", "50.00", 2);
  Balance("*", "P1", "100.00", 5);
  for (const char* number : {"C1", "X1"}) {
    const auto group = Group(number);
    const std::string login = std::string(number) == "C1" ? "a" : "x";
    payment::paymentInfo info{J(1000), "", "", false, &group, false};
    auto out = info.creditPaymentSolver(ctx_, {{login, J(1000)}}, *pool_, {Cashier(login)}, "JMD");
    ASSERT_TRUE(out) << out.error().msg;
  }
  const auto prepaid = Group("P1");
  // A PrePaid balance is money in hand, so a payment raises it where it lowers a Credit balance:
  // 50.00 less the fee of 1.25 is 48.75, and 100.00 becomes 148.75.
  payment::paymentInfo info{J(5000), "", "", true, &prepaid, false};
  auto pp = info.prepaidPaymentSolver(ctx_, J(5000), *pool_, "JMD");
  ASSERT_TRUE(pp) << pp.error().msg;
  ASSERT_TRUE(pp->User);
  ASSERT_EQ(pp->User->size(), 1u);
  EXPECT_EQ((*pp->User)[0].Login, "*");
  EXPECT_EQ((*pp->User)[0].Batch, 6);
  EXPECT_EQ((*pp->User)[0].NewBalance, "$148.75");
  EXPECT_EQ(pp->TotalFeeAmt, "$1.25");

  // A payment writes two pairs: the net amount, debit first, then the fee with the sides of the
  // accounts turned round. An external Credit group differs in one row only: its net credit goes
  // to 1010, while its fee is still debited to 1200. The transaction id is "D:", the group, the
  // cashier for Credit groups, and the batch the payment closed.
  EXPECT_EQ(GLs(), (std::vector<std::string>{
                       "a|D:C1-a:7|1020|9.75|0.00|$9.75 accepted for a by clerk|vendorreceipt",
                       "a|D:C1-a:7|1200|0.00|9.75|$9.75 accepted for a by clerk|vendorreceipt",
                       "a|D:C1-a:7|1020|0.00|0.25|$0.25 fee credit to vendor|vendorreceipt",
                       "a|D:C1-a:7|1200|0.25|0.00|$0.25 fee credit to vendor|vendorreceipt",
                       "x|D:X1-x:2|1020|9.75|0.00|$9.75 accepted for x by clerk|vendorreceipt",
                       "x|D:X1-x:2|1010|0.00|9.75|$9.75 accepted for x by clerk|vendorreceipt",
                       "x|D:X1-x:2|1020|0.00|0.25|$0.25 fee credit to vendor|vendorreceipt",
                       "x|D:X1-x:2|1200|0.25|0.00|$0.25 fee credit to vendor|vendorreceipt",
                       "*|D:P1:5|1021|48.75|0.00|$48.75 accepted for P1 by clerk|vendorreceipt",
                       "*|D:P1:5|1300|0.00|48.75|$48.75 accepted for P1 by clerk|vendorreceipt",
                       "*|D:P1:5|1021|0.00|1.25|$1.25 fee credit to vendor|vendorreceipt",
                       "*|D:P1:5|1300|1.25|0.00|$1.25 fee credit to vendor|vendorreceipt",
                   }));
  // Both Credit balances end at 50.00 - 9.75 = 40.25, and each row's batch has moved on by one
  // from its own start: 5 to 6, 7 to 8 and 2 to 3.
  EXPECT_EQ(Balances(), (std::vector<std::string>{"*|148.75|6", "a|40.25|8", "x|40.25|3"}));

  // Without an administrator the PrePaid group cannot be paid.
  testing::RunSQL(dbName_, "DELETE FROM systemusers WHERE login = 'padm'");
  // The amount paid is the argument, 1.00 here, although info still carries 50.00 from the call
  // above.
  auto none = info.prepaidPaymentSolver(ctx_, J(100), *pool_, "JMD");
  ASSERT_FALSE(none);
  // The whole message is compared, so its spelling is part of the expectation.
  EXPECT_EQ(none.error().msg, "failed to get vendor admin informaiton: failed to get vendor group admin: sql: no rows in "
                              "result set");
}

// The internal form runs the credit solver whatever the vend mode: each
// cashier of a PrePaid group pays into the group's one "*" row, whose batch
// closes once.
TEST_F(VendorPaymentTest, InternalFormIntoAPrePaidGroup) {
  // The group needs cashiers of its own here, since Reset gives P1 only its administrator.
  testing::RunSQL(dbName_, "INSERT INTO systemusers (portal, login, name, active, vendor, vendornumber) VALUES "
                           "('demo', 'p1a', 'PA', 1, 1, 'P1'), ('demo', 'p1b', 'PB', 1, 1, 'P1')");
  Balance("*", "P1", "100.00", 5);
  payment::InternalVendorPayment req;
  req.VendorNumber = "P1";
  req.Payments = {{"p1a", J(1000)}, {"p1b", J(500)}};
  auto out = payment::ProcessIntVendorPayment(ctx_, *pool_, req);
  ASSERT_TRUE(out) << out.error().msg;
  ASSERT_TRUE(out->User);
  // The summary keeps one entry per cashier even though both paid into the same balance row.
  EXPECT_EQ(out->User->size(), 2u);
  EXPECT_EQ(out->TotalAmount, "$15.00");
  // 100.00 + 10.00 + 5.00 gives 115.00. Two cashiers paid, yet the batch goes from 5 to 6 and not
  // to 7.
  EXPECT_EQ(Balances(), std::vector<std::string>{"*|115.00|6"});
  EXPECT_EQ(Col("SELECT vendorlogin, SUM(amount), MIN(batch) FROM vendorpayments GROUP BY vendorlogin"),
            std::vector<std::string>{"*|15.00|5"});
  // The cashiers' logins appear in no transaction id: the ledger rows of both share D:P1:5, with
  // the batch that was open before the payment.
  EXPECT_EQ(Col("SELECT DISTINCT transaction, coa FROM gl ORDER BY coa"),
            (std::vector<std::string>{"D:P1:5|1021", "D:P1:5|1300"}));
}

// Forwards to the pool and counts the reads of table vendors, inside the
// transactions it begins too.
class VendorReads : public database::Database {
 public:
  // Keeps a reference only, so the wrapped database must outlive this object.
  explicit VendorReads(database::Database& inner) : inner_(inner) {}
  Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                        const std::vector<database::Value>& args) override {
    return inner_.ExecArgs(ctx, sql, args);
  }
  Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                   const std::vector<database::Value>& args) override {
    // Counting sits in the query path alone; statements sent through ExecArgs are passed on
    // uncounted.
    Count(sql);
    return inner_.QueryArgs(ctx, sql, args);
  }
  bool InTx() const override { return false; }
  void AfterCommit(std::function<void()> fn) override { inner_.AfterCommit(std::move(fn)); }
  const date::time_zone* Zone() const override { return inner_.Zone(); }
  // The transaction is wrapped too, because queries made inside it go to the Tx object and would
  // otherwise bypass the counters. A failed begin is passed on as it is.
  Result<std::unique_ptr<database::Tx>> BeginTx(const Context& ctx, database::Isolation iso) override {
    auto tx = inner_.BeginTx(ctx, iso);
    if (!tx) return std::unexpected(tx.error());
    return std::unique_ptr<database::Tx>(new CountingTx(std::move(*tx), *this));
  }
  // reads: the group's row; modeLocks: its vend mode under the payment's
  // shared lock.
  void Count(std::string_view sql) {
    // A match on the text: the table name must be followed directly by a line break. A query on
    // vendors laid out on one line would go uncounted, so reformatting that SQL can upset the
    // expected counts.
    if (sql.find("FROM vendors\n") == std::string_view::npos) return;
    // The conditional picks one of the two counters and the increment applies to it, so a locking
    // read is never counted as an ordinary one as well.
    ++(sql.find("LOCK IN SHARE MODE") != std::string_view::npos ? modeLocks : reads);
  }
  // Plain integers without a lock: an instance is meant to be used from one thread.
  int reads = 0;
  int modeLocks = 0;

 private:
  // Owns the real transaction and reports to the counters of the VendorReads that began it, so it
  // must not outlive that object. Commit, Rollback and the after-commit callbacks go to the real
  // transaction.
  class CountingTx : public database::Tx {
   public:
    CountingTx(std::unique_ptr<database::Tx> inner, VendorReads& counter)
        : inner_(std::move(inner)), counter_(counter) {}
    Result<database::ExecResult> ExecArgs(const Context& ctx, std::string_view sql,
                                          const std::vector<database::Value>& args) override {
      return inner_->ExecArgs(ctx, sql, args);
    }
    Result<database::Rows> QueryArgs(const Context& ctx, std::string_view sql,
                                     const std::vector<database::Value>& args) override {
      counter_.Count(sql);
      return inner_->QueryArgs(ctx, sql, args);
    }
    const date::time_zone* Zone() const override { return inner_->Zone(); }
    std::shared_ptr<database::Pool> OwnerPool() const override { return inner_->OwnerPool(); }
    std::optional<Error> Aborted() const override { return inner_->Aborted(); }
    void AfterCommit(std::function<void()> fn) override { inner_->AfterCommit(std::move(fn)); }
    Status Commit() override { return inner_->Commit(); }
    Status Rollback() override { return inner_->Rollback(); }

   private:
    std::unique_ptr<database::Tx> inner_;
    VendorReads& counter_;
  };
  database::Database& inner_;
};

// A payment reads its group's row once: the one the handler read is passed
// on, and nothing reads it again, in the transaction or before it; without
// it, the payment reads it once itself. The money is the same either way.
TEST_F(VendorPaymentTest, APaymentReadsItsGroupOnce) {
  struct Case {
    const char* what;
    std::string group;
    bool external;
    std::vector<std::string> balances;  // after the payment
  };
  // In the external form 5.00 reaches C1 as 2.50 each for a and b; cashier c has no balance row
  // and gets none. For P1 the same 5.00 is added to the "*" row. In the internal form the request
  // fixes the shares, 1.00 and 4.00. Rows of the group not being paid stay on batch 3.
  const Case cases[] = {
      {"external form, Credit group", "C1", true, {"*|100.00|3", "a|7.50|4", "b|2.50|4"}},
      {"external form, PrePaid group", "P1", true, {"*|105.00|4", "a|10.00|3", "b|5.00|3"}},
      {"internal form, Credit group", "C1", false, {"*|100.00|3", "a|9.00|4", "b|1.00|4"}},
  };
  for (const auto& c : cases) {
    for (bool passed : {true, false}) {
      SCOPED_TRACE(std::string(c.what) + (passed ? ", group passed on" : ", group not passed"));
      Reset();
      Balance("a", "C1", "10.00");
      Balance("b", "C1", "5.00");
      Balance("*", "P1", "100.00");
      // Read through the pool and not through the counting wrapper, so this read doesn't show up
      // in the counts.
      auto group = vendors::getVendor(ctx_, *pool_, "demo", c.group);
      ASSERT_TRUE(group) << group.error().msg;
      VendorReads db(*pool_);
      // Starts out as an error, so that a branch that failed to assign a result could not pass as
      // a success.
      Result<payment::ProcessedPayments> out = std::unexpected(Error());
      if (c.external) {
        payment::ExternalVendorPayment req;
        req.Portal = "demo";
        req.VendorNumber = c.group;
        req.Amount = J(500);
        // A null group tells the payment to read the row itself.
        out = payment::ProcessExtVendorPayment(ctx_, db, req, passed ? &*group : nullptr);
      } else {
        payment::InternalVendorPayment req;
        req.VendorNumber = c.group;
        req.Payments = {{"a", J(100)}, {"b", J(400)}};
        out = payment::ProcessIntVendorPayment(ctx_, db, req, passed ? &*group : nullptr);
      }
      ASSERT_TRUE(out) << out.error().msg;
      // With the group passed on, no plain read may happen. Without it the external form makes 1
      // read and the internal form, with its two cashiers, makes 3.
      EXPECT_EQ(db.reads, passed ? 0 : 1 + (c.external ? 0 : 2));
      // The locked read of the vend mode happens once either way: a group handed in by the caller
      // may be stale, so its mode is still checked inside the transaction.
      EXPECT_EQ(db.modeLocks, 1);
      EXPECT_EQ(Balances(), c.balances);
    }
  }

  // A vend-mode change committed since the group was read: the payment is
  // refused inside its transaction and changes nothing.
  for (bool external : {true, false}) {
    SCOPED_TRACE(external ? "external form" : "internal form");
    Reset();
    Balance("a", "C1", "10.00");
    Balance("b", "C1", "5.00");
    auto group = vendors::getVendor(ctx_, *pool_, "demo", "C1");
    ASSERT_TRUE(group) << group.error().msg;
    // The update is committed after the read, so the object in hand still says Credit while the
    // table says PrePaid. Without the check under the lock the payment would be booked by the
    // wrong solver.
    testing::RunSQL(dbName_, "UPDATE vendors SET vendmode = 'PrePaid' WHERE portal = 'demo' AND vendornumber = 'C1'");
    const auto before = Balances();
    Result<payment::ProcessedPayments> out = std::unexpected(Error());
    if (external) {
      payment::ExternalVendorPayment req;
      req.Portal = "demo";
      req.VendorNumber = "C1";
      req.Amount = J(500);
      out = payment::ProcessExtVendorPayment(ctx_, *pool_, req, &*group);
    } else {
      payment::InternalVendorPayment req;
      req.VendorNumber = "C1";
      req.Payments = {{"a", J(100)}, {"b", J(400)}};
      out = payment::ProcessIntVendorPayment(ctx_, *pool_, req, &*group);
    }
    ASSERT_FALSE(out);
    EXPECT_NE(out.error().msg.find("the vend mode of vendor group C1 has changed"), std::string::npos) << out.error().msg;
    EXPECT_EQ(Balances(), before);
  }
}

// A ledger row that fails for the second cashier undoes the whole payment or
// return: the first cashier's balance, payment row and ledger rows too.
TEST_F(VendorPaymentTest, AFailedLedgerRowUndoesEverything) {
  // The DELIMITER lines are needed because the trigger body contains semicolons. It refuses only
  // b's fee row on the credit side, so a's rows and b's rows for the net amount are already
  // written when the failure comes, which gives the rollback something to undo.
  const std::string refuse = R"SQL(
    DELIMITER //
    CREATE TRIGGER gl_refuse_b BEFORE INSERT ON gl FOR EACH ROW
      IF NEW.account = 'b' AND NEW.credit > 0 AND NEW.description LIKE '%fee%' THEN
        SIGNAL SQLSTATE '45000' SET MESSAGE_TEXT = 'ledger refused';
      END IF //
    DELIMITER ;
  )SQL";
  struct Case {
    const char* what;
    bool isReturn;
    std::string wantErr;
  };
  // The prefixes stop at "failed to run query: " because the rest is the database's own text. The
  // trigger's message is looked for separately, which proves that the trigger and no other error
  // stopped the work.
  const Case cases[] = {
      {"payment, fee row of the second cashier", false,
       "failed to write payment informaiton: failed to generate GL records: failed to add GL record: failed to run "
       "query: "},
      {"return, fee row of the second user", true,
       "failed to update balance for user b: failed to record vendor payment GLs for return: failed recording payment "
       "return fee GL entry: failed to run query: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Reset("UPDATE vendors SET percentagefee = 2.5 WHERE vendornumber = 'C1';" + refuse);
    for (const char* login : {"a", "b", "c"}) Balance(login, "C1", "50.00");
    const auto before = Balances();
    // Holds the outcome of either branch, whose result types differ, so that the checks below are
    // written once.
    Result<int> done = 0;
    if (c.isReturn) {
      payment::VendorPaymentReturn req;
      req.Portal = "demo";
      req.VendorNumber = "C1";
      req.Amount = J(3000);
      // A fixed fee of 0.50 over three users still gives b a fee share above zero. Without one
      // there would be no fee row for the trigger to refuse.
      req.FeePerc = 0.5;
      req.FixedFee = true;
      auto out = payment::Returns(ctx_, *pool_, req);
      if (!out) done = std::unexpected(out.error());
    } else {
      const auto group = Group("C1");
      payment::paymentInfo info{J(3000), "", "", false, &group, false};
      auto out = info.creditPaymentSolver(ctx_, {{"a", J(1000)}, {"b", J(1000)}, {"c", J(1000)}}, *pool_,
                                          {Cashier("a"), Cashier("b"), Cashier("c")}, "JMD");
      if (!out) done = std::unexpected(out.error());
    }
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().msg.rfind(c.wantErr, 0), 0u) << done.error().msg;
    EXPECT_NE(done.error().msg.find("ledger refused"), std::string::npos) << done.error().msg;
    EXPECT_EQ(Balances(), before);
    EXPECT_TRUE(Payments().empty());
    EXPECT_TRUE(GLs().empty());
  }
}

TEST_F(VendorPaymentTest, FeeOfAnAmount) {
  struct Case {
    std::optional<double> pct;
    int64_t amount;
    std::optional<int64_t> want;
  };
  // Half a minor unit rounds up: 2.5 percent of 0.20 is 0.5 cents and gives 1. A rate of 0 or none
  // at all gives no fee, whereas 2.5 percent of 0.10 gives a fee that is present and zero. The
  // callers can tell these apart, and so does the test. A negative rate gives a negative fee.
  const Case cases[] = {{2.5, 1000, 25}, {2.5, 20, 1}, {10, 25, 3}, {2.5, 10, 0}, {std::nullopt, 1000, std::nullopt},
                        {0, 1000, std::nullopt}, {-1, 1000, -10}};
  for (const auto& c : cases) {
    vendors::Vendor v;
    v.PercetageFee = c.pct;
    auto feeOf = payment::getVendorFeeAmt(v, J(c.amount));
    ASSERT_TRUE(feeOf) << feeOf.error().msg;
    const auto& fee = *feeOf;
    ASSERT_EQ(fee.has_value(), c.want.has_value()) << c.amount;
    if (fee) {
      EXPECT_EQ(fee->Amount(), *c.want) << c.amount;
    }
  }
}

// Fees are worked out from the rate's decimal text in integers: a half minor
// unit rounds away from zero, a rate too small for a minor unit gives 0, and
// a fee beyond the range of money fails.
TEST(VendorPaymentFee, RateOfAnAmount) {
  struct Case {
    int64_t amount;
    double rate;
    // The number of decimal places to shift the product: 2 makes the rate a percentage, 0 a plain
    // factor.
    int scale;
    std::optional<int64_t> want;  // none: refused
  };
  // 4.5 percent of 500 is 22.5 and gives 23, while 99 x 0.005 is 0.495 and gives 0. The factor
  // 1e18 on 1 still fits into 64 bits, but on 100 it gives 1e20 and is refused. INT64_MIN + 1
  // times 1 shows that the range check doesn't reject a result that just fits.
  const Case cases[] = {{500, 4.5, 2, 23},         {-500, 4.5, 2, -23},      {500, -4.5, 2, -23},
                        {1100, 1.5, 2, 17},        {116, 12.5, 2, 15},       {500, 0.045, 0, 23},
                        {140, 0.025, 0, 4},        {201, 0.005, 0, 1},       {199, 0.005, 0, 1},
                        {101, 0.005, 0, 1},        {99, 0.005, 0, 0},        {1, 1e-30, 0, 0},
                        {123456789, 1e-300, 0, 0}, {1, 1e18, 0, 1000000000000000000},
                        {100, 1e18, 0, std::nullopt}, {INT64_MAX, 2, 0, std::nullopt},
                        {INT64_MIN + 1, 1, 0, INT64_MIN + 1}, {500, std::nan(""), 2, std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.amount) + " x " + std::to_string(c.rate));
    auto fee = payment::RateOf(Money(c.amount, "JMD"), c.rate, c.scale);
    ASSERT_EQ(fee.has_value(), c.want.has_value());
    if (fee) {
      EXPECT_EQ(fee->Amount(), *c.want);
      EXPECT_EQ(fee->Currency(), "JMD");
    }
  }
  // Numbers of a body: the shortest text of the double, or the integer.
  for (const auto& [text, minor] : std::vector<std::pair<const char*, int64_t>>{
           {"1.005", 101}, {"-2.675", -268}, {"1.005e0", 101}, {"18446744073709551615", -1}, {"42", 4200}}) {
    SCOPED_TRACE(text);
    // Parsing real JSON gives the number types a request body would have. Working on the text
    // matters for 1.005: in binary floating point 1.005 x 100 falls just below 100.5 and would
    // round to 100, not 101.
    auto m = payment::MoneyOfNumber(nlohmann::json::parse(text));
    // The -1 in the list marks a number that must be refused: 18446744073709551615 is 2^64 - 1,
    // which is already beyond a signed 64-bit amount before it is turned into minor units.
    ASSERT_EQ(m.has_value(), minor != -1);
    if (m) {
      EXPECT_EQ(m->Amount(), minor);
    }
  }
}

TEST_F(VendorPaymentTest, ReturnsSpreadTheAmountWithFeeAndItsFeeShares) {
  struct Case {
    const char* what;
    std::string group;
    int64_t amount;
    double feePerc;
    // Decides how feePerc is read: true makes it an amount in major units, so 5 is 5.00; false
    // makes it a fraction of the amount, so 0.05 on 200.00 is 10.00.
    bool fixed;
    std::string wantErr;
    std::vector<std::string> wantBal, wantRows, wantGL;
  };
  // In the first case 99.00 plus 1.00 is spread as 33.34, 33.33 and 33.33, and the fee as 0.34,
  // 0.33 and 0.33, so the remainders fall on the same user and the net is 33.00 for each. Both fee
  // limits are inclusive: a fraction of 1 and a fixed fee equal to the amount pass. A negative fee
  // leaves two ledger rows, not four. The batch stays at 3, since a return doesn't close it.
  const std::vector<Case> cases = {
      {"Credit, fixed fee over three users: the fee's remainder on the first share", "C1", 9900, 1, true, "",
       {"a|43.34|3", "b|43.33|3", "c|43.33|3"},
       {"a|-33.34|3|return", "b|-33.33|3|return", "c|-33.33|3|return"},
       {"a|R:C1-a:3|1020|0.00|33.00", "a|R:C1-a:3|1200|33.00|0.00", "a|R:C1-a:3|1200|0.34|0.00",
        "a|R:C1-a:3|1200|0.00|0.34", "b|R:C1-b:3|1020|0.00|33.00", "b|R:C1-b:3|1200|33.00|0.00",
        "b|R:C1-b:3|1200|0.33|0.00", "b|R:C1-b:3|1200|0.00|0.33", "c|R:C1-c:3|1020|0.00|33.00",
        "c|R:C1-c:3|1200|33.00|0.00", "c|R:C1-c:3|1200|0.33|0.00", "c|R:C1-c:3|1200|0.00|0.33"}},
      {"PrePaid, a fraction as fee", "P1", 20000, 0.05, false, "", {"*|-110.00|3"}, {"*|-210.00|3|return"},
       {"*|R:P1:3|1021|0.00|200.00", "*|R:P1:3|1300|200.00|0.00", "*|R:P1:3|1300|10.00|0.00",
        "*|R:P1:3|1300|0.00|10.00"}},
      {"a fraction of 1 is the whole amount again", "P1", 500, 1, false, "", {"*|90.00|3"}, {"*|-10.00|3|return"},
       {"*|R:P1:3|1021|0.00|5.00", "*|R:P1:3|1300|5.00|0.00", "*|R:P1:3|1300|5.00|0.00", "*|R:P1:3|1300|0.00|5.00"}},
      {"a fixed fee of the whole amount", "P1", 500, 5, true, "", {"*|90.00|3"}, {"*|-10.00|3|return"},
       {"*|R:P1:3|1021|0.00|5.00", "*|R:P1:3|1300|5.00|0.00", "*|R:P1:3|1300|5.00|0.00", "*|R:P1:3|1300|0.00|5.00"}},
      {"a negative fee is no fee", "P1", 500, -3, true, "", {"*|95.00|3"}, {"*|-5.00|3|return"},
       {"*|R:P1:3|1021|0.00|5.00", "*|R:P1:3|1300|5.00|0.00"}},
      {"a fraction above 1 is refused", "P1", 500, 99999999, false,
       "the return fee fraction must not be above 1", {}, {}, {}},
      {"a fixed fee above the amount is refused", "C1", 100, 1e15, true,
       "the fixed return fee must not be above the amount returned", {}, {}, {}},
      {"an amount beyond what the columns hold", "P1", 100000000000000000, 0, false,
       "the amount $1,000,000,000,000,000.00 is beyond what the balances and payments hold", {}, {}, {}},
      {"a negative amount is refused", "C1", -500, 0, false, "the amount to return must not be negative", {}, {}, {}},
      {"a Credit group without users", "E1", 500, 0, false,
       "failed to allocate returned amount across vendor users: split must be higher than zero", {}, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // E1 has neither cashiers nor a balance row, so there is nobody to split its return over.
    Reset("INSERT INTO vendors (portal, vendornumber, vendmode) VALUES ('demo', 'E1', 'Credit');");
    for (const char* login : {"a", "b", "c"}) Balance(login, "C1", "10.00");
    Balance("*", "P1", "100.00");
    const auto before = Balances();
    payment::VendorPaymentReturn req;
    req.Portal = "demo";
    req.VendorNumber = c.group;
    req.Amount = J(c.amount);
    req.FeePerc = c.feePerc;
    req.FixedFee = c.fixed;
    auto out = payment::Returns(ctx_, *pool_, req);
    if (!c.wantErr.empty()) {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().msg.rfind(c.wantErr, 0), 0u) << out.error().msg;
      EXPECT_EQ(Balances(), before);
      EXPECT_TRUE(Payments().empty());
      continue;
    }
    ASSERT_TRUE(out) << out.error().msg;
    // Limited to the group under test, because the balance rows of the other group exist too.
    auto bals = Col("SELECT login, vendorbalance, batchnum FROM vendorbalance WHERE vendornumber = '" + c.group +
                    "' ORDER BY login");
    EXPECT_EQ(bals, c.wantBal);
    EXPECT_EQ(Col("SELECT vendorlogin, amount, batch, type FROM vendorpayments ORDER BY vendorlogin"), c.wantRows);
    // The net amount moves between two accounts, but the fee is debited and credited on the same
    // one, 1200 or 1300, so it shows in the ledger without changing that account's balance.
    EXPECT_EQ(Col("SELECT account, transaction, coa, CAST(debit AS DECIMAL(14,2)), CAST(credit AS DECIMAL(14,2)) "
                  "FROM gl ORDER BY uniq"), c.wantGL);
    EXPECT_EQ(Col("SELECT CAST(SUM(debit) - SUM(credit) AS DECIMAL(14,2)) FROM gl"), std::vector<std::string>{"0.00"});
    ASSERT_TRUE(out->Users);
    // One entry per balance row touched: three for C1, one for a PrePaid group.
    EXPECT_EQ(out->Users->size(), c.wantBal.size());
  }
}

// 20 payments and 6 returns at once on one group of four cashiers: no
// increment is lost, every batch is closed once per payment, and each
// balance moved by exactly minus what its payment rows say.
TEST_F(VendorPaymentTest, ConcurrentPaymentsAndReturnsOnOneGroup) {
  const std::vector<std::string> logins = {"a", "b", "c", "d"};
  testing::RunSQL(dbName_, "INSERT INTO systemusers (portal, login, name, active, vendor, vendornumber) VALUES "
                           "('demo', 'd', 'D', 1, 1, 'C1')");
  // Starting at batch 0 makes batchnum a count of the payments. The balances are far above the at
  // most 24.20 that a cashier pays in total, so no share is capped and the results don't depend on
  // the order of the threads.
  for (const auto& l : logins) Balance(l, "C1", "1000.00", 0);
  const auto group = Group("C1");
  // Group and cashiers are read once and shared by the threads without being changed. They are out
  // of date as soon as the first payment commits, so a solver that worked out new balances from
  // them would lose increments.
  std::vector<SystemUser> cashiers;
  for (const auto& l : logins) cashiers.push_back(Cashier(l));
  constexpr int kPayments = 20, kReturns = 6;
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int i = 0; i < kPayments + kReturns; ++i) {
    // The index is copied because the loop goes on changing it. The rest is captured by reference
    // and stays alive until the joins below.
    workers.emplace_back([&, i] {
      if (i < kPayments) {
        std::map<std::string, Money> shares;
        for (size_t k = 0; k < logins.size(); ++k) shares.emplace(logins[k], J(100 + 7 * static_cast<int64_t>(k)));
        // The amount is zero here; what is paid follows from the shares: 1.00, 1.07, 1.14 and
        // 1.21.
        payment::paymentInfo info{J(0), "", "", false, &group, true};
        auto out = info.creditPaymentSolver(ctx_, shares, *pool_, cashiers, "JMD");
        if (!out) {
          // An ASSERT in here would only leave the lambda, so failures are counted and the test is
          // stopped after the join.
          ++failures;
          ADD_FAILURE() << out.error().msg;
        }
      } else {
        payment::VendorPaymentReturn req;
        req.Portal = "demo";
        req.VendorNumber = "C1";
        req.Amount = J(403);  // with the fee of 0.10: 4.13 over 4 users
        req.FeePerc = 0.10;
        req.FixedFee = true;
        auto out = payment::Returns(ctx_, *pool_, req);
        if (!out) {
          ++failures;
          ADD_FAILURE() << out.error().msg;
        }
      }
    });
  }
  for (auto& w : workers) w.join();
  ASSERT_EQ(failures.load(), 0);
  for (size_t k = 0; k < logins.size(); ++k) {
    SCOPED_TRACE(logins[k]);
    const std::string l = logins[k];
    auto row = Col("SELECT vendorbalance, batchnum FROM vendorbalance WHERE login = '" + l + "'");
    // Twenty rows in twenty distinct batches mean that no two payments of a cashier landed in the
    // same batch.
    auto paid = Col("SELECT SUM(amount), COUNT(DISTINCT batch), COUNT(*) FROM vendorpayments "
                    "WHERE vendorlogin = '" + l + "' AND type = 'payment'");
    // Return rows hold negative amounts, so one subtraction covers payments and returns.
    auto moved = Col("SELECT 1000.00 - SUM(amount) FROM vendorpayments WHERE vendorlogin = '" + l + "'");
    ASSERT_EQ(row.size(), 1u);
    // A payment of 1.00 + 0.07k each; the returns' shares of 4.13: 1.04 to a, 1.03 to the others.
    const int64_t pay = 100 + 7 * static_cast<int64_t>(k), ret = k == 0 ? 104 : 103;
    // For a this is 1000.00 - 20 x 1.00 + 6 x 1.04 = 986.24, and for d it is 1000.00 - 20 x 1.21 +
    // 6 x 1.03 = 981.98. The batch ends at 20 and not 26, as the returns leave it alone.
    EXPECT_EQ(row[0], J(100000 - kPayments * pay + kReturns * ret).ToDecimalString() + "|" + std::to_string(kPayments));
    EXPECT_EQ(paid[0], J(kPayments * pay).ToDecimalString() + "|20|20");
    EXPECT_EQ(moved[0] + "|" + std::to_string(kPayments), row[0]);
  }
  // Returns that meet the same open batch share a transaction id, so a group here can hold the
  // rows of several. A sum other than zero would show a half-written entry.
  EXPECT_EQ(Col("SELECT COUNT(*) FROM (SELECT transaction, SUM(debit) - SUM(credit) d FROM gl GROUP BY transaction "
                "HAVING d <> 0) x"),
            std::vector<std::string>{"0"});
}

TEST_F(VendorPaymentTest, ExternalFormNeedsTheSwitchOff) {
  config::Config cfg;
  cfg.Portals["demo"].Logic = {"legacy-vendor-mgmt"};
  // A copy, so that the fixture's context is not left pointing at the local cfg.
  Context ctx = ctx_;
  ctx.cfg = &cfg;
  vendors::Vendor ext;
  ext.External = true;
  vendors::Vendor internal;
  EXPECT_FALSE(payment::UsesExternalForm(ctx, ext, "demo"));  // the portal's switch
  // Portal "other" has no entry in the configuration, so only the global list, still empty at this
  // point, could switch it.
  EXPECT_TRUE(payment::UsesExternalForm(ctx, ext, "other"));
  EXPECT_FALSE(payment::UsesExternalForm(ctx, internal, "other"));
  cfg.Logic = {"legacy-vendor-mgmt"};  // the global switch
  // The global switch counts for a portal without settings of its own, so the result for "other"
  // turns from true to false.
  EXPECT_FALSE(payment::UsesExternalForm(ctx, ext, "other"));
}

}  // namespace
}  // namespace vorla
