// The customer store against a real MariaDB: what the readers make of stored
// rows (NULLs included), the JSON and log forms (never the PIN), what a
// rewrite leaves in the row, and the look-ups by phone number and of the
// meter and location of an account.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "database/customers.h"
#include "database/database.h"
#include "support/countingdb.h"
#include "support/testdb.h"

namespace vorla {
namespace {

using database::Customer;
using testing::CountingDB;

// The database is created once for the suite; each test opens its own pool and starts from the
// same two rows. Those rows are the two extremes the readers must handle: uniq 1 is filled in
// everywhere, uniq 2 has NULL wherever the table allows it.
class CustomersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("customers");
    entry_ = testing::CreateTestDatabase(dbName_);
  }
  // The tables are emptied first because the database still holds what the previous test left.
  // Meters and locations stay empty until a test adds them.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    Exec("DELETE FROM customers");
    Exec("DELETE FROM meters");
    Exec("DELETE FROM locations");
    // A customer with every column set, and one with every nullable column NULL.
    Exec(R"SQL(INSERT INTO customers (uniq, portal, account, contract, passwd, name, lastname, firstname, phone1,
        phone2, sms1, sms2, email1, email2, address1, address2, city, state, postalcode, seclevel, group1, group2,
        group3, lastlogin, fromip, created, lastmod, notifydays, invto, emailnotify, smsnotify, fcmnotify, maid,
        defaultlang, lumo5) VALUES
        (1, 'demo', 'A100', 'C-9', '4321', 'Ann <Lee>', 'Lee', 'Ann', '876-1', '876-2', '876-3', '876-4',
         'ann@x.test', 'ann2@x.test', '1 Main', 'Apt 2', 'Kingston', 'KSA', 'JM01', 3, 'g1', 'g2', 'g3',
         '2022-01-02 03:04:05', '10.0.0.1', '2020-05-06 07:08:09', '2021-10-11 12:13:14', 7, 'billing@x.test',
         1, 0, 1, 'MA-1', 'es', 1))SQL");
    // The three notify flags and lumo5 are not named here, so this row takes the column defaults,
    // which read as false in the JSON below. The fixed uniq values are what RowOf is called with.
    Exec(R"SQL(INSERT INTO customers (uniq, portal, account, contract, passwd, name, phone1, phone2, sms1, sms2,
        email1, email2, address1, address2, city, state, postalcode, seclevel, group1, group2, group3, lastlogin,
        fromip, created, lastmod, notifydays, invto, maid, firstname, lastname, defaultlang) VALUES
        (2, 'other', 'B200', NULL, '', 'Bob', '', '', '', '555-9', '', '', NULL, NULL, NULL, NULL, NULL, 0, NULL,
         NULL, NULL, NULL, '', NULL, NULL, NULL, NULL, NULL, NULL, NULL, NULL))SQL");
  }

  // A failing ASSERT in here leaves just this helper; the calling test carries on with the failure
  // recorded.
  void Exec(const std::string& sql) {
    auto r = pool_->Exec(ctx_, sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().msg;
  }
  // Every column of a row as stored ("NULL" for NULL).
  std::vector<std::string> RowOf(int64_t uniq) {
    // Reads with the same select list as Column, so an index from there fits the vector returned
    // here. The texts are compared as stored, without passing through the Customer record.
    auto r = pool_->QueryRow(ctx_, "SELECT * FROM customers WHERE uniq = ?", uniq);
    EXPECT_TRUE(r) << (r ? "" : r.error().msg);
    std::vector<std::string> out;
    if (!r) return out;
    for (size_t i = 0; i < r->size(); ++i) out.push_back(r->IsNull(i) ? "NULL" : r->Str(i));
    return out;
  }
  // Gives the position of a column in RowOf's result, or -1 when no row could be read; check it
  // before using it as an index.
  int Column(const std::string& name) {
    auto r = pool_->QueryRow(ctx_, "SELECT * FROM customers LIMIT 1");
    return r ? r->Index(name) : -1;
  }

  // The name and the configuration are shared by the suite, while the pool and the context belong
  // to a single test.
  static inline std::string dbName_;
  static inline config::Database entry_;
  std::shared_ptr<database::Pool> pool_;
  Context ctx_;
};

