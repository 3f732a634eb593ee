// The arrears store against a real MariaDB: what still owes on each arrears
// of an account (the debt row with the sum of all rows of its arrears),
// balances per account and portal, the list readers and their order, the
// start date kept as the import's text, the types by code, and an account
// number present in two portals; the report's grouping of many rows.
#include <gtest/gtest.h>

#include <date/tz.h>

#include <memory>
#include <string>
#include <vector>

#include "arrears/reports.h"
#include "arrears/summary.h"
#include "database/arrears.h"
#include "database/database.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using currency::Money;

// The fixture keeps one database for the whole suite and empties its tables before each test, so a
// test sees only the portals inserted in SetUp and the rows it adds itself.
class ArrearsTest : public ::testing::Test {
 protected:
  // Runs once, before the first test of the suite. Only the connection settings are kept here;
  // SetUp opens the pools from them.
  static void SetUpTestSuite() { entry_ = testing::CreateTestDatabase(testing::UniqueDBName("arrears")); }
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // The database outlives the single test, so rows left by an earlier one would otherwise enter
    // the sums, lists and type lookups of the next.
    Exec("DELETE FROM specialarrears");
    Exec("DELETE FROM arrearstype");
    Exec("DELETE FROM portals");
    // The two currencies differ on purpose: an amount read through the wrong portal shows up as
    // the wrong currency too. The tests use "gone" as a portal that has no row here.
    Exec("INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'USD'), ('other', 'Other', 'JMD')");
  }
  // The fatal assertion needs a void function and leaves only this helper. A calling test body
  // goes on after a failed statement, with the failure and its SQL recorded.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Turns a wall clock time in the pool's zone into an instant; with no zone the same digits are
  // taken as UTC. In a zone five hours behind UTC, 10:00 becomes 15:00 UTC. A local time that a
  // clock change skips or repeats makes to_sys throw, so pick dates away from those hours.
  database::Time At(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    auto local = date::local_days{date::year{y} / mo / d} + std::chrono::hours{h} + std::chrono::minutes{mi} +
                 std::chrono::seconds{s};
    return pool_->Zone() ? pool_->Zone()->to_sys(local) : database::Time{local.time_since_epoch()};
  }
  // "id=amount" of each arrears.
  static std::vector<std::string> Owed(const database::Arrears& as) {
    std::vector<std::string> out;
    // Amounts are in minor units, so -50.00 on arrears 1 gives "1=-5000". The amount is
    // dereferenced unchecked: use this only on lists whose entries all have one. The order of the
    // input is kept, so comparing the result also checks the sorting.
    for (const auto& a : as) out.push_back(std::to_string(a.ArrearsID) + "=" + std::to_string(a.Amount->Amount()));
    return out;
  }

  // Static because SetUpTestSuite runs without a fixture object; the pool below belongs to one
  // test.
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

