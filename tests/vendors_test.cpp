// Vendor groups and balances against a real MariaDB: reading a group with its
// money in the portal's currency and its NULL rules, the balance that applies
// to a user by vend mode, and the balance row a new user gets per vend mode.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "database/database.h"
#include "support/testdb.h"
#include "systemusers/systemuser.h"
#include "systemusers/accounts.h"
#include "vendors/vendors.h"

namespace vorla {
namespace {

using systemusers::SystemUser;
using vendors::Vendor;

// The suite shares one database, created once, while SetUp empties and refills the tables before
// each test. A test may therefore leave rows behind, and the order of the tests does not matter.
// Within one test, though, table-driven cases often run on the rows the cases before them left.
class VendorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("vendors");
    // The returned entry is kept because SetUp opens a new pool from it for each test. The portals
    // inserted below stay for the whole suite, and their mnytext is the currency the money checks
    // expect.
    entry_ = testing::CreateTestDatabase(dbName_);
    // A nullable stand-in of a column a read requires, so a NULL can be stored.
    testing::RunSQL(dbName_, R"SQL(
      ALTER TABLE vendors MODIFY vendorname VARCHAR(255) NULL DEFAULT '';
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'EUR');
    )SQL");
  }
  // C1 exists in both portals to show that a number is unique only within its portal. X1 has the
  // lower-case mode 'credit', which the tests expect to match neither "Credit" nor "PrePaid", and
  // N1 has a NULL name to make a read fail.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    // A fatal failure here makes GoogleTest skip the test body, so no test dereferences an unset
    // pool_.
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    testing::RunSQL(dbName_, R"SQL(
      DELETE FROM vendors; DELETE FROM vendorbalance; DELETE FROM vendorpayments; DELETE FROM systemusers;
      INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, deposit, vendorlimit, overage,
                           percentagefee, selfclearbalance, receiptcomment, active, external, contact) VALUES
        ('demo', 'C1', 'Credit Co', 'Credit', 1234.56, 5000.00, 10.05, 2.5, 1, NULL, 1, 0, NULL),
        ('demo', 'P1', 'Prepaid Co', 'PrePaid', 0, 0, 0, NULL, 0, 'thanks', 1, 1, 'Pat'),
        ('demo', 'X1', 'Odd Co', 'credit', 0, 0, 0, NULL, 0, NULL, 0, 0, NULL),
        ('demo', 'N1', NULL, 'Credit', 0, 0, 0, NULL, 0, NULL, 1, 0, NULL),
        ('other', 'C1', 'Euro Co', 'Credit', 7.5, 0, 0, NULL, 0, NULL, 1, 0, NULL);
    )SQL");
  }
  // Builds the user in memory only; no systemusers row is inserted. The calls that take it have
  // just the portal, login and vendor number to work from.
  static SystemUser User(const std::string& portal, const std::string& login, const std::string& vendorNumber) {
    SystemUser u;
    u.Portal = portal;
    u.Login = login;
    u.VendorNumber = vendorNumber;
    return u;
  }
  // Rows of vendorbalance as "portal/login/vendornumber=balance,batch", ordered.
  std::vector<std::string> Balances() {
    auto rows = pool_->Query(ctx_, "SELECT portal, login, vendornumber, vendorbalance, batchnum FROM vendorbalance "
                                   "ORDER BY portal, login, vendornumber");
    // ASSERT_TRUE cannot be used here because it returns void from a function that returns a
    // vector. The check below returns early instead, so a failed result is never dereferenced.
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows)
      out.push_back(r.Str(0) + "/" + r.Str(1) + "/" + r.Str(2) + "=" + r.Str(3) + "," + r.Str(4));
    return out;
  }

  // dbName_ and entry_ are set once for the suite; pool_ is replaced for each test.
  static inline std::string dbName_;
  static inline config::Database entry_;
  Context ctx_;
  std::shared_ptr<database::Pool> pool_;
};