TEST_F(CustomersTest, GetCustomerFindsByAccountOrContractWithinThePortal) {
  struct Case {
    std::string portal, number, account, err;
  };
  // The portal is part of the search: A100 is not found under other, nor B200 under demo, and the
  // error quotes the number and the portal as they were given.
  const std::vector<Case> cases = {
      {"demo", "A100", "A100", ""},
      {"demo", "C-9", "A100", ""},  // a contract number gives the account number
      {"DEMO", "a100", "A100", ""},  // the shared table compares without letter case
      {"other", "A100", "", R"(invalid account or contract number given "A100" for portal "other")"},
      {"demo", "B200", "", R"(invalid account or contract number given "B200" for portal "demo")"},
      {"demo", "", "", "no user login provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.portal + "/" + c.number);
    // A fresh counter for each case, so the number below covers this single call.
    CountingDB db(*pool_);
    auto got = database::GetCustomer(ctx_, db, c.portal, c.number);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << got.error().msg;
      EXPECT_EQ(got->Account, c.account);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().msg, c.err);
    }
    // Account and contract number are tried in one statement, not one after the other. A missing
    // number is refused before the database is asked.
    EXPECT_EQ(db.statements, c.number.empty() ? 0 : 1);
  }
}

TEST_F(CustomersTest, RecordFieldsAndNullRules) {
  auto full = database::GetCustomer(ctx_, *pool_, "demo", "A100");
  ASSERT_TRUE(full) << full.error().msg;
  EXPECT_EQ(full->Uniq, 1);
  EXPECT_EQ(full->Passwd, "4321");
  EXPECT_EQ(full->SecLevel, 3);
  EXPECT_EQ(full->Group3, "g3");
  EXPECT_EQ(full->FromIP, "10.0.0.1");
  EXPECT_EQ(full->InvTo, std::optional<std::string>("billing@x.test"));
  EXPECT_EQ(full->DefaultLang, "es");
  // The row holds 1, 0, 1 in emailnotify, smsnotify and fcmnotify, so the pattern shows that the
  // flags are not mixed up and that PhoneNotify comes from fcmnotify.
  EXPECT_TRUE(full->EmailNotify);
  EXPECT_FALSE(full->SMSNotify);
  EXPECT_TRUE(full->PhoneNotify);
  EXPECT_TRUE(full->Lumo5);

  // Every nullable column NULL: empty texts, 0, zero times.
  auto bare = database::GetCustomer(ctx_, *pool_, "other", "B200");
  ASSERT_TRUE(bare) << bare.error().msg;
  EXPECT_EQ(bare->Contract, "");
  EXPECT_EQ(bare->NotifyDays, 0);
  EXPECT_TRUE(database::IsZero(bare->LastLogin));
  // The invoice address is optional in the record, so a NULL stays distinct from an empty text.
  // The contract number above loses that difference.
  EXPECT_EQ(bare->InvTo, std::nullopt);
  // A NULL time is written as year 1, not as null or a missing key, whereas the empty master
  // account is left out.
  EXPECT_EQ(database::ToJSON(*bare, nullptr).dump(),
            R"({"account":"B200","contract":"","portal":"other","name":"Bob","last_name":"","first_name":"",)"
            R"("phone_1":"","phone_2":"","sms_1":"","sms_2":"555-9","email_1":"","email_2":"","address_1":"",)"
            R"("address_2":"","city":"","state":"","postal_code":"","created":"0001-01-01T00:00:00Z",)"
            R"("last_mod":"0001-01-01T00:00:00Z","notify_days":0,"email_notify":false,"sms_notify":false,)"
            R"("phone_notify":false,"lumo5":false})");

  // A NULL in a column the record requires fails the whole read.
  const std::vector<std::pair<std::string, std::string>> required = {
      {"email2", "VARCHAR(255)"}, {"passwd", "VARCHAR(255)"}, {"smsnotify", "TINYINT(1)"}, {"lumo5", "TINYINT(1)"}};
  for (const auto& [col, type] : required) {
    SCOPED_TRACE(col);
    const std::string def = type == "TINYINT(1)" ? "0" : "''";
    // The table normally forbids NULL here, so the column is loosened for one read and then
    // restored.
    Exec("ALTER TABLE customers MODIFY " + col + " " + type + " NULL DEFAULT " + def);
    Exec("UPDATE customers SET " + col + " = NULL WHERE uniq = 1");
    auto bad = database::GetCustomer(ctx_, *pool_, "demo", "A100");
    // The NULL has to go before NOT NULL returns, since the row would not fit the column. Both
    // steps run before the assertion below: leaving the test first would keep the altered table
    // for the tests that follow.
    Exec("UPDATE customers SET " + col + " = " + def + " WHERE uniq = 1");
    Exec("ALTER TABLE customers MODIFY " + col + " " + type + " NOT NULL DEFAULT " + def);
    ASSERT_FALSE(bad);
    // rfind with position 0 tests for a prefix. The column number after it is left open; the
    // column name is checked next.
    EXPECT_EQ(bad.error().msg.rfind("failed to lookup customer information: sql: Scan error on column index ", 0), 0u)
        << bad.error().msg;
    EXPECT_NE(bad.error().msg.find("\"" + col + "\""), std::string::npos) << bad.error().msg;
  }
}