TEST_F(ArrearsTest, OutstandingArrearsOfAnAccount) {
  struct Case {
    std::string name;
    std::string rows;  // (portal, account, arrearsid, arrearstype, payplan, amount, startdate)
    // Expected arrears as Owed writes them, in the order the reader must return them.
    std::vector<std::string> owed;
  };
  // The expected value is the sum of the rows with the same portal, account and id, listed only if
  // it is still negative. Partly paid: -100 + 30 + 20 = -50, so "1=-5000". Paid off: -100 + 60 +
  // 40 = 0, so nothing. Reversed: -50 + 50 - 50 = -50, reported once. Half a cent: -1.005 is
  // -100.5 cents and becomes -101. The last case inserts ids 2, 1, 3 and expects 3, 2, 1,
  // following January, May and June.
  const std::vector<Case> cases = {
      {"no rows", "", {}},
      {"partly paid", "('demo','A',1,'CIS','100%',-100,'2023-01-01'), ('demo','A',1,'CIS','payment',30,NULL), "
                      "('demo','A',1,'CIS','payment',20,NULL)",
       {"1=-5000"}},
      {"paid off", "('demo','A',1,'CIS','100%',-100,'2023-01-01'), ('demo','A',1,'CIS','payment',60,NULL), "
                   "('demo','A',1,'CIS','writeoff',40,NULL)",
       {}},
      {"a payment without a debt", "('demo','A',3,'CIS','payment',10,NULL)", {}},
      {"a reversed payment owes again; the reversal row is not a debt of its own",
       "('demo','A',4,'CIS','100%',-50,'2023-01-01'), ('demo','A',4,'CIS','payment',50,NULL), "
       "('demo','A',4,'REVERSAL','payment',-50,NULL)",
       {"4=-5000"}},
      {"one cent", "('demo','A',6,'CIS','100%',-0.01,'2023-01-01')", {"6=-1"}},
      {"half a cent reads half away from zero", "('demo','A',7,'CIS','100%',-1.005,'2023-01-01')", {"7=-101"}},
      {"the same account in another portal", "('other','A',1,'CIS','100%',-70,'2023-01-01'), "
                                             "('demo','A',1,'CIS','100%',-10,'2023-01-01'), ('other','A',1,'CIS','payment',10,NULL)",
       {"1=-1000"}},
      {"by start date", "('demo','A',2,'CIS','100%',-2,'2023-05-01'), ('demo','A',1,'CIS','100%',-1,'2023-06-01'), "
                        "('demo','A',3,'CIS','100%',-3,'2023-01-01'), ('demo','B',9,'CIS','100%',-3,'2023-01-01')",
       {"3=-300", "2=-200", "1=-100"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Exec("DELETE FROM specialarrears");
    // The case without rows must skip the insert, since VALUES with nothing after it is not valid
    // SQL.
    if (!c.rows.empty())
      Exec("INSERT INTO specialarrears (portal, account, arrearsid, arrearstype, payplan, amount, startdate) VALUES " +
           c.rows);
    auto owed = database::GetAllOutstandingArrearsForAccount(ctx_, *pool_, "demo", "A");
    ASSERT_TRUE(owed) << owed.error().msg;
    EXPECT_EQ(Owed(*owed), c.owed);
    // The inserted rows carry no currency; it has to come from the portal, which is USD for
    // "demo".
    for (const auto& a : *owed) EXPECT_EQ(a.Amount->Currency(), "USD");
  }
}

// Balances add up all rows of an account. OWES comes to -100 + 25.50 = -74.50, untouched by the
// -1000 of the same account in "other". ZERO at 0 and CREDIT at +5 owe nothing and must be missing
// from the list, while a single cent is enough to be in it.
TEST_F(ArrearsTest, Balances) {
  Exec("INSERT INTO specialarrears (portal, account, arrearsid, arrearstype, payplan, amount) VALUES "
       "('demo','OWES',1,'CIS','100%',-100), ('demo','OWES',1,'CIS','payment',25.5), "
       "('demo','ZERO',1,'CIS','100%',-10), ('demo','ZERO',1,'CIS','payment',10), "
       "('demo','CENT',1,'CIS','100%',-0.01), ('demo','CREDIT',1,'CIS','payment',5), "
       "('other','OWES',1,'CIS','100%',-1000)");
  auto all = database::GetAllArrearsBalances(ctx_, *pool_, "demo");
  ASSERT_TRUE(all) << all.error().msg;
  std::vector<std::string> got;
  for (const auto& t : *all) got.push_back(t.Portal + "/" + t.Account + "=" + t.Amount.Display());
  // Sorted here so that the test does not depend on the order in which the balances come back.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"demo/CENT=-$0.01", "demo/OWES=-$74.50"}));

  auto owes = database::GetArrearsBalanceOfCustomer(ctx_, *pool_, database::CustomerRef{"demo", "OWES"});
  ASSERT_TRUE(owes);
  EXPECT_EQ(*owes, Money(-7450, "USD"));
  // An account without rows is not an error: it has a zero balance in the portal's currency.
  auto none = database::GetArrearsBalanceOfCustomer(ctx_, *pool_, database::CustomerRef{"demo", "NOBODY"});
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_EQ(*none, Money(0, "USD"));
  // An unknown portal, by contrast, must fail rather than give an empty list.
  EXPECT_FALSE(database::GetAllArrearsBalances(ctx_, *pool_, "gone"));
}

TEST_F(ArrearsTest, WriteAndReadRows) {
  database::Arrear a;
  a.Portal = "demo";
  a.Account = "A";
  a.SerialNumber = "M1";
  a.ArrearsID = 2;
  a.Created = At(2024, 2, 3, 4, 5, 6);
  a.Transaction = 77;
  a.Type = "CIS";
  a.PayPlan = "payment";
  a.Amount = Money(1235, "USD");
  a.Comment = "first payment";
  a.Login = "clerk";
  a.StartDate = At(2023, 1, 2, 0, 0, 0);
  a.InterestCharged = At(2023, 6, 1, 0, 0, 0);
  a.MgmtFeeable = true;
  ASSERT_TRUE(database::AddNewSpecialArrearsEntry(ctx_, *pool_, a));
  database::Arrear none = a;
  // The second entry has neither amount nor start date. A missing amount is stored as zero, as the
  // query below shows; its own transaction number keeps it out of the lookup for 77.
  none.Amount.reset();
  none.Transaction = 78;
  none.StartDate = database::ZeroTime();
  ASSERT_TRUE(database::AddNewSpecialArrearsEntry(ctx_, *pool_, none));
  // Ordering by transaction puts 77 before 78, so row 0 is the one with the amount. The column has
  // four decimals: 1235 cents read back as "12.3500".
  auto amounts = pool_->Query(ctx_, "SELECT amount FROM specialarrears ORDER BY `transaction`");
  ASSERT_TRUE(amounts);
  EXPECT_EQ(amounts->rows[0].Str(0), "12.3500");
  EXPECT_EQ(amounts->rows[1].Str(0), "0.0000");

  // The lookup gets only the transaction's number and portal.
  database::Transaction t;
  t.Uniq = 77;
  t.Portal = "demo";
  auto rows = database::ArrearsForTrans(ctx_, *pool_, t);
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), 1u);
  a.LastMod = (*rows)[0].LastMod;  // kept by the database
  // Comparing the JSON checks all the fields it writes in one go, so a column lost or swapped on
  // the way in or out shows up as a difference.
  EXPECT_EQ(database::ToJSON((*rows)[0], pool_->Zone()).dump(), database::ToJSON(a, pool_->Zone()).dump());
  // The log form writes the amount as display text with its currency sign.
  EXPECT_NE(database::LogObject((*rows)[0], pool_->Zone()).dump().find("\"amount\":\"$12.35\""), std::string::npos);

  t.Portal = "gone";
  auto noPortal = database::ArrearsForTrans(ctx_, *pool_, t);
  ASSERT_FALSE(noPortal);
  // rfind from position 0 is a test for the prefix; the rest of the message is left open.
  EXPECT_EQ(noPortal.error().msg.rfind("could not fetch portal info: ", 0), 0u);
}