TEST_F(VendorsTest, ReadsGroupWithMoneyInThePortalCurrency) {
  auto v = vendors::getVendor(ctx_, *pool_, "demo", "C1");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->Portal, "demo");
  EXPECT_EQ(v->Number, "C1");
  EXPECT_EQ(v->Name, "Credit Co");
  EXPECT_EQ(v->VendMode, "Credit");
  // Money takes minor units, so the stored 1234.56 is 123456, and JMD comes from the portal's row,
  // not from the vendors row.
  EXPECT_EQ(v->Deposit, currency::Money(123456, "JMD"));
  EXPECT_EQ(v->Limit, currency::Money(500000, "JMD"));
  EXPECT_EQ(v->Overage, currency::Money(1005, "JMD"));
  EXPECT_EQ(v->PercetageFee, 2.5);
  EXPECT_FALSE(v->AddTransFee.has_value());
  // A NULL contact stays an absent optional, while the NULL receipt comment checked next reads as
  // an empty string.
  EXPECT_FALSE(v->Contact.has_value());
  EXPECT_EQ(v->ReceiptComment, "");
  EXPECT_TRUE(v->SelfClearBalance);
  EXPECT_TRUE(v->Active);
  EXPECT_TRUE(database::IsZero(v->LastMod));

  // The same number in the other portal must give that portal's own group and currency: 7.5
  // becomes 750 minor units of EUR.
  auto euro = vendors::GetVendorForUser(ctx_, *pool_, User("other", "x", "C1"));
  ASSERT_TRUE(euro) << euro.error().msg;
  EXPECT_EQ(euro->Deposit, currency::Money(750, "EUR"));

  struct Case {
    const char* what;
    std::string portal, number, wantErr;
  };
  // The first three cases find no row and pin the full text. The NULL name does find a row but
  // cannot be read, so only the common prefix is expected and the reason after it is left open.
  const std::vector<Case> cases = {
      {"no such group", "demo", "Z9", "failed to fetch vendor information: sql: no rows in result set"},
      {"empty number", "demo", "", "failed to fetch vendor information: sql: no rows in result set"},
      {"group of another portal", "other", "P1", "failed to fetch vendor information: sql: no rows in result set"},
      {"NULL name", "demo", "N1", "failed to fetch vendor information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto bad = vendors::getVendor(ctx_, *pool_, c.portal, c.number);
    ASSERT_FALSE(bad);
    // rfind with position 0 can match only at the start, so this is a prefix test; bad.error().msg
    // is printed to show the rest when it fails.
    EXPECT_EQ(bad.error().msg.rfind(c.wantErr, 0), 0u) << bad.error().msg;
  }
}