TEST_F(CustomersTest, JsonAndLogFormsNeverCarryThePin) {
  auto c = database::GetCustomer(ctx_, *pool_, "demo", "A100");
  ASSERT_TRUE(c) << c.error().msg;
  // The whole text is compared, so an added key would fail here. The angle brackets in the name
  // must come through unescaped.
  EXPECT_EQ(database::ToJSON(*c, nullptr).dump(),
            R"({"account":"A100","contract":"C-9","portal":"demo","name":"Ann <Lee>","last_name":"Lee",)"
            R"("first_name":"Ann","phone_1":"876-1","phone_2":"876-2","sms_1":"876-3","sms_2":"876-4",)"
            R"("email_1":"ann@x.test","email_2":"ann2@x.test","address_1":"1 Main","address_2":"Apt 2",)"
            R"("city":"Kingston","state":"KSA","postal_code":"JM01","created":"2020-05-06T07:08:09Z",)"
            R"("last_mod":"2021-10-11T12:13:14Z","notify_days":7,"email_notify":true,"sms_notify":false,)"
            R"("phone_notify":true,"master_account":"MA-1","lumo5":true})");

  auto log = database::LogObject(*c);
  std::vector<std::string> keys;
  for (const auto& [k, v] : log.items()) keys.push_back(k);
  // Order counts as well as content. The log form has fields the JSON lacks, such as the groups
  // and the last login, and uses its own key names: phone1 here, phone_1 there.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "uniq", "portal", "account", "contract", "maid", "full name", "first name", "last name",
                      "phone1", "phone2", "sms1", "sms2", "email1", "email2", "address1", "address2", "city",
                      "state", "postal code", "sec level", "group1", "group2", "group3", "last login", "from ip",
                      "created", "last mod", "notify days", "email notify", "sms notify", "phone notify",
                      "default_lang"}));
  EXPECT_EQ(log["last login"], "2022-01-02T03:04:05Z");
  // The PIN and the invoice address appear in neither form.
  for (const auto& text : {database::ToJSON(*c, nullptr).dump(), log.dump()}) {
    // 4321 is the stored PIN and occurs in no other column of this row, so a hit can only be the
    // PIN.
    EXPECT_EQ(text.find("4321"), std::string::npos) << text;
    EXPECT_EQ(text.find("billing@"), std::string::npos) << text;
  }
}

TEST_F(CustomersTest, RewriteChangesOnlyWhatTheCallerChanged) {
  // Runs on both rows, because a rewrite can also do damage by turning a stored NULL into
  // something else.
  for (int64_t uniq : {1, 2}) {
    SCOPED_TRACE(uniq);
    const auto before = RowOf(uniq);
    auto c = database::GetCustomer(ctx_, *pool_, uniq == 1 ? "demo" : "other", uniq == 1 ? "A100" : "B200");
    ASSERT_TRUE(c) << c.error().msg;
    c->Passwd = "9999";
    // Columns this rewrite does not store.
    c->Contract = "changed";
    // These fields are altered in the record but are not part of the update, so the comparison at
    // the end must find the old values in the row.
    c->City = "changed";
    c->MAID = "changed";
    ASSERT_TRUE(database::UpdateCustomer(ctx_, *pool_, *c));
    auto after = RowOf(uniq);
    const int pin = Column("passwd");
    ASSERT_GE(pin, 0);
    EXPECT_EQ(after[pin], "9999");
    // Puts the old PIN back into the copy, after checking the new one, so that the whole row can
    // be compared in one step.
    after[pin] = before[pin];
    if (uniq == 2) {
      // The record reads a NULL group or notice period as empty: it goes back
      // so. NULL times and invto stay NULL.
      for (const char* col : {"group1", "group2", "group3"}) EXPECT_EQ(after[Column(col)], "") << col;
      EXPECT_EQ(after[Column("notifydays")], "0");
      // These differences are expected and were just checked; setting them back to NULL leaves any
      // other difference to fail the comparison below.
      for (const char* col : {"group1", "group2", "group3", "notifydays"}) after[Column(col)] = "NULL";
    }
    EXPECT_EQ(after, before) << "only the PIN may change";
  }

  // Changing the other written fields stores them.
  auto c = database::GetCustomer(ctx_, *pool_, "demo", "A100");
  ASSERT_TRUE(c);
  c->Email1 = "new@x.test";
  c->Lumo5 = false;
  // An empty optional is stored as NULL, so it reads back as no value.
  c->InvTo.reset();
  ASSERT_TRUE(database::UpdateCustomer(ctx_, *pool_, *c));
  auto again = database::GetCustomer(ctx_, *pool_, "demo", "A100");
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Email1, "new@x.test");
  EXPECT_FALSE(again->Lumo5);
  EXPECT_EQ(again->InvTo, std::nullopt);

  // No such account in the portal: nothing changes, no error. No account: refused.
  Customer ghost = *again;
  ghost.Portal = "other";
  ghost.Passwd = "0000";
  const auto b1 = RowOf(1), b2 = RowOf(2);
  // Success here does not mean that a row was changed; a caller that needs to know has to look the
  // customer up first.
  EXPECT_TRUE(database::UpdateCustomer(ctx_, *pool_, ghost));
  EXPECT_EQ(RowOf(1), b1);
  EXPECT_EQ(RowOf(2), b2);
  ghost.Account.clear();
  auto refused = database::UpdateCustomer(ctx_, *pool_, ghost);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().msg, "invalid customer provided");
}