TEST_F(ArrearsTest, StartDateKeepsTheImportsText) {
  // The import stores the file's cell as it stands; what is not a date-time reads as unset.
  Exec("INSERT INTO specialarrears (portal, account, arrearsid, arrearstype, amount, startdate, created, comment) VALUES "
       "('demo','A',1,'CIS',-10,'01/02/2023','2024-01-01 00:00:00',NULL), "
       "('demo','A',2,'CIS',-10,'2023-02-01 00:00:00','2024-01-01 00:00:00','x'), "
       "('demo','A',3,'CIS',-10,'2023-03-01T00:00:00Z','2024-01-01 00:00:00','x')");
  auto rows = database::GetAllArrearsForCust(ctx_, *pool_, "demo", database::CustomerRef{"demo", "A"});
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), 3u);
  // The order is that of the text, not of the dates: '0' sorts before '2'.
  EXPECT_EQ((*rows)[0].ArrearsID, 1);  // "01/02/2023" sorts first as text
  EXPECT_TRUE(database::IsZero((*rows)[0].StartDate));
  // The serial number was left out of the insert and the comment is NULL; both must read as empty
  // strings.
  EXPECT_TRUE((*rows)[0].SerialNumber.empty());
  EXPECT_TRUE((*rows)[0].Comment.empty());
  // Text without a zone is read as local time in the pool's zone, whereas the trailing Z of the
  // next row fixes UTC whatever that zone is.
  EXPECT_EQ((*rows)[1].StartDate, At(2023, 2, 1, 0, 0, 0));
  EXPECT_EQ((*rows)[2].StartDate, database::Time{date::sys_days{date::year{2023} / 3 / 1}.time_since_epoch()});
  auto byType = database::ListOfArrearsByType(ctx_, *pool_, "demo", "CIS");
  ASSERT_TRUE(byType);
  EXPECT_EQ(byType->size(), 3u);
  // A type without rows gives an empty list, not an error.
  auto otherType = database::ListOfArrearsByType(ctx_, *pool_, "demo", "NONE");
  ASSERT_TRUE(otherType);
  EXPECT_TRUE(otherType->empty());
}