// The cases run in order on the same tables, so each wantRows lists the whole table, including
// rows made by earlier cases. Moving or dropping a case changes what the later ones must expect.
TEST_F(VendorsTest, NewUserBalanceRowPerVendMode) {
  struct Case {
    const char* what;
    SystemUser user;
    bool wantOK;
    std::vector<std::string> wantRows;  // after the call
  };
  // The two modes treat a repeat differently. A second call for cash1 is an error, since a Credit
  // row belongs to one cashier, but pp2 succeeds on the "*" row that pp1 made, and its balance and
  // batch stay 0.00 and 0.
  const std::vector<Case> cases = {
      {"Credit: the cashier's own row", User("demo", "cash1", "C1"), true, {"demo/cash1/C1=0.00,0"}},
      {"Credit: a second cashier", User("demo", "cash2", "C1"), true,
       {"demo/cash1/C1=0.00,0", "demo/cash2/C1=0.00,0"}},
      {"Credit: the same cashier again collides on the key", User("demo", "cash1", "C1"), false,
       {"demo/cash1/C1=0.00,0", "demo/cash2/C1=0.00,0"}},
      {"PrePaid: the group's shared row", User("demo", "pp1", "P1"), true,
       {"demo/*/P1=0.00,0", "demo/cash1/C1=0.00,0", "demo/cash2/C1=0.00,0"}},
      {"PrePaid: a second cashier finds the row", User("demo", "pp2", "P1"), true,
       {"demo/*/P1=0.00,0", "demo/cash1/C1=0.00,0", "demo/cash2/C1=0.00,0"}},
      {"another vend mode: nothing", User("demo", "odd", "X1"), true,
       {"demo/*/P1=0.00,0", "demo/cash1/C1=0.00,0", "demo/cash2/C1=0.00,0"}},
      {"no vendor group: the lookup's error", User("demo", "none", ""), false,
       {"demo/*/P1=0.00,0", "demo/cash1/C1=0.00,0", "demo/cash2/C1=0.00,0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = systemusers::CreateNewVendorBalance(ctx_, *pool_, c.user);
    EXPECT_EQ(static_cast<bool>(st), c.wantOK) << (st ? "" : st.error().msg);
    // Comparing the whole table after failures too shows that a refused call neither adds a row
    // nor changes one.
    EXPECT_EQ(Balances(), c.wantRows);
  }
}

// cash1's row is stored under the number OLD although the user belongs to C1, which proves that
// the lookup of a Credit row ignores the vendor number.
TEST_F(VendorsTest, BalanceThatAppliesToAUser) {
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed) VALUES
      ('demo', 'cash1', 12.34, 3, 'OLD', '2024-05-01 10:00:00'),
      ('demo', '*', -7.50, 9, 'P1', NULL);
  )SQL");
  struct Case {
    const char* what;
    SystemUser user;
    // False means the call succeeds but returns an empty optional, which is not the same as a
    // failed call.
    bool wantRecord;
    std::string wantLogin;
    currency::Money wantBalance;
    int64_t wantBatch;
  };
  const std::vector<Case> cases = {
      // The cashier's row is found by portal and login alone.
      {"Credit cashier with a row", User("demo", "cash1", "C1"), true, "cash1", currency::Money(1234, "JMD"), 3},
      {"Credit cashier without a row", User("demo", "cash9", "C1"), true, "cash9", currency::Money(0, "JMD"), 0},
      {"PrePaid group row", User("demo", "pp1", "P1"), true, "*", currency::Money(-750, "JMD"), 9},
      {"vend mode neither word", User("demo", "odd", "X1"), false, "", currency::Money(), 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto b = vendors::GetVendorBalance(ctx_, *pool_, c.user);
    ASSERT_TRUE(b) << b.error().msg;
    // This must be fatal: the checks below dereference the inner optional, which is empty when no
    // record applies.
    ASSERT_EQ(b->has_value(), c.wantRecord);
    if (!c.wantRecord) continue;
    EXPECT_EQ((*b)->Portal, "demo");
    EXPECT_EQ((*b)->Login, c.wantLogin);
    // The record carries the user's number, not the stored one: for cash1 it is C1 although the
    // row says OLD.
    EXPECT_EQ((*b)->VendorNumber, c.user.VendorNumber);
    EXPECT_EQ((*b)->Balance, c.wantBalance);
    EXPECT_EQ((*b)->BatchNum, c.wantBatch);
  }
  auto cash1 = vendors::GetVendorBalance(ctx_, *pool_, User("demo", "cash1", "C1"));
  ASSERT_TRUE(cash1 && *cash1);
  // The DATETIME column holds no zone; the stored 10:00:00 is read as UTC and comes back with a Z.
  EXPECT_EQ(timefmt::FormatRFC3339((*cash1)->BatchClosed, nullptr), "2024-05-01T10:00:00Z");
  // Reading never inserts a row.
  EXPECT_EQ(Balances(), (std::vector<std::string>{"demo/*/P1=-7.50,9", "demo/cash1/OLD=12.34,3"}));
  // An unknown group is an error, unlike X1 above, whose group exists but whose mode has no
  // balance.
  EXPECT_FALSE(vendors::GetVendorBalance(ctx_, *pool_, User("demo", "x", "Z9")));
}

// The sign of a movement depends on the vend mode: BalAdjType::Credit lowers a Credit cashier's
// balance but raises a PrePaid group's, and Debit does the reverse.
TEST_F(VendorsTest, BalanceOperationsMoveByVendModeAndWriteTheBatch) {
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', 'cash1', 100.00, 4, 'C1'), ('demo', '*', 100.00, 2, 'P1'), ('demo', 'odd', 5.00, 0, 'X1');
  )SQL");
  const auto closed = *timefmt::ParseRFC3339("2025-01-02T03:04:05Z");
  struct Case {
    const char* what;
    std::string login, number;
    vendors::BalAdjType op;
    std::optional<currency::Money> amount;
    bool wantOK;
    std::string wantRow;  // balance,batch,batchclosed after the call
  };
  // Amounts are in minor units, so jmd(3000) moves a balance by 30.00.
  const auto jmd = [](int64_t minor) { return std::optional<currency::Money>(currency::Money(minor, "JMD")); };
  // The cases build on each other. cash1 goes from 100.00 to 70.00, back to 100.00, and stays
  // there when the amount is absent; the "*" row goes from 100.00 to 130.00 and back. The refused
  // X1 row keeps batch 0 and a NULL close time, shown as empty text.
  const std::vector<Case> cases = {
      {"Credit, in the vendor's favour", "cash1", "C1", vendors::BalAdjType::Credit, jmd(3000), true,
       "70.00,5,2025-01-02 03:04:05"},
      {"Credit, charged", "cash1", "C1", vendors::BalAdjType::Debit, jmd(3000), true, "100.00,5,2025-01-02 03:04:05"},
      {"PrePaid, in the vendor's favour", "*", "P1", vendors::BalAdjType::Credit, jmd(3000), true,
       "130.00,5,2025-01-02 03:04:05"},
      {"PrePaid, charged", "*", "P1", vendors::BalAdjType::Debit, jmd(3000), true, "100.00,5,2025-01-02 03:04:05"},
      {"an absent amount still writes the batch", "cash1", "C1", vendors::BalAdjType::Debit, std::nullopt, true,
       "100.00,5,2025-01-02 03:04:05"},
      {"a vend mode neither word", "odd", "X1", vendors::BalAdjType::Credit, jmd(100), false, "5.00,0,"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    vendors::VendorBalance b;
    b.Portal = "demo";
    b.Login = c.login;
    b.VendorNumber = c.number;
    // The record starts at 0 while the row holds 100.00, so an expected 70.00 can only come from
    // the stored balance, not from the one passed in.
    b.Balance = currency::Money(0, "JMD");
    b.BatchNum = 5;
    b.BatchClosed = closed;
    auto st = vendors::UpdateVendorBalance(ctx_, *pool_, b, c.op, c.amount);
    ASSERT_EQ(static_cast<bool>(st), c.wantOK) << (st ? "" : st.error().msg);
    auto row = pool_->QueryRow(ctx_, "SELECT vendorbalance, batchnum, IFNULL(batchclosed, '') FROM vendorbalance "
                                     "WHERE portal = 'demo' AND login = ? AND vendornumber = ?", c.login, c.number);
    ASSERT_TRUE(row) << row.error().msg;
    EXPECT_EQ(row->Str(0) + "," + row->Str(1) + "," + row->Str(2), c.wantRow);
    if (c.wantOK) {
      // On success the call also puts the new stored balance into the caller's record, replacing
      // the 0 set above.
      EXPECT_EQ(b.Balance.ToDecimalString(), row->Str(0));
    } else {
      EXPECT_EQ(st.error().msg.rfind("failed to update vendor balance: ", 0), 0u) << st.error().msg;
    }
  }

  // A record whose row does not exist, or whose row carries another vendor
  // number: nothing changes and no row is made.
  const auto before = Balances();
  // cash9 names an existing group, so only its balance row is absent. OTHER is not in vendors at
  // all, while cash1 does have a row under C1 that must stay as it is.
  for (const auto& [login, number] : std::vector<std::pair<std::string, std::string>>{{"cash9", "C1"},
                                                                                       {"cash1", "OTHER"}}) {
    vendors::VendorBalance b;
    b.Portal = "demo";
    b.Login = login;
    b.VendorNumber = number;
    b.Balance = currency::Money(0, "JMD");
    auto st = vendors::UpdateVendorBalance(ctx_, *pool_, b, vendors::BalAdjType::Credit, jmd(100));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().msg.rfind("failed to update vendor balance: ", 0), 0u) << st.error().msg;
  }
  EXPECT_EQ(Balances(), before);
}

