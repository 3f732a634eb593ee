// The unit price against a real MariaDB: which purchase sets the price, the
// rounding of the energy and of the price, the purchases it refuses to price
// (energy that rounds to 0.00 kWh, a currency unlike its block amounts), the
// value of units in the portal's currency; and the estimated value of a unit
// balance on the usage route when the portal asks for it.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "currency/currency.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "tariff/unitprice.h"

namespace vorla {
namespace {

using testing::TestServer;

constexpr const char* kFixture = R"SQL(
  INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD');
  INSERT INTO transactions (uniq, portal, account, type, status, substatus, currency, wh, bt1amt, bt2amt, created)
  VALUES
    -- 12.5 kWh for 25.00.
    (101, 'demo', 'P1', 'cash', 'APPROVED', '', 'JMD', 12500, 20.00, 5.00, NOW()),
    -- The higher id sets the price, though created earlier.
    (102, 'demo', 'P2', 'cash', 'APPROVED', '', 'JMD', 1000, 1.00, 0, NOW()),
    (103, 'demo', 'P2', 'wallet', 'APPROVED', '', 'JMD', 1000, 3.00, 0, NOW() - INTERVAL 1 YEAR),
    -- None of these prices: reversed, a reversal, no energy, not a sale.
    (104, 'demo', 'P3', 'cash', 'APPROVED', 'REVERSED', 'JMD', 1000, 5, 0, NOW()),
    (105, 'demo', 'P3', 'cash', 'REVERSAL', '', 'JMD', 1000, 5, 0, NOW()),
    (106, 'demo', 'P3', 'cash', 'APPROVED', '', 'JMD', 0, 5, 0, NOW()),
    (107, 'demo', 'P3', 'MGMT', 'APPROVED', '', 'JMD', 1000, 5, 0, NOW()),
    -- 5 Wh counts as 0.01 kWh; 3 Wh as 0.00 kWh.
    (108, 'demo', 'P4', 'cash', 'APPROVED', '', 'JMD', 5, 0.01, 0, NOW()),
    (109, 'demo', 'P5', 'cash', 'APPROVED', '', 'JMD', 3, 1.00, 0, NOW()),
    -- Dollars of another currency than the portal's block amounts.
    (110, 'demo', 'P6', 'cash', 'APPROVED', '', 'USD', 1000, 1.00, 0, NOW()),
    -- 3335 Wh is 3.34 kWh; 10 / 3.34 = 2.99401...
    (111, 'demo', 'P7', 'cash', 'APPROVED', '', 'JMD', 3335, 10.00, 0, NOW()),
    -- Any type beginning "cash"; the code in any case.
    (112, 'demo', 'P8', 'cashpower', 'APPROVED', '', 'jmd', 2000, 5.00, 0, NOW()),
    -- Another portal's purchase of the same account does not count.
    (113, 'other', 'P1', 'cash', 'APPROVED', '', 'USD', 1000, 90.00, 0, NOW()),
    (114, 'other', 'O1', 'cash', 'APPROVED', '', 'USD', 1000, 4.00, 0, NOW());
  INSERT INTO customers (portal, account) VALUES ('demo', 'P1'), ('demo', 'P5'), ('other', 'O1');
  INSERT INTO meters (portal, account, serialnumber, com, amiwallet, units) VALUES
    ('demo', 'P1', 'MP1', 'MultiSpeak', 'units', 'kWh'), ('demo', 'P5', 'MP5', 'MultiSpeak', 'units', 'kWh'),
    ('other', 'O1', 'MO1', 'MultiSpeak', 'units', 'kWh');
  INSERT INTO unitwallet (portal, account, units, balance) VALUES
    ('demo', 'P1', 'kWh', 5), ('demo', 'P5', 'kWh', 5), ('other', 'O1', 'kWh', 5);
)SQL";

class UnitPriceTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Only portal demo asks for the estimate.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("unitprice"), [](config::Config& c) {
      c.Portals["demo"].Logic = {tariff::kEstimateKWhValue};
    });
    testing::RunSQL(srv_->dbName(), kFixture);
  }
  static void TearDownTestSuite() { srv_.reset(); }

  static inline std::unique_ptr<TestServer> srv_;
};