// Account A has arrears 1 in both portals, with different type, plan, amount and currency, so a
// reader that forgot the portal would have two candidates. The row in "other" is also the older
// one.
TEST_F(ArrearsTest, SingleArrearsReadersStayInTheirPortal) {
  Exec("INSERT INTO specialarrears (portal, account, arrearsid, arrearstype, payplan, amount, created) VALUES "
       "('demo','A',1,'CIS','100%',-100,'2024-01-01 10:00:00'), ('demo','A',1,'CIS','payment',40,'2024-02-01 10:00:00'), "
       "('other','A',1,'WATER','50%',-999,'2023-01-01 10:00:00'), ('demo','A',2,'CIS','payment',5,'2024-01-01 10:00:00')");
  auto type = database::GetTypeForArrear(ctx_, *pool_, "demo", "A", 1);
  ASSERT_TRUE(type);
  EXPECT_EQ(*type, "CIS");
  auto otherType = database::GetTypeForArrear(ctx_, *pool_, "other", "A", 1);
  ASSERT_TRUE(otherType);
  EXPECT_EQ(*otherType, "WATER");
  auto noType = database::GetTypeForArrear(ctx_, *pool_, "demo", "A", 9);
  ASSERT_FALSE(noType);
  EXPECT_EQ(noType.error().kind, ErrorKind::NotFound);

  // Returns the debt row itself, not what is left of it: -100.00, although 40 has been paid.
  auto debt = database::GetArrearsDetails(ctx_, *pool_, "demo", "A", 1);
  ASSERT_TRUE(debt) << debt.error().msg;
  EXPECT_EQ(debt->PayPlan, "100%");
  EXPECT_EQ(*debt->Amount, Money(-10000, "USD"));
  // This debt has the plan "50%", so a debt row cannot be recognised by "100%" alone.
  auto otherDebt = database::GetArrearsDetails(ctx_, *pool_, "other", "A", 1);
  ASSERT_TRUE(otherDebt);
  EXPECT_EQ(*otherDebt->Amount, Money(-99900, "JMD"));
  // Arrears 2 has only a payment, and without a debt row there are no details to return.
  auto onlyPayments = database::GetArrearsDetails(ctx_, *pool_, "demo", "A", 2);
  ASSERT_FALSE(onlyPayments);
  EXPECT_EQ(onlyPayments.error().msg, "failed to get arrears details: sql: no rows in result set");

  struct Case {
    database::Time at;
    int64_t minor;
  };
  // Only rows created up to the given time count. The day before gives 0; 10:00 on 1 January is
  // the exact time of the debt row and already includes it, giving -100; by March the payment is
  // in as well, giving -60.
  for (const auto& c : std::vector<Case>{{At(2023, 12, 31, 0, 0, 0), 0},
                                         {At(2024, 1, 1, 10, 0, 0), -10000},
                                         {At(2024, 3, 1, 0, 0, 0), -6000}}) {
    auto bal = database::GetArrearsBalanceToDate(ctx_, *pool_, "demo", "A", 1, c.at);
    ASSERT_TRUE(bal) << bal.error().msg;
    EXPECT_EQ(*bal, Money(c.minor, "USD"));
  }
}