// The rows cover the edges of each filter: an inactive cashier, a negative and a zero balance, the
// same login in another portal, and role words that differ only in case or a trailing space.
TEST_F(VendorsTest, GroupUsersAdminAndOutstandingBalances) {
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO systemusers (portal, login, name, systemrole, active, vendor, vendornumber) VALUES
      ('demo', 'cash1', 'One', 'CASHIER', 1, 1, 'C1'),
      ('demo', 'cash2', 'Two', 'CASHIER', 0, 1, 'C1'),
      ('demo', 'cash3', 'Three', 'CASHIER', 1, 1, 'C1'),
      ('demo', 'boss', 'Boss', 'VENDORADM', 1, 1, 'C1'),
      ('demo', 'pboss', 'PBoss', 'VENDORADM', 1, 1, 'P1'),
      ('other', 'cash1', 'Elsewhere', 'VENDORADM', 0, 1, 'C1'),
      ('demo', 'fold1', 'Folded', 'vendoradm', 1, 1, 'X1'),
      ('demo', 'fold2', 'Spaced', 'VENDORADM ', 1, 1, 'X1');
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', 'cash1', 50.00, 0, 'C1'), ('demo', 'cash2', 30.00, 0, 'C1'), ('demo', 'cash3', -20.00, 0, 'C1'),
      ('demo', 'boss', 0.00, 0, 'C1'), ('other', 'cash1', 99.00, 0, 'C1');
  )SQL");
  auto c1 = vendors::getVendor(ctx_, *pool_, "demo", "C1");
  auto p1 = vendors::getVendor(ctx_, *pool_, "demo", "P1");
  auto x1 = vendors::getVendor(ctx_, *pool_, "demo", "X1");
  ASSERT_TRUE(c1 && p1 && x1);
  // Sorts the logins so that the checks do not depend on the order in which the calls return
  // users.
  const auto logins = [](const std::vector<SystemUser>& us) {
    std::vector<std::string> out;
    for (const auto& u : us) out.push_back(u.Login);
    std::sort(out.begin(), out.end());
    return out;
  };

  auto users = vendors::GetUsersForVendor(ctx_, *pool_, *c1);
  ASSERT_TRUE(users) << users.error().msg;
  // Inactive cash2 and the administrator count as members; cash1 of the other portal does not.
  EXPECT_EQ(logins(*users), (std::vector<std::string>{"boss", "cash1", "cash2", "cash3"}));
  auto folded = vendors::GetUsersForVendor(ctx_, *pool_, *x1);
  ASSERT_TRUE(folded) << folded.error().msg;
  EXPECT_EQ(folded->size(), 2u);  // fold1 and fold2 only

  auto admin = vendors::GetVendorGroupAdmin(ctx_, *pool_, *c1);
  ASSERT_TRUE(admin) << admin.error().msg;
  EXPECT_EQ(admin->Login, "boss");
  EXPECT_TRUE(vendors::HasRole(*admin, vendors::RoleVendorAdm));
  // X1's members hold role words the collation folds to VENDORADM: neither is its administrator.
  auto noAdmin = vendors::GetVendorGroupAdmin(ctx_, *pool_, *x1);
  ASSERT_FALSE(noAdmin) << noAdmin->Login;
  EXPECT_EQ(noAdmin.error().msg, "failed to get vendor group admin: sql: no rows in result set");

  auto active = vendors::GetVendorsWithOutstandingBal(ctx_, *pool_, *c1, false);
  ASSERT_TRUE(active) << active.error().msg;
  // Only a balance above zero is outstanding, which leaves out cash3 at -20.00 and boss at 0.00.
  // cash2 owes 30.00 but is inactive, so it appears only when the last argument is true.
  EXPECT_EQ(logins(*active), (std::vector<std::string>{"cash1"}));
  auto all = vendors::GetVendorsWithOutstandingBal(ctx_, *pool_, *c1, true);
  ASSERT_TRUE(all) << all.error().msg;
  EXPECT_EQ(logins(*all), (std::vector<std::string>{"cash1", "cash2"}));

  // The pointer refers to the groups read above, which must outlive the loop.
  struct Total {
    const Vendor* v;
    currency::Money want;
  };
  // C1's total is 50.00 + 30.00 = 80.00: inactive cash2 counts, and cash3's -20.00 is not set off
  // against it, which would give 60.00. P1 has no balance rows and gives zero in JMD, not an
  // error.
  for (const auto& t : {Total{&*c1, currency::Money(8000, "JMD")}, Total{&*p1, currency::Money(0, "JMD")}}) {
    auto total = vendors::GetVendorOutstandingTotal(ctx_, *pool_, *t.v);
    ASSERT_TRUE(total) << total.error().msg;
    EXPECT_EQ(*total, t.want);
  }
}

