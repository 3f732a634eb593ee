// Vendor groups and balances against a real MariaDB: reading a group with its
// money in the portal's currency and its NULL rules, the balance that applies
// to a user by vend mode, and the balance row a new user gets per vend mode.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/timefmt.h"
#include "database/database.h"
#include "support/testdb.h"
#include "systemusers/systemuser.h"
#include "vendors/vendors.h"

namespace vorla {
namespace {

using systemusers::SystemUser;

class VendorsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("vendors");
    entry_ = testing::CreateTestDatabase(dbName_);
    // A nullable stand-in of a column a read requires, so a NULL can be stored.
    testing::RunSQL(dbName_, R"SQL(
      ALTER TABLE vendors MODIFY vendorname VARCHAR(255) NULL DEFAULT '';
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'EUR');
    )SQL");
  }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    testing::RunSQL(dbName_, R"SQL(
      DELETE FROM vendors; DELETE FROM vendorbalance;
      INSERT INTO vendors (portal, vendornumber, vendorname, vendmode, deposit, vendorlimit, overage,
                           percentagefee, selfclearbalance, receiptcomment, active, external, contact) VALUES
        ('demo', 'C1', 'Credit Co', 'Credit', 1234.56, 5000.00, 10.05, 2.5, 1, NULL, 1, 0, NULL),
        ('demo', 'P1', 'Prepaid Co', 'PrePaid', 0, 0, 0, NULL, 0, 'thanks', 1, 1, 'Pat'),
        ('demo', 'X1', 'Odd Co', 'credit', 0, 0, 0, NULL, 0, NULL, 0, 0, NULL),
        ('demo', 'N1', NULL, 'Credit', 0, 0, 0, NULL, 0, NULL, 1, 0, NULL),
        ('other', 'C1', 'Euro Co', 'Credit', 7.5, 0, 0, NULL, 0, NULL, 1, 0, NULL);
    )SQL");
  }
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
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows)
      out.push_back(r.Str(0) + "/" + r.Str(1) + "/" + r.Str(2) + "=" + r.Str(3) + "," + r.Str(4));
    return out;
  }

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
  EXPECT_EQ(v->Deposit, currency::Money(123456, "JMD"));
  EXPECT_EQ(v->Limit, currency::Money(500000, "JMD"));
  EXPECT_EQ(v->Overage, currency::Money(1005, "JMD"));
  EXPECT_EQ(v->PercetageFee, 2.5);
  EXPECT_FALSE(v->AddTransFee.has_value());
  EXPECT_FALSE(v->Contact.has_value());
  EXPECT_EQ(v->ReceiptComment, "");
  EXPECT_TRUE(v->SelfClearBalance);
  EXPECT_TRUE(v->Active);
  EXPECT_TRUE(database::IsZero(v->LastMod));

  auto euro = vendors::GetVendorForUser(ctx_, *pool_, User("other", "x", "C1"));
  ASSERT_TRUE(euro) << euro.error().msg;
  EXPECT_EQ(euro->Deposit, currency::Money(750, "EUR"));

  struct Case {
    const char* what;
    std::string portal, number, wantErr;
  };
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
    EXPECT_EQ(bad.error().msg.rfind(c.wantErr, 0), 0u) << bad.error().msg;
  }
}

TEST_F(VendorsTest, NewUserBalanceRowPerVendMode) {
  struct Case {
    const char* what;
    SystemUser user;
    bool wantOK;
    std::vector<std::string> wantRows;  // after the call
  };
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
    auto st = vendors::CreateNewVendorBalance(ctx_, *pool_, c.user);
    EXPECT_EQ(static_cast<bool>(st), c.wantOK) << (st ? "" : st.error().msg);
    EXPECT_EQ(Balances(), c.wantRows);
  }
}

TEST_F(VendorsTest, BalanceThatAppliesToAUser) {
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO vendorbalance (portal, login, vendorbalance, batchnum, vendornumber, batchclosed) VALUES
      ('demo', 'cash1', 12.34, 3, 'OLD', '2024-05-01 10:00:00'),
      ('demo', '*', -7.50, 9, 'P1', NULL);
  )SQL");
  struct Case {
    const char* what;
    SystemUser user;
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
    ASSERT_EQ(b->has_value(), c.wantRecord);
    if (!c.wantRecord) continue;
    EXPECT_EQ((*b)->Portal, "demo");
    EXPECT_EQ((*b)->Login, c.wantLogin);
    EXPECT_EQ((*b)->VendorNumber, c.user.VendorNumber);
    EXPECT_EQ((*b)->Balance, c.wantBalance);
    EXPECT_EQ((*b)->BatchNum, c.wantBatch);
  }
  auto cash1 = vendors::GetVendorBalance(ctx_, *pool_, User("demo", "cash1", "C1"));
  ASSERT_TRUE(cash1 && *cash1);
  EXPECT_EQ(timefmt::FormatRFC3339((*cash1)->BatchClosed, nullptr), "2024-05-01T10:00:00Z");
  // Reading never inserts a row.
  EXPECT_EQ(Balances(), (std::vector<std::string>{"demo/*/P1=-7.50,9", "demo/cash1/OLD=12.34,3"}));
  EXPECT_FALSE(vendors::GetVendorBalance(ctx_, *pool_, User("demo", "x", "Z9")));
}

}  // namespace
}  // namespace vorla