TEST_F(ArrearsTest, Types) {
  // Types under portal '%' are shared by the portals. CIS and SHARED have the same code, so that
  // the choice between an own and a shared type can be tested.
  Exec("INSERT INTO arrearstype (portal, arrearstype, description, coa, lastmod, selectable) VALUES "
       "('demo', 'CIS', 'Transfer', '9100', '2024-01-01 00:00:00', 1), "
       "('%', 'SHARED', 'Shared transfer', '9100', NULL, 0), "
       "('%', 'WATER', NULL, '9200', NULL, 1), "
       "('other', 'OTHER', '', '9300', NULL, 1), "
       "('demo', 'HIDDEN', '', '9400', NULL, NULL)");
  // Both CIS and SHARED match 9100; the portal's own type must win.
  auto own = database::GetArrearsTypeByCOA(ctx_, *pool_, "demo", "9100");
  ASSERT_TRUE(own) << own.error().msg;
  EXPECT_EQ(own->ArrearsType, "CIS");
  EXPECT_TRUE(own->Selectable);
  // Nothing of "demo" has 9200, so the shared type is used. Its NULL description reads as empty.
  auto shared = database::GetArrearsTypeByCOA(ctx_, *pool_, "demo", "9200");
  ASSERT_TRUE(shared);
  EXPECT_EQ(shared->ArrearsType, "WATER");
  EXPECT_TRUE(shared->Description.empty());
  // The code 9300 exists only in "other", which must not be found from "demo".
  auto missing = database::GetArrearsTypeByCOA(ctx_, *pool_, "demo", "9300");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().msg, "no arrears type configured with COA of 9300");

  // The list joins own and shared types. SHARED is in it although its selectable is 0, while
  // HIDDEN, where it is NULL, is left out.
  auto list = database::GetListOfArrearsTypes(ctx_, *pool_, "demo");
  ASSERT_TRUE(list) << list.error().msg;
  std::vector<std::string> names;
  for (const auto& t : *list) names.push_back(t.ArrearsType);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"CIS", "SHARED", "WATER"}));
  EXPECT_EQ(database::ToJSON(*own, pool_->Zone()).dump(),
            R"({"portal":"demo","arrears_type":"CIS","description":"Transfer","coa":"9100","last_mod":")" +
                timefmt::FormatRFC3339(At(2024, 1, 1, 0, 0, 0), pool_->Zone()) + R"(","selectable":true})");
}

TEST_F(ArrearsTest, SummaryJSON) {
  arrears::CustomersWithArrearsSummery s;
  // Empty fields are left out, but the start date is written even when unset, as the year 1. With
  // a null zone the times come out in UTC.
  EXPECT_EQ(arrears::ToJSON(s, nullptr).dump(), R"({"start_date":"0001-01-01T00:00:00Z"})");
  s = {"A1", 3, "-$50.00", database::Time{date::sys_days{date::year{2023} / 2 / 1}.time_since_epoch()}, "CIS"};
  EXPECT_EQ(arrears::ToJSON(s, nullptr).dump(),
            R"({"account":"A1","arrears_id":3,"arrears_amount":"-$50.00","start_date":"2023-02-01T00:00:00Z","arrears_type":"CIS"})");
  arrears::ImportData d;
  // Here nothing is written for an empty value, not even zero counts.
  EXPECT_EQ(arrears::ToJSON(d, nullptr).dump(), "{}");
  d.Imported = 1;
  d.Customers.push_back(s);
  EXPECT_EQ(arrears::ToJSON(d, nullptr)["customers"].size(), 1u);
}