TEST_F(VendorsTest, RemovalsFollowTheVendMode) {
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber) VALUES
      ('demo', 'cash1', 1.00, 0, 'C1'), ('demo', 'cash2', 2.00, 0, 'C1'), ('demo', '*', 3.00, 0, 'P1'),
      ('demo', '*', 4.00, 0, 'X1'), ('demo', 'odd', 5.00, 0, 'X1');
    INSERT INTO vendorpayments (portal, login, vendornumber, vendorlogin, amount, batch, type) VALUES
      ('demo', 'm', 'C1', 'cash1', 1.00, 0, 'payment'), ('demo', 'm', 'C1', 'cash2', 2.00, 0, 'payment'),
      ('demo', 'm', 'P1', '*', 3.00, 0, 'payment'), ('demo', 'm', 'X1', 'odd', 5.00, 0, 'payment');
  )SQL");
  // A failed query gives an empty list, which cannot pass the check below because two rows are
  // expected there.
  const auto payments = [&] {
    auto rows = pool_->Query(ctx_, "SELECT vendornumber, vendorlogin FROM vendorpayments ORDER BY 1, 2");
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.Str(0) + "/" + r.Str(1));
    return out;
  };
  // pp has no row of its own, so removing for it must take P1's shared "*" row and payment. For X1
  // both calls succeed but delete nothing, neither the "*" row nor odd's own.
  for (const auto& u : {User("demo", "cash1", "C1"), User("demo", "pp", "P1"), User("demo", "odd", "X1")}) {
    ASSERT_TRUE(vendors::RemoveVendorBalance(ctx_, *pool_, u));
    ASSERT_TRUE(vendors::RemoveVendorPayments(ctx_, *pool_, u));
  }
  EXPECT_EQ(Balances(), (std::vector<std::string>{"demo/*/X1=4.00,0", "demo/cash2/C1=2.00,0", "demo/odd/X1=5.00,0"}));
  EXPECT_EQ(payments(), (std::vector<std::string>{"C1/cash2", "X1/odd"}));
  // An unknown group is an error here, while a group whose mode keeps no balance is not.
  EXPECT_FALSE(vendors::RemoveVendorBalance(ctx_, *pool_, User("demo", "x", "Z9")));
}