TEST_F(CustomersTest, GetCustomerByPhone) {
  // This reader does not accept the NULL groups that SetUp gives this row, so they are filled in
  // before the successful look-ups.
  Exec("UPDATE customers SET group1 = '', group2 = '', group3 = '' WHERE uniq = 2");
  struct Case {
    std::string phone, account, err;
  };
  // There is no portal in this look-up. The numbers cover phone1 and sms2, and 555 shows that the
  // whole number must match, not its beginning.
  const std::vector<Case> cases = {
      {"876-1", "A100", ""},
      {"876-4", "A100", ""},
      {"555-9", "B200", ""},  // any portal, through sms2 alone
      {"555", "", "invalid credentials given"},
      {"", "", "no phone number provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phone);
    auto got = database::GetCustomerByPhone(ctx_, *pool_, c.phone);
    if (!c.err.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().msg, c.err);
      continue;
    }
    ASSERT_TRUE(got) << got.error().msg;
    EXPECT_EQ(got->Account, c.account);
    // Only the first twenty columns are read.
    EXPECT_EQ(got->City, "");
    // Ann's row has lumo5 on and a city, so these empty values show that the columns were not
    // read. A record from this look-up is incomplete and must not be taken for a full one.
    EXPECT_FALSE(got->Lumo5);
  }
  // Here the groups are required: a NULL group fails the read.
  Exec("UPDATE customers SET group2 = NULL WHERE uniq = 2");
  // The same NULL that GetCustomer turns into an empty text is an error here.
  auto bad = database::GetCustomerByPhone(ctx_, *pool_, "555-9");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().msg.rfind("failed to lookup customer account by phone number: sql: Scan error", 0), 0u)
      << bad.error().msg;
}

TEST_F(CustomersTest, MeterAndLocationOfAnAccount) {
  // With no meter and no location the call still succeeds and gives the word unassigned for both.
  auto none = database::GetCustomerMeterAndLocID(*pool_, "demo", "A100");
  ASSERT_TRUE(none) << none.error().msg;
  EXPECT_EQ(none->SerialNumber, "unassigned");
  EXPECT_EQ(none->LocID, "unassigned");

  // The same account number has a meter in both portals, so a look-up that ignored the portal
  // could return the wrong one.
  Exec("INSERT INTO meters (portal, account, locid, serialnumber) VALUES ('demo', 'A100', 'L1', 'M1'), "
       "('other', 'A100', 'L9', 'M9')");
  Exec("INSERT INTO locations (portal, locid, account, serialnumber) VALUES ('demo', 'L1', 'A100', 'M1')");
  auto both = database::GetCustomerMeterAndLocID(*pool_, "demo", "A100");
  ASSERT_TRUE(both) << both.error().msg;
  EXPECT_EQ(both->SerialNumber, "M1");
  EXPECT_EQ(both->LocID, "L1");
  auto meterOnly = database::GetCustomerMeterAndLocID(*pool_, "other", "A100");
  ASSERT_TRUE(meterOnly);
  EXPECT_EQ(meterOnly->SerialNumber, "M9");
  // The meter row names L9, yet the location is unassigned: it is taken from the locations table,
  // which has no row for this portal.
  EXPECT_EQ(meterOnly->LocID, "unassigned");
}

}  // namespace
}  // namespace vorla