TEST_F(UnitPriceTest, PriceOfTheLatestEnergyPurchase) {
  struct Case {
    std::string account;
    double price;
    std::string error;  // the start of the failure's text; empty: priced
  };
  const Case cases[] = {
      {"P1", 2.0, ""},
      {"P2", 3.0, ""},
      {"P3", 0, ""},
      {"NONE", 0, ""},
      {"P4", 1.0, ""},
      {"P5", 0, "failed to get trancation information: purchase 109 of 3 Wh rounds to 0.00 kWh"},
      {"P6", 0, "failed to get trancation information: purchase 110 is in \"USD\" but its block amounts are in \"JMD\""},
      {"P7", 2.994, ""},
      {"P8", 2.5, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.account);
    auto p = tariff::GetPricePerUnit(srv_->ctx(), srv_->db(), "demo", c.account);
    if (c.error.empty()) {
      ASSERT_TRUE(p) << p.error().msg;
      EXPECT_EQ(*p, c.price);
    } else {
      ASSERT_FALSE(p);
      EXPECT_EQ(p.error().msg.substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(UnitPriceTest, ValueOfUnits) {
  struct Case {
    std::string portal, account;
    double units;
    currency::Money value;
    std::string error;
  };
  const Case cases[] = {
      {"demo", "P1", 5, currency::Money(1000, "JMD"), ""},
      {"demo", "P1", -2, currency::Money(-400, "JMD"), ""},
      {"demo", "P7", 1, currency::Money(299, "JMD"), ""},
      {"demo", "P3", 7, currency::Money(0, "JMD"), ""},
      // No price lookup for no units: an unpriceable purchase is worth 0.
      {"demo", "P5", 0, currency::Money(0, "JMD"), ""},
      {"demo", "NONE", 0, currency::Money(0, "JMD"), ""},
      {"other", "O1", 2.5, currency::Money(1000, "USD"), ""},
      {"demo", "P5", 1, currency::Money(), "failed to get trancation information: purchase 109"},
      {"gone", "P1", 1, currency::Money(), "failed to lookup portal information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portal + "/" + c.account);
    auto v = tariff::GetCurrencyValueForUnits(srv_->ctx(), srv_->db(), {c.portal, c.account}, c.units);
    if (c.error.empty()) {
      ASSERT_TRUE(v) << v.error().msg;
      EXPECT_EQ(*v, c.value);
    } else {
      ASSERT_FALSE(v);
      EXPECT_EQ(v.error().msg.substr(0, c.error.size()), c.error);
    }
  }
}

TEST_F(UnitPriceTest, UsageRouteEstimatesTheUnitBalance) {
  struct Case {
    std::string serial;
    std::string estimate;  // est_amt of the balance the route logs
  };
  const Case cases[] = {
      {"MP1", currency::Money(1000, "JMD").Display()},  // 5 kWh at 2.00
      {"MP5", ""},  // no price: no estimate, and the route still answers
      {"MO1", ""},  // portal other does not ask for it
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.serial);
    const size_t from = testing::TestLogText().size();
    auto r = srv_->DoAsSystem("GET", "/meters/avg-usage?serialnumber=" + c.serial);
    EXPECT_EQ(r.status, 200) << r.body;
    const std::string log = testing::TestLogText().substr(from);
    const auto line = log.find("\"wallet_balance\"");
    ASSERT_NE(line, std::string::npos) << log;
    const std::string text = log.substr(line, log.find('\n', line) - line);
    EXPECT_NE(text.find("\"est_amt\":\"" + c.estimate + "\""), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace vorla