// One record is written three times with small changes, to show when a payment joins an existing
// row and when it starts a new one.
TEST_F(VendorsTest, PaymentRowsAddUpOnTheirKey) {
  vendors::VendorPayment p;
  p.Portal = "demo";
  p.Login = "clerk";
  p.VendorNumber = "C1";
  p.VendorLogin = "cash1";
  p.Amount = currency::Money(1050, "JMD");
  p.Comments = "till";
  p.FromIP = "10.0.0.1";
  p.Created = *timefmt::ParseRFC3339("2025-03-04T05:06:07Z");
  p.Batch = 7;
  p.Type = "payment";
  ASSERT_TRUE(vendors::AddNewVendorPayment(ctx_, *pool_, p));
  // A negative amount is added like any other: 10.50 - 0.25 leaves 10.25 in batch 7. The same
  // -0.25 then stands alone in batch 8.
  p.Amount = currency::Money(-25, "JMD");
  ASSERT_TRUE(vendors::AddNewVendorPayment(ctx_, *pool_, p));  // the same key: added
  p.Batch = 8;
  ASSERT_TRUE(vendors::AddNewVendorPayment(ctx_, *pool_, p));  // another batch: a row of its own
  auto rows = pool_->Query(ctx_, "SELECT batch, amount, comments, fromip, login, type FROM vendorpayments "
                                 "ORDER BY batch");
  ASSERT_TRUE(rows) << rows.error().msg;
  std::vector<std::string> got;
  for (const auto& r : *rows)
    got.push_back(r.Str(0) + ":" + r.Str(1) + ":" + r.Str(2) + ":" + r.Str(3) + ":" + r.Str(4) + ":" + r.Str(5));
  EXPECT_EQ(got, (std::vector<std::string>{"7:10.25:till:10.0.0.1:clerk:payment", "8:-0.25:till:10.0.0.1:clerk:payment"}));
}

// A group is read, changed and written, then read again, so the checks look at the stored row and
// not at the changed object.
TEST_F(VendorsTest, UpdateVendorWritesTheGroupBack) {
  auto v = vendors::getVendor(ctx_, *pool_, "demo", "P1");
  ASSERT_TRUE(v) << v.error().msg;
  v->VendMode = "Credit";
  v->Limit = currency::Money(123456789, "JMD");
  // Clearing the optional must replace the stored 'Pat' with NULL, not leave the old contact in
  // place.
  v->Contact.reset();
  v->PercetageFee = 1.25;
  v->Email = "pay@example.com";
  // The update ignores Name: the call still succeeds, and the second read finds "Prepaid Co".
  v->Name = "not written";
  ASSERT_TRUE(vendors::UpdateVendor(*pool_, *v));
  auto back = vendors::getVendor(ctx_, *pool_, "demo", "P1");
  ASSERT_TRUE(back) << back.error().msg;
  EXPECT_EQ(back->VendMode, "Credit");
  EXPECT_EQ(back->Limit, currency::Money(123456789, "JMD"));
  EXPECT_FALSE(back->Contact.has_value());
  EXPECT_EQ(back->PercetageFee, 1.25);
  EXPECT_EQ(back->Email, "pay@example.com");
  EXPECT_EQ(back->Name, "Prepaid Co");
  // The receipt comment and the external flag were not touched and must survive the update with
  // the values first read.
  EXPECT_EQ(back->ReceiptComment, "thanks");
  EXPECT_TRUE(back->External);
}

}  // namespace
}  // namespace vorla