TEST(ArrearsReportTest, GroupingManyRowsIsEachArrearsOverItsOwnRows) {
  // 30 accounts of 40 arrears each, their rows interleaved: a debt row (two
  // for every seventh arrears: the later one counts), payments and
  // write-offs, a row without an amount. Each entry must be ArrearsDetails
  // of its own account and id, accounts and ids in the order of their first
  // rows.
  database::Arrears rows;
  // Round 0 writes the debts, round 1 payments, rounds 2 and 3 write-offs, except that round 3
  // gives ids divisible by 7 a second debt row.
  for (int round = 0; round < 4; ++round) {
    // Ids run downwards so that the order of first rows, 40 to 1, differs from ascending order.
    for (int id = 40; id > 0; --id) {
      for (int a = 0; a < 30; ++a) {
        database::Arrear r;
        // As 7 and 30 share no factor, this visits all 30 accounts once per id, but in the order
        // A0, A7, A14 and so on.
        r.Account = "A" + std::to_string((a * 7) % 30);
        r.ArrearsID = id;
        // Later rounds have later times, so the second debt row is the later one both by time and
        // by position.
        r.Created = database::Time{std::chrono::seconds{1700000000 + round * 1000 + id}};
        r.Transaction = round * 100 + id;
        const bool debt = round == 0 || (round == 3 && id % 7 == 0);
        r.PayPlan = debt ? "100%" : round == 1 ? "payment" : "writeoff";
        r.Type = debt ? "WATER" : "";
        // Account, id and round all go into a debt's amount, so a row put in the wrong group
        // changes the result. Write-offs of round 2 for ids divisible by 5 have no amount.
        if (!(round == 2 && id % 5 == 0)) r.Amount = Money(debt ? -1000 * id - a - round : 10 * round + a, "USD");
        rows.push_back(std::move(r));
      }
    }
  }
  for (bool details : {false, true}) {
    auto d = arrears::GroupArrears(Context{}, rows, details);
    ASSERT_EQ(d.Customers.size(), 30u);
    for (const auto& [account, list] : d.Customers) {
      ASSERT_EQ(list.size(), 40u) << account;
      for (size_t k = 0; k < list.size(); ++k) {
        // Position 0 holds id 40 and position 39 holds id 1, following the first rows.
        const int64_t id = 40 - static_cast<int64_t>(k);
        // ArrearsDetails works out one arrears from the full row list and serves as the reference
        // for the grouped result.
        EXPECT_EQ(arrears::ToJSON(list[k], nullptr).dump(),
                  arrears::ToJSON(arrears::ArrearsDetails(rows, account, id, details), nullptr).dump())
            << account << " " << id;
      }
    }
    // One spot value: A0's arrears 7 (two debt rows, the later one counts),
    // its payment of 10 cents and write-off of 20.
    const auto& e = d.Customers.at("A0")[40 - 7];
    // For A0 and id 7 the debts are -7000 and, from round 3, -7003 cents; only the later one
    // counts. Paid is 10 + 20 = 30 cents, write-off included, which leaves -6973.
    EXPECT_EQ(e.Arrears, "-$70.03");
    EXPECT_EQ(e.Paid, "$0.30");
    EXPECT_EQ(e.Outstanding, "-$69.73");
    // The switch affects only the list of payments, not the sums above. The replaced debt row is
    // not listed among them.
    EXPECT_EQ(e.Payments.size(), details ? 2u : 0u);
  }
}

}  // namespace
}  // namespace vorla
