// The system-user store against a real MariaDB: loading with its NULL rules
// and limit currency, the credential search, permission tests, the writes of
// the account routes, the record's checks and log form, and the tenancy guard.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "database/database.h"
#include "database/portals.h"
#include "database/systemusers.h"
#include "support/countingdb.h"
#include "support/failingdb.h"
#include "support/testdb.h"
#include "systemusers/access.h"
#include "systemusers/accounts.h"
#include "systemusers/contact.h"
#include "systemusers/password.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"
#include "systemusers/throttle.h"

namespace vorla {
namespace currency {
// GoogleTest finds this by argument-dependent lookup, so it must sit in the namespace of Money. A
// failed comparison then prints, say, "123456 JMD" instead of raw bytes.
void PrintTo(const Money& m, std::ostream* os) { *os << m.Amount() << " " << m.Currency(); }
}  // namespace currency
namespace {

using systemusers::EncryptPass;
using systemusers::SystemUser;

// The suite shares one database, while each test gets its own pool and starts with empty
// systemusers and userperms tables. Rows in portals are not cleared between tests, so a portal
// that one test adds is still there for those that run after it.
class SystemUsersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dbName_ = testing::UniqueDBName("systemusers");
    // Kept for the whole suite: SetUp opens the pool of each test from it, and DownPool changes a
    // copy of it.
    entry_ = testing::CreateTestDatabase(dbName_);
    // Nullable stand-ins of two columns a load requires, so a NULL there can
    // be stored at all.
    testing::RunSQL(dbName_, R"SQL(
      ALTER TABLE systemusers MODIFY name VARCHAR(128) NULL DEFAULT '', MODIFY token VARCHAR(64) NULL DEFAULT '';
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'EUR');
      SET SESSION sql_mode = CONCAT(@@sql_mode, ',NO_AUTO_VALUE_ON_ZERO');
      INSERT INTO portals (uniq, portal, portalname) VALUES (0, 'zero', 'Zero');
    )SQL");
    // The phone test validates for portal "demo" and uses one Jamaican number (876) and one US
    // number (201), so both regions are listed here.
    cfg_.Coms.SMS["demo"].RegionCode = {"US", "JM"};
  }
  // A fatal failure here makes GoogleTest skip the test body, so the tests can use pool_ without
  // checking it again.
  void SetUp() override {
    auto pool = database::Pool::Open(entry_);
    ASSERT_TRUE(pool) << pool.error().msg;
    pool_ = *pool;
    // cfg_ is static and outlives the tests, so the pointer held by ctx_ and by its copies stays
    // valid.
    ctx_.cfg = &cfg_;
    // Clears what earlier tests stored. Logins are unique among active rows across portals, so a
    // leftover active row could make a later insert fail.
    testing::RunSQL(dbName_, "DELETE FROM systemusers; DELETE FROM userperms;");
  }
  // A pool whose every statement fails: its database does not exist.
  std::shared_ptr<database::Pool> DownPool() {
    config::Database e = entry_;
    // Only the database name differs, so the server is still reached with the same settings and
    // the failure comes from the missing database.
    e.Name = dbName_ + "_missing";
    auto pool = database::Pool::Open(e);
    // Opening is expected to succeed even though the database is missing; the error shows up with
    // the first statement. An ASSERT cannot be used here, because it returns without a value and
    // this function has to return one.
    EXPECT_TRUE(pool) << pool.error().msg;
    return pool ? *pool : nullptr;
  }

  // Static because SetUpTestSuite is a static function and fills these before a fixture object
  // exists.
  static inline std::string dbName_;
  static inline config::Database entry_;
  static inline config::Config cfg_;
  Context ctx_;
  std::shared_ptr<database::Pool> pool_;
};

TEST_F(SystemUsersTest, GetSystemUserLoadsEveryColumnWithItsNullRule) {
  // The first row gives its text columns different values, so two swapped columns would be
  // noticed. The second is NULL wherever the load allows it. The third belongs to "*", which has
  // no row in portals and so no currency text to take from there.
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO systemusers (portal, login, passwd, token, name, phone1, phone2, sms1, sms2, email, systemrole,
      seclevel, active, editdata, group1, group2, group3, vendor, vendornumber, vendorlimit, speciallimit,
      blockedaccounts, lastlogin, fromip, created, lastmod) VALUES
    ('demo', 'full', 'pw', 'tok', 'Full User', '8765230123', 'p2', 's1', 's2', 'f@example.com', 'VENDORADM',
      7, 1, 1, 'g1', 'g2', 'g3', 1, 'V-9', 1234.56, -0.05, 'A1,A2', '2024-01-02 03:04:05', '10.0.0.1',
      '2023-05-06 07:08:09', '2024-02-03 04:05:06'),
    ('demo', 'sparse', 'pw', '', 'Sparse', NULL, NULL, NULL, NULL, NULL, 'CSR',
      1, 0, 0, NULL, NULL, NULL, 0, '', NULL, NULL, NULL, NULL, '', NULL, NULL),
    ('*', 'everywhere', 'pw', '', 'Root', '', '', '', '', '', 'SysAdmin',
      9, 1, 0, NULL, NULL, NULL, 0, '', 10.00, 2.50, NULL, NULL, '', NULL, NULL);
  )SQL");
  using namespace std::chrono;
  // Builds the expected time straight from calendar parts, without a time zone, so a load that
  // shifted the stored text by a local offset would not match.
  auto at = [](int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return database::Time(sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s});
  };

  auto full = database::GetSystemUser(ctx_, *pool_, "demo", "full");
  ASSERT_TRUE(full) << full.error().msg;
  EXPECT_EQ(full->Portal, "demo");
  EXPECT_EQ(full->Login, "full");
  EXPECT_EQ(full->Passwd, "pw");
  EXPECT_EQ(full->Token, "tok");
  EXPECT_EQ(full->Name, "Full User");
  EXPECT_EQ(full->Phone1, "8765230123");
  EXPECT_EQ(full->Phone2, "p2");
  EXPECT_EQ(full->Sms1, "s1");
  EXPECT_EQ(full->Sms2, "s2");
  EXPECT_EQ(full->Email, "f@example.com");
  EXPECT_EQ(full->SystemRole, "VENDORADM");
  EXPECT_EQ(full->SecLevel, 7);
  EXPECT_TRUE(full->Active);
  EXPECT_TRUE(full->EditData);
  // Joining the three groups checks their values and their order in one comparison.
  EXPECT_EQ(full->Group1 + full->Group2 + full->Group3, "g1g2g3");
  EXPECT_TRUE(full->Vendor);
  EXPECT_EQ(full->VendorNumber, "V-9");
  EXPECT_EQ(full->VendorLimit, currency::Money(123456, "JMD"));  // the portal's currency
  // -0.05 has a whole part of zero, so the sign must come from the text as a whole: parsing "-0"
  // and "05" separately would give +5.
  EXPECT_EQ(full->SpecialLimit, currency::Money(-5, "JMD"));
  EXPECT_EQ(full->BlockedAccounts, "A1,A2");
  EXPECT_EQ(full->LastLogin, at(2024, 1, 2, 3, 4, 5));
  EXPECT_EQ(full->FromIP, "10.0.0.1");
  EXPECT_EQ(full->Created, at(2023, 5, 6, 7, 8, 9));
  EXPECT_EQ(full->LastMod, at(2024, 2, 3, 4, 5, 6));

  // Inactive users load too; NULLs read as empty texts, zero times and 0.
  auto sparse = database::GetSystemUser(ctx_, *pool_, "demo", "sparse");
  ASSERT_TRUE(sparse) << sparse.error().msg;
  EXPECT_FALSE(sparse->Active);
  // The joined text is empty only if each of the five fields is empty.
  EXPECT_EQ(sparse->Phone1 + sparse->Phone2 + sparse->Sms1 + sparse->Sms2 + sparse->Email, "");
  EXPECT_EQ(sparse->Group1 + sparse->Group2 + sparse->Group3 + sparse->BlockedAccounts, "");
  EXPECT_TRUE(database::IsZero(sparse->LastLogin));
  EXPECT_TRUE(database::IsZero(sparse->Created));
  EXPECT_TRUE(database::IsZero(sparse->LastMod));
  // A NULL limit becomes a zero amount but still carries the portal's currency, not an empty one.
  EXPECT_EQ(sparse->VendorLimit, currency::Money(0, "JMD"));
  EXPECT_EQ(sparse->SpecialLimit, currency::Money(0, "JMD"));

  auto root = database::GetSystemUser(ctx_, *pool_, "*", "everywhere");
  ASSERT_TRUE(root) << root.error().msg;
  // With no portal row behind "*", the limits are read as USD: 10.00 becomes 1000 and 2.50 becomes
  // 250.
  EXPECT_EQ(root->VendorLimit, currency::Money(1000, "USD"));
  EXPECT_EQ(root->SpecialLimit, currency::Money(250, "USD"));
}

TEST_F(SystemUsersTest, GetSystemUserFailures) {
  // The NULL name can be stored because the suite setup made that column nullable. The second row
  // names the portal "ghost", which has no row in portals, so the user is found and the load fails
  // on the portal.
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO systemusers (portal, login, passwd, name, systemrole) VALUES ('demo', 'nullname', 'pw', NULL, 'CSR'),
      ('ghost', 'orphan', 'pw', 'No Portal', 'CSR');
  )SQL");
  auto down = DownPool();
  ASSERT_TRUE(down);
  struct Case {
    const char* what;
    database::Database* db;
    std::string portal, login;
    std::string wantPrefix;  // error text, or its beginning when it ends in ": "
  };
  // A login stored under another portal must give exactly the same text as one that is not stored
  // at all. The last case asks for the "nullname" row again, this time through the dead pool.
  const std::vector<Case> cases = {
      {"empty login", pool_.get(), "demo", "", "no user login provided"},
      {"no such row", pool_.get(), "demo", "nobody", "invalid credentials given"},
      {"row of another portal", pool_.get(), "other", "nullname", "invalid credentials given"},
      {"NULL where a value is required", pool_.get(), "demo", "nullname", "failed to get user information: "},
      {"portal row missing: its error unchanged", pool_.get(), "ghost", "orphan",
       "failed to parse portal information: "},
      {"database down", down.get(), "demo", "nullname", "failed to get user information: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto u = database::GetSystemUser(ctx_, *c.db, c.portal, c.login);
    ASSERT_FALSE(u);
    if (c.wantPrefix.ends_with(": ")) {
      EXPECT_TRUE(u.error().msg.starts_with(c.wantPrefix)) << u.error().msg;
      // Something must follow the prefix: the underlying cause has to be part of the message.
      EXPECT_GT(u.error().msg.size(), c.wantPrefix.size());
    } else {
      EXPECT_EQ(u.error().msg, c.wantPrefix);
    }
  }

  // The built-in user is made without a read, so even a dead database gives it.
  auto sys = database::GetSystemUser(ctx_, *down, "anyportal", "system");
  // Login "system" is answered for whatever portal is asked for, here one without a row. The level
  // of 99 belongs to the built-in user and is not read from a table.
  ASSERT_TRUE(sys) << sys.error().msg;
  EXPECT_EQ(sys->Portal, "anyportal");
  EXPECT_EQ(sys->Login, "system");
  EXPECT_EQ(sys->SecLevel, 99);
  EXPECT_EQ(sys->Name, "");
}

TEST_F(SystemUsersTest, SearchUserComparesCredentialsInCode) {
  // The rows cover the forms a stored password can take: a digest in lower case, a digest in
  // capitals, and plain text. "multi" exists in two portals with the same password, but only its
  // "demo" row is active.
  testing::RunSQL(dbName_, "INSERT INTO systemusers (portal, login, passwd, token, name, seclevel, active) VALUES "
                           "('demo', 'multi', '" + EncryptPass("shared-pw") + "', 'tok-demo', 'In Demo', 3, 1),"
                           "('other', 'multi', '" + EncryptPass("shared-pw") + "', 'tok-other', 'Off In Other', 3, 0),"
                           "('other', 'upper', '" + [] {
                             std::string d = EncryptPass("upper-pw");
                             // The cast to unsigned char is needed because toupper is undefined
                             // for negative values other than EOF, and plain char may be signed.
                             for (char& c : d) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
                             return d;
                           }() + "', '', 'Upper Digest', 3, 1),"
                           "('demo', 'plain', 'Plain-Text', '', 'Legacy', 3, 1),"
                           "('demo', 'System', '" + EncryptPass("sys-pw") + "', 'tok-sys', 'Not Built In', 3, 1);");
  struct Case {
    const char* what;
    std::string login, password, token;
    std::string wantPortal;  // empty: not found
    std::string wantLogin;   // the stored login
  };
  // The password cases depend on the stored form. A digest row accepts the password behind it but
  // not the digest itself, while a plain-text row compares the typed bytes, so "plain-text" does
  // not match "Plain-Text". A token counts only for its own login and only on an active row.
  const std::vector<Case> cases = {
      {"same login inactive in another portal: the active row", "multi", "shared-pw", "", "demo", "multi"},
      {"token of the inactive row", "multi", "", "tok-other", "", ""},
      {"login typed in capitals: the row as stored", "MULTI", "shared-pw", "", "demo", "multi"},
      {"upper-case stored digest", "upper", "upper-pw", "", "other", "upper"},
      {"legacy row: the password itself", "plain", "Plain-Text", "", "demo", "plain"},
      {"legacy row: exact bytes only", "plain", "plain-text", "", "", ""},
      {"stored digest sent as the password", "multi", EncryptPass("shared-pw"), "", "", ""},
      {"nothing given", "multi", "", "", "", ""},
      {"token of another login", "plain", "", "tok-demo", "", ""},
      {"\"system\" typed for a row \"System\": that row", "system", "sys-pw", "", "demo", "System"},
      {"\"system \" typed for a row \"System\": that row", "system ", "sys-pw", "", "demo", "System"},
      {"\"system\" typed with the row's token: that row", "system", "", "tok-sys", "demo", "System"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts with a value no case expects, so a search that leaves the account untouched on
    // success is noticed.
    std::string account = "stale";
    auto u = systemusers::SearchUser(ctx_, *pool_, c.login, c.password, c.token, &account);
    if (c.wantPortal.empty()) {
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().msg, "no such system user found");
      EXPECT_EQ(u.error().kind, ErrorKind::NotFound);
    } else {
      ASSERT_TRUE(u) << u.error().msg;
      EXPECT_EQ(u->Portal, c.wantPortal);
      EXPECT_EQ(u->Login, c.wantLogin);
      // Never the built-in user, whatever the login reads.
      EXPECT_FALSE(u->IsSystem);
      // The test rows have level 3 and the built-in user has 99, so this also shows that the
      // stored row was loaded.
      EXPECT_EQ(u->SecLevel, 3);
      EXPECT_EQ(account, c.wantLogin);
    }
  }
  // The account a wrong password was tried on, as stored; none for a login
  // without an active row.
  std::string account;
  // The account is filled in although the search fails. It holds the login as stored, "System",
  // not the typed "SYSTEM " with its capitals and trailing space.
  EXPECT_FALSE(systemusers::SearchUser(ctx_, *pool_, "SYSTEM ", "wrong", "", &account));
  EXPECT_EQ(account, "System");
  // The variable still holds "System" from the call before, so this shows that the search clears
  // it when there is no matching row.
  EXPECT_FALSE(systemusers::SearchUser(ctx_, *pool_, "nobody", "wrong", "", &account));
  EXPECT_EQ(account, "");

  auto down = DownPool();
  auto u = systemusers::SearchUser(ctx_, *down, "multi", "shared-pw", "");
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().msg.starts_with("failed to lookup user: ")) << u.error().msg;
  // A database failure must stay distinguishable from a wrong login, or callers would treat an
  // outage as bad credentials.
  EXPECT_NE(u.error().kind, ErrorKind::NotFound);
}

// The credential search reads the login's rows with their portal in one
// statement, and keeps the portal for the rest of the request; a portal
// that is missing or does not map fails as the user's load fails.
TEST_F(SystemUsersTest, SearchUserReadsTheUserAndItsPortalInOneStatement) {
  // "broken" has a portal row whose theme is NULL, which makes it fail to map, while "lost" has no
  // portal row. The two lead to different portal errors. The "broken" row stays in the suite's
  // database after this test.
  testing::RunSQL(dbName_, "INSERT INTO portals (portal, portalname, mnytext, theme) VALUES ('broken', 'B', 'USD', NULL);"
                           "INSERT INTO systemusers (portal, login, passwd, token, name, active, vendorlimit) VALUES "
                           "('other', 'joiner', '', 'tok-j', 'J', 1, 12.5),"
                           "('*', 'starry', '', 'tok-s', 'S', 1, 1),"
                           "('lost', 'lostling', '', 'tok-l', 'L', 1, 0),"
                           "('broken', 'breaker', '', 'tok-b', 'B', 1, 0);");
  struct Case {
    const char* login;
    const char* token;
    const char* portal;
    // Statements the search may run: one when the user and its portal come back together, two when
    // the portal is missing or cannot be mapped.
    int statements;
    std::string currency;  // the vendor limit's; empty: fails as GetSystemUser
    int64_t limit;
  };
  // The limits show which currency was applied: 12.5 in portal "other" is 1250 EUR, and 1 for "*"
  // is 100 USD. The last two cases have no limit to check, because the search fails.
  const Case cases[] = {
      {"joiner", "tok-j", "other", 1, "EUR", 1250},
      {"starry", "tok-s", "*", 1, "USD", 100},
      {"lostling", "tok-l", "lost", 2, "", 0},
      {"breaker", "tok-b", "broken", 2, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    Context ctx = ctx_;
    // A new memo for each case, set on a copy of the context, so nothing remembered for one case
    // can lower the statement count of the next.
    ctx.memo = std::make_shared<database::RequestMemo>();
    testing::CountingDB db(*pool_);
    auto u = systemusers::SearchUser(ctx, db, c.login, "", c.token);
    EXPECT_EQ(db.statements, c.statements);
    if (c.currency.empty()) {
      // Runs on ctx_, which has no memo, and on the bare pool, so the expected error is read
      // afresh and does not add to db.statements.
      auto want = database::GetSystemUser(ctx_, *pool_, c.portal, c.login);
      ASSERT_FALSE(want);
      ASSERT_FALSE(u);
      EXPECT_EQ(u.error().msg, want.error().msg);
      continue;
    }
    ASSERT_TRUE(u) << u.error().msg;
    EXPECT_EQ(u->VendorLimit->Currency(), c.currency);
    EXPECT_EQ(u->VendorLimit->Amount(), c.limit);
    // The request's later reads of that portal cost nothing.
    if (std::string(c.portal) != "*") {
      // "*" is left out because it has no portal row to fetch. For the others, the portal found by
      // the search must already be in the memo, so this call leaves the count where it was.
      ASSERT_TRUE(database::GetPortal(ctx, db, c.portal));
      EXPECT_EQ(db.statements, c.statements);
    }
  }
}

TEST_F(SystemUsersTest, ActiveLoginsAreUniqueAcrossPortals) {
  // Leaves all other fields at their defaults, so the writes below differ only in portal, login
  // and active flag.
  auto user = [](std::string portal, std::string login, bool active) {
    SystemUser u;
    u.Portal = std::move(portal);
    u.Login = std::move(login);
    u.Active = active;
    return u;
  };
  ASSERT_TRUE(database::CreateUser(ctx_, *pool_, user("demo", "sam", true)));
  // Inactive rows (the role templates of several portals) may share a login.
  ASSERT_TRUE(database::CreateUser(ctx_, *pool_, user("other", "sam", false)));
  ASSERT_TRUE(database::CreateUser(ctx_, *pool_, user("zero", "SAM", false)));
  // These spellings differ in case, a trailing space and an accent, and the database treats them
  // all as the same login.
  for (const char* login : {"sam", "SAM", "sam ", "Sàm"}) {
    SCOPED_TRACE(login);
    // The portal "*" has no user yet, so the refusal comes from the login being active elsewhere
    // and not from a repeated pair of portal and login.
    auto st = database::CreateUser(ctx_, *pool_, user("*", login, true));
    ASSERT_FALSE(st);
    // 1062 is the server's duplicate-entry error.
    EXPECT_EQ(st.error().dbCode, 1062) << st.error().msg;
  }
  // Nor can an inactive one be switched on beside the active one.
  auto other = user("other", "sam", true);
  EXPECT_FALSE(database::UpdateUser(ctx_, *pool_, other));

  // Counts the active "sam" and the inactive "sam" and "SAM"; the refused inserts left nothing
  // behind. The next line shows that a login which merely begins with "sam" is not counted.
  EXPECT_EQ(database::CountLogin(ctx_, *pool_, "Sam "), 3);
  EXPECT_EQ(database::CountLogin(ctx_, *pool_, "samuel"), 0);
  struct Case {
    std::string a, b;
    bool want;
  };
  // The database makes the comparison, by its own text rules: case and trailing spaces are
  // ignored, while leading and inner spaces count.
  const std::vector<Case> cases = {
      {"System", "system", true}, {"system ", "system", true}, {"SYSTEM  ", "system", true},
      {"\xC5\xBFystem", "system", true},  // U+017F, the long s
      {"systems", "system", false}, {" system", "system", false}, {"sys tem", "system", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.a);
    EXPECT_EQ(database::LoginsEqual(ctx_, *pool_, c.a, c.b), c.want);
  }
  auto down = DownPool();
  EXPECT_FALSE(database::CountLogin(ctx_, *down, "sam"));
  // The two logins are identical, so a false result here can come only from the failed statement.
  EXPECT_FALSE(database::LoginsEqual(ctx_, *down, "sam", "sam"));
}

TEST_F(SystemUsersTest, PermissionsAndActiveCount) {
  // "amy" holds "config" only through a grant in portal "other", where she has no user row. A
  // check that ignored the portal of the grant would let it through.
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO systemusers (portal, login, name, active) VALUES ('demo', 'amy', 'Amy', 1), ('demo', 'off', 'Off', 0);
    INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'amy', 'passwd'), ('other', 'amy', 'config'),
      ('demo', 'amy', 'notlisted');
  )SQL");
  SystemUser amy;
  amy.Portal = "demo";
  amy.Login = "amy";
  SystemUser sys;
  sys.Login = "system";
  // This flag, not the login text, is what makes a record the built-in user; namedSystem below has
  // the same login without the flag.
  sys.IsSystem = true;
  SystemUser namedSystem;  // a row whose login reads "system"
  namedSystem.Portal = "demo";
  namedSystem.Login = "system";
  auto down = DownPool();
  struct Case {
    const char* what;
    database::Database* db;
    const SystemUser* user;
    const char* perm;
    bool want;
  };
  // A query that fails counts as "not held", so an outage denies the permission. The built-in user
  // is tested on the dead pool to show that its answer needs no query.
  const std::vector<Case> cases = {
      {"held", pool_.get(), &amy, "passwd", true},
      {"not in the catalogue, still held", pool_.get(), &amy, "notlisted", true},
      {"held in another portal only", pool_.get(), &amy, "config", false},
      {"no row", pool_.get(), &amy, "sysadduser", false},
      {"database down", down.get(), &amy, "passwd", false},
      {"system holds everything, without a query", down.get(), &sys, "sysadduser", true},
      {"a login that reads system holds only its grants", pool_.get(), &namedSystem, "sysadduser", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(database::CheckUserPerms(ctx_, *c.db, *c.user, c.perm), c.want);
  }

  // Counts the active row of this portal and login, so an inactive user and a user of another
  // portal both give 0.
  EXPECT_EQ(database::CheckValidSystemUser(ctx_, *pool_, "demo", "amy"), 1);
  EXPECT_EQ(database::CheckValidSystemUser(ctx_, *pool_, "demo", "off"), 0);
  EXPECT_EQ(database::CheckValidSystemUser(ctx_, *pool_, "other", "amy"), 0);
  // Unlike the permission check, which turns a failed query into a plain false, this one reports
  // the failure, so callers can tell an outage from a count of 0.
  auto n = database::CheckValidSystemUser(ctx_, *down, "demo", "amy");
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().msg.starts_with("failed to lookup system user information: ")) << n.error().msg;
}

TEST_F(SystemUsersTest, CreatedUserLoadsAndChangesStayInTheirColumns) {
  SystemUser u;
  u.Portal = "demo";
  u.Login = "newbie";
  u.Name = "New User";
  u.Passwd = EncryptPass("first-pw");
  u.Phone1 = "8765230123";
  u.Email = "n@example.com";
  u.SystemRole = "CSR2";
  u.SecLevel = 3;
  u.Active = true;
  u.EditData = true;
  u.Vendor = true;
  u.VendorNumber = "V-1";
  // Stands for -1234567.89. The amount is held in hundredths and must come back to the last digit.
  u.VendorLimit = currency::Money(-123456789, "JMD");  // exact decimal text, no double on the way
  u.BlockedAccounts = "B1";
  u.StationIDList = "ST1";
  u.Created = database::Time(std::chrono::sys_days{std::chrono::year{2024} / 3 / 4});
  ASSERT_TRUE(database::CreateUser(ctx_, *pool_, u));

  auto got = database::GetSystemUser(ctx_, *pool_, "demo", "newbie");
  ASSERT_TRUE(got) << got.error().msg;
  // The token was never set on the record, so it is stored as empty text and not as NULL, which
  // would make GetAPIToken fail.
  EXPECT_EQ(got->Token, "");
  EXPECT_EQ(got->FromIP, "");
  EXPECT_EQ(got->SecLevel, 3);
  EXPECT_TRUE(got->EditData);
  EXPECT_EQ(got->VendorLimit, currency::Money(-123456789, "JMD"));
  EXPECT_EQ(got->SpecialLimit, currency::Money(0, "JMD"));  // absent: written as 0
  EXPECT_EQ(got->Created, u.Created);
  auto token = database::GetAPIToken(ctx_, *pool_, "demo", "newbie");
  ASSERT_TRUE(token) << token.error().msg;
  EXPECT_EQ(*token, "");

  // The profile update leaves the password, token, flags other than active,
  // vendor group and security level alone.
  testing::RunSQL(dbName_, "UPDATE systemusers SET token = 'tok-newbie' WHERE login = 'newbie'");
  // Starts from the loaded record and then changes both the fields the update writes and those it
  // must ignore, namely Passwd, SecLevel, EditData, Vendor and VendorNumber. The checks after the
  // second load tell the two groups apart.
  SystemUser change = *got;
  change.Name = "Renamed";
  change.Phone2 = "p2";
  change.Sms1 = "s1";
  change.Sms2 = "s2";
  change.Email = "r@example.com";
  change.Active = false;
  change.VendorLimit = currency::Money(500, "JMD");
  // An absent limit is written as 0 by the update, just as it is on creation.
  change.SpecialLimit.reset();
  change.SystemRole = "CSR3";
  change.Passwd = "ignored";
  change.SecLevel = 50;
  change.EditData = false;
  change.Vendor = false;
  change.VendorNumber = "V-2";
  ASSERT_TRUE(database::UpdateUser(ctx_, *pool_, change));
  auto after = database::GetSystemUser(ctx_, *pool_, "demo", "newbie");
  ASSERT_TRUE(after) << after.error().msg;
  EXPECT_EQ(after->Name, "Renamed");
  // Phone1 was not changed, so it must survive the update beside the three new numbers.
  EXPECT_EQ(after->Phone1 + "|" + after->Phone2 + "|" + after->Sms1 + "|" + after->Sms2, "8765230123|p2|s1|s2");
  EXPECT_EQ(after->Email, "r@example.com");
  EXPECT_FALSE(after->Active);
  EXPECT_EQ(after->VendorLimit, currency::Money(500, "JMD"));
  EXPECT_EQ(after->SpecialLimit, currency::Money(0, "JMD"));
  EXPECT_EQ(after->SystemRole, "CSR3");
  EXPECT_EQ(after->Passwd, EncryptPass("first-pw"));
  EXPECT_EQ(after->Token, "tok-newbie");
  EXPECT_EQ(after->SecLevel, 3);
  EXPECT_TRUE(after->EditData);
  EXPECT_TRUE(after->Vendor);
  EXPECT_EQ(after->VendorNumber, "V-1");

  // The function takes the finished digest, not the typed password. The row is inactive at this
  // point, and the write still finds it.
  ASSERT_TRUE(database::UpdateUserPasswd(ctx_, *pool_, *after, systemusers::EncryptPass("second-pw")));
  // The profile update above switched the user off, and the credential search considers active
  // rows only. Without this line the old password would be refused for the wrong reason and the
  // new one would not be found.
  testing::RunSQL(dbName_, "UPDATE systemusers SET active = 1 WHERE login = 'newbie'");
  EXPECT_FALSE(systemusers::SearchUser(ctx_, *pool_, "newbie", "first-pw", ""));
  auto byNew = systemusers::SearchUser(ctx_, *pool_, "newbie", "second-pw", "");
  ASSERT_TRUE(byNew) << byNew.error().msg;
  EXPECT_EQ(byNew->Passwd, EncryptPass("second-pw"));

  // Writes that find their row but change nothing succeed; writes that
  // match no row fail as not found.
  EXPECT_TRUE(database::UpdateUser(ctx_, *pool_, change));
  // The row already holds this digest. MariaDB by default reports changed rows, not matched ones,
  // so a write that relied on that count alone could mistake this case for a missing row.
  EXPECT_TRUE(database::UpdateUserPasswd(ctx_, *pool_, *after, systemusers::EncryptPass("second-pw")));
  SystemUser nobody;
  nobody.Portal = "demo";
  nobody.Login = "nobody";
  // Both writes have run by the time the loop starts; the loop only compares their results.
  for (auto st : {database::UpdateUser(ctx_, *pool_, nobody), database::UpdateUserPasswd(ctx_, *pool_, nobody, "x")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind, ErrorKind::NotFound);
    EXPECT_EQ(st.error().msg, database::kNoRows);
  }
  // A second user of the same portal and login is refused by the database.
  EXPECT_FALSE(database::CreateUser(ctx_, *pool_, u));

  EXPECT_FALSE(database::GetAPIToken(ctx_, *pool_, "demo", "nobody"));
  // Possible because the suite setup made the token column nullable. An empty token is a valid
  // answer, as checked above, but a NULL one is an error.
  testing::RunSQL(dbName_, "UPDATE systemusers SET token = NULL WHERE login = 'newbie'");
  auto nullToken = database::GetAPIToken(ctx_, *pool_, "demo", "newbie");
  ASSERT_FALSE(nullToken);
}

TEST_F(SystemUsersTest, ValidatePhoneAndEmail) {
  struct Case {
    const char* what;
    std::string phone1, phone2, sms1, sms2;
    std::string want;  // the four fields after the pass, joined by "|"
    std::string err;
  };
  // The fields are checked in the order phone1, phone2, sms1, sms2. Normalising strips punctuation
  // but keeps a typed country code: "+1 (876) 523-0123" becomes 18765230123, while "201-555-0123"
  // stays at ten digits. A bad number is emptied and ends the pass, so in the second case "bad" in
  // sms1 is never looked at and stays.
  const std::vector<Case> cases = {
      {"all valid, normalised", "+1 (876) 523-0123", "", "201-555-0123", "", "18765230123||2015550123|", ""},
      {"bad phone2 stops the pass", "8765230123", "123", "bad", "", "8765230123||bad|",
       "failed to validate phone number: \"123\" does not appear to be a valid phone number"},
      {"bad sms2", "", "", "2015550123", "00", "||2015550123|",
       "failed to validate sms number: \"00\" does not appear to be a valid phone number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    SystemUser u;
    u.Portal = "demo";
    u.Phone1 = c.phone1;
    u.Phone2 = c.phone2;
    u.Sms1 = c.sms1;
    u.Sms2 = c.sms2;
    auto st = systemusers::ValidatePhone(ctx_, u);
    // Compared before the result is examined, because a failed pass has also changed the record:
    // valid numbers before the bad one stay normalised and the bad one is gone.
    EXPECT_EQ(u.Phone1 + "|" + u.Phone2 + "|" + u.Sms1 + "|" + u.Sms2, c.want);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.err);
    }
  }

  SystemUser u;
  // An empty address is valid, so the field is optional.
  EXPECT_TRUE(systemusers::ValidateEmail(u));
  u.Email = "first.last+tag@example.com";
  EXPECT_TRUE(systemusers::ValidateEmail(u));
  u.Email = "not an address";
  auto st = systemusers::ValidateEmail(u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().msg, "\"not an address\" is not a valid email address");
}

TEST(SystemUserRecord, PasswordFormAndLogForm) {
  // The same password always gives the same 40 lower-case hex digits. The other tests rely on this
  // when they call EncryptPass again to get the expected stored value.
  EXPECT_EQ(EncryptPass("abc"), "a9f4ee8be09dbfb263bac8361aa8d12fea2e027d");
  EXPECT_EQ(EncryptPass(""), "da39a3ee5e6b4b0d3255bfef95601890afd80709");
  // Capital hex digits count as a digest too, which fits the search test where a digest stored in
  // capitals still matches its password.
  EXPECT_TRUE(systemusers::IsPasswordDigest("A98DD75BD4EA27CA8DCDFD604F907E06161E6CFE"));
  EXPECT_FALSE(systemusers::IsPasswordDigest("a9f4ee8be09dbfb263bac8361aa8d12fea2e027"));   // 39
  EXPECT_FALSE(systemusers::IsPasswordDigest("g99fd2b8c6a6f983284db04fcc4032c167246b05"));  // not hex

  SystemUser u;
  u.Portal = "demo";
  u.Login = "alice";
  // The fields that must stay out of the log all get a value containing "secret", so the single
  // search through the dumped text below covers them together.
  u.Passwd = "secret-passwd";
  u.Token = "secret-token";
  u.Phone1 = "secret-phone1";
  u.Phone2 = "secret-phone2";
  u.Sms1 = "secret-sms1";
  u.Sms2 = "secret-sms2";
  u.Email = "secret@example.com";
  u.SecLevel = 5;
  u.Vendor = true;
  u.VendorLimit = currency::Money(1050, "JMD");
  auto j = systemusers::LogObject(u);
  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  // The order matters as well as the names. "portal" before "login" is not alphabetical, so the
  // object must keep insertion order and not sort its keys.
  EXPECT_EQ(keys, (std::vector<std::string>{"portal", "login", "name", "system role", "sec level", "active",
                                            "edit data", "group 1", "group 2", "group 3", "vendor", "vendor number",
                                            "last login", "from IP", "vendor limit", "special limit"}));
  EXPECT_EQ(j["sec level"], 5);
  EXPECT_EQ(j["vendor"], true);
  EXPECT_EQ(j["vendor limit"].dump(), R"({"amount":1050,"currency":"JMD"})");
  // The special limit was never set on this record. It is still logged, as a zero amount without a
  // currency, so the set of keys does not depend on the data.
  EXPECT_EQ(j["special limit"].dump(), R"({"amount":0,"currency":""})");
  EXPECT_EQ(j.dump().find("secret"), std::string::npos) << j.dump();

  Context none;
  // Without a user in the context, Get returns an empty record, so callers can read its fields
  // without testing for null first.
  EXPECT_EQ(systemusers::Get(none).Login, "");
  none.user = std::make_shared<const SystemUser>(u);
  EXPECT_EQ(systemusers::Get(none).Login, "alice");
}

TEST_F(SystemUsersTest, TenancyGuard) {
  auto as = [](std::string portal, std::string login, bool isSystem = false) {
    Context c;
    auto u = std::make_shared<SystemUser>();
    u->Portal = std::move(portal);
    u->Login = std::move(login);
    u->IsSystem = isSystem;
    c.user = std::move(u);
    return c;
  };
  struct Case {
    const char* what;
    Context ctx;
    std::string portal;
    // canAct is judged from the user and the portal name alone. check also needs a usable portal
    // row in the database, so it can be false where canAct is true.
    bool canAct, check;
  };
  // Portal names are compared byte for byte, so "DEMO" is not "demo", and an empty portal does not
  // match a user whose own portal is empty. A user of "*" may act in "nowhere", but CheckPortal
  // refuses it because there is no such row. The "zero" row exists, yet its uniq of 0 counts as no
  // portal.
  const std::vector<Case> cases = {
      {"no acting user", Context{}, "demo", false, false},
      {"own portal", as("demo", "amy"), "demo", true, true},
      {"another tenant", as("demo", "amy"), "other", false, false},
      {"own portal in another case", as("demo", "amy"), "DEMO", false, false},
      {"empty portal", as("", "amy"), "", false, false},
      {"user of every portal", as("*", "root"), "other", true, true},
      {"user of every portal, unknown portal", as("*", "root"), "nowhere", true, false},
      {"system token form (no portal)", as("", "system", true), "other", true, true},
      {"login system without the system token is an ordinary user", as("demo", "system"), "other", false, false},
      {"login system in capitals is an ordinary user", as("demo", "SYSTEM"), "other", false, false},
      {"portal row with uniq 0", as("*", "root"), "zero", true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(systemusers::CanActInPortal(c.ctx, c.portal), c.canAct);
    EXPECT_EQ(systemusers::CheckPortal(c.ctx, *pool_, c.portal), c.check);
  }
}

TEST(SystemUserRecord, LoginRules) {
  std::string many;
  // 128 bytes but 64 characters. It is accepted below, which shows that the limit counts
  // characters and not bytes.
  for (int i = 0; i < 64; ++i) many += "\xC3\xA9";  // 64 characters of two bytes
  struct Case {
    std::string login;
    std::string err;  // empty: valid
  };
  // Some logins break two rules, and the expected text fixes which one is reported: "sam\n" ends
  // in white space but is reported as holding a control character. The login with the zero byte is
  // built with an explicit length, because a plain literal would end at that byte.
  const std::vector<Case> cases = {
      {"sam", ""},
      {"Sam O'Neil", ""},
      {"jos\xC3\xA9", ""},
      {many, ""},
      {std::string(64, 'a'), ""},
      {"", "invalid login: it is empty"},
      {std::string(65, 'a'), "invalid login: it is longer than 64 characters"},
      {many + "a", "invalid login: it is longer than 64 characters"},
      {"system ", "invalid login: it begins or ends with white space"},
      {" sam", "invalid login: it begins or ends with white space"},
      {"sam\xC2\xA0", "invalid login: it begins or ends with white space"},       // U+00A0
      {"\xE3\x80\x80sam", "invalid login: it begins or ends with white space"},   // U+3000
      {"sa\tm", "invalid login: it holds a control character"},
      {std::string("sa\0m", 4), "invalid login: it holds a control character"},
      {"sam\x7f", "invalid login: it holds a control character"},
      {"sam\xC2\x85", "invalid login: it holds a control character"},             // U+0085
      {"sam\n", "invalid login: it holds a control character"},
      {"sam:pw", "invalid login: it holds a colon"},
      {"sam\xC3", "invalid login: it is not valid UTF-8"},
      {"sam\xC0\xAF", "invalid login: it is not valid UTF-8"},                    // overlong "/"
      {"sam\xED\xA0\x80", "invalid login: it is not valid UTF-8"},                // a surrogate
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.login);
    auto st = systemusers::ValidateLogin(c.login);
    if (c.err.empty()) {
      EXPECT_TRUE(st) << st.error().msg;
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().msg, c.err);
    }
  }
}

// The throttle on its own clock: a pair is locked after `limit` wrong
// passwords in a row, refused then whatever the outcome, and forgotten after
// the lockout; other pairs are not affected.
TEST(LoginThrottle, LocksOnePairForTheLockout) {
  using systemusers::Verdict;
  using namespace std::chrono_literals;
  systemusers::LoginThrottle th;
  // Three failures lock a pair for 60 seconds, and the table has room for 1000 pairs.
  systemusers::ThrottleSettings s{3, 60s, 1000};
  // The times are passed in by the test, so it does not have to wait for the lockout. Starting one
  // hour after the clock's epoch keeps t0 clear of the zero time.
  const auto t0 = systemusers::LoginThrottle::Clock::time_point{} + 1h;
  const std::string sam = systemusers::ThrottleKey("10.0.0.1:5000", "sam");

  // The failures fall at 0, 1 and 2 seconds. The third reaches the limit but is itself still
  // answered as Rejected; the lock applies from the next try on, even with the right password.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(th.Check(sam, false, t0 + i * 1s, s), Verdict::Rejected);
  EXPECT_EQ(th.Check(sam, true, t0 + 3s, s), Verdict::Locked);
  // Tries refused while locked do not extend the lock. The pair is still locked here at 61 s, yet
  // it is open at 62 s, which is 60 s after the last counted failure at 2 s.
  EXPECT_EQ(th.Check(sam, false, t0 + 61s, s), Verdict::Locked);  // 59 s after the last failure
  // Other logins and other addresses go on.
  EXPECT_EQ(th.Check(systemusers::ThrottleKey("10.0.0.1:5001", "ann"), true, t0 + 3s, s), Verdict::Accepted);
  EXPECT_EQ(th.Check(systemusers::ThrottleKey("10.0.0.2:5000", "sam"), true, t0 + 3s, s), Verdict::Accepted);
  // The port is not part of the client.
  EXPECT_EQ(th.Check(systemusers::ThrottleKey("10.0.0.1:6000", "sam"), true, t0 + 4s, s), Verdict::Locked);
  // The lockout over, the failures are forgotten.
  EXPECT_EQ(th.Check(sam, true, t0 + 62s, s), Verdict::Accepted);

  // A success starts the count afresh.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(th.Check(sam, false, t0 + 100s, s), Verdict::Rejected);
  EXPECT_EQ(th.Check(sam, true, t0 + 100s, s), Verdict::Accepted);
  // Four failures have now happened at the same moment, more than the limit of 3, but the success
  // between them reset the count, so the next right password is accepted.
  for (int i = 0; i < 2; ++i) EXPECT_EQ(th.Check(sam, false, t0 + 100s, s), Verdict::Rejected);
  EXPECT_EQ(th.Check(sam, true, t0 + 100s, s), Verdict::Accepted);

  // Limit 0: no throttling.
  systemusers::ThrottleSettings off{0, 60s, 1000};
  // Ten failures in a row, and the right password after them still gets through.
  for (int i = 0; i < 10; ++i) EXPECT_EQ(th.Check(sam, false, t0 + 200s, off), Verdict::Rejected);
  EXPECT_EQ(th.Check(sam, true, t0 + 200s, off), Verdict::Accepted);

  // IPv6 clients; a long typed login makes no larger entry than a real one.
  EXPECT_EQ(systemusers::ThrottleKey("[::1]:443", "sam"), "::1\nsam");
  // The key is the client's address without the port, a newline, and the login. For IPv6 the
  // brackets go as well, and the colons inside the address must not be taken for the start of the
  // port.
  EXPECT_EQ(systemusers::ThrottleKey("10.0.0.1:80", "sam"), "10.0.0.1\nsam");
  EXPECT_LT(systemusers::ThrottleKey("10.0.0.1:80", std::string(100000, 'x')).size(), 300u);

  // Negative settings count as 0.
  config::Service svc;
  // Each setting gets its own negative value. Left as it is, a negative size would turn into a
  // huge number in an unsigned capacity.
  svc.LoginFailLimit = -1;
  svc.LoginLockoutMs = -5;
  svc.LoginThrottleSize = -7;
  auto neg = systemusers::ThrottleSettingsOf(svc);
  EXPECT_EQ(neg.limit, 0);
  EXPECT_EQ(neg.lockout.count(), 0);
  EXPECT_EQ(neg.capacity, 0u);
}

TEST(LoginThrottle, BoundedAndBurstProof) {
  using systemusers::Verdict;
  using namespace std::chrono_literals;
  const auto t0 = systemusers::LoginThrottle::Clock::time_point{} + 1h;

  // Many pairs: the table keeps about its capacity and drops the least
  // recently seen; a locked pair that keeps trying stays.
  {
    systemusers::LoginThrottle th;
    // Two failures lock a pair, and there is room for 160 pairs, far fewer than the 100000 that
    // follow.
    systemusers::ThrottleSettings s{2, 60s, 160};
    const std::string attacker = systemusers::ThrottleKey("10.9.9.9:1", "sam");
    EXPECT_EQ(th.Check(attacker, false, t0, s), Verdict::Rejected);
    EXPECT_EQ(th.Check(attacker, false, t0, s), Verdict::Rejected);
    for (int i = 0; i < 100000; ++i) {
      // Each round brings a new key, so the table has to drop entries almost from the start. The
      // time stays at t0, so the order of the calls alone shows which pair was seen last.
      th.Check(systemusers::ThrottleKey("10.0.0.1:1", "user" + std::to_string(i)), false, t0, s);
      if (i % 10 == 0) {
        // The password is right here, so had the pair been dropped from the table, the answer
        // would be Accepted. Trying once in ten rounds is enough to keep it among the recently
        // seen.
        EXPECT_EQ(th.Check(attacker, true, t0, s), Verdict::Locked);
      }
    }
    EXPECT_LE(th.Size(), 160u);
  }
  // Concurrent wrong guesses on one pair: the outcome of `limit` of them is
  // checked, every other one is refused as locked.
  {
    systemusers::LoginThrottle th;
    systemusers::ThrottleSettings s{5, 60s, 1000};
    const std::string key = systemusers::ThrottleKey("10.0.0.1:1", "sam");
    // Eight threads add to these counters at once, so they have to be atomic.
    std::atomic<int> rejected{0}, locked{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&] {
        for (int i = 0; i < 200; ++i) {
          // All threads pass the same t0, so the lockout cannot run out during the test and the
          // totals do not depend on timing.
          auto v = th.Check(key, false, t0, s);
          (v == Verdict::Rejected ? rejected : locked)++;
        }
      });
    }
    // The threads hold references to the throttle, the key and the counters, so they must end
    // before the counters are read and the block is left.
    for (auto& t : threads) t.join();
    EXPECT_EQ(rejected.load(), 5);
    // Of the 1600 tries, 5 are judged and the other 1595 are refused. Were checking and counting
    // separate steps, threads could slip in between and more than 5 would be judged.
    EXPECT_EQ(locked.load(), 8 * 200 - 5);
  }
}

// Taking over another account is judged on what it holds: a missing account
// hands over nothing, while an account that cannot be read, or whose grants
// cannot be compared, is refused rather than let through.
TEST_F(SystemUsersTest, TakeoverIsRefusedWhenTheAccountCannotBeRead) {
  // The member's level of 60 is below the boss's 65, so the level is no obstacle. The boss has no
  // grants, so the member's "bulkadj" is what stands in the way.
  testing::RunSQL(dbName_, R"SQL(
    INSERT INTO systemusers (portal, login, passwd, name, systemrole, seclevel, active) VALUES
      ('demo', 'boss', 'pw', 'Boss', 'VENDORADM', 65, 1), ('demo', 'member', 'pw', 'Member', 'CSR', 60, 1);
    INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'member', 'bulkadj');
  )SQL");
  auto boss = database::GetSystemUser(ctx_, *pool_, "demo", "boss");
  ASSERT_TRUE(boss) << boss.error().msg;
  // A copy gets the acting user, so ctx_ itself stays without one.
  Context ctx = ctx_;
  ctx.user = std::make_shared<const database::SystemUser>(*boss);

  // No value means no objection; otherwise the result is the reason for refusing, as text.
  EXPECT_EQ(systemusers::TakeoverEscalation(ctx, *pool_, "demo", "nosuch"), std::nullopt);
  EXPECT_EQ(systemusers::TakeoverEscalation(ctx, *pool_, "demo", "member"),
            "the account holds permissions the acting user does not hold: bulkadj");
  // Breaks first the read of the account and then the read of its grants, so both steps are shown
  // to refuse on failure.
  for (const char* failOn : {"FROM systemusers", "FROM userperms"}) {
    SCOPED_TRACE(failOn);
    testing::FailingDB db(*pool_, failOn);
    auto refused = systemusers::TakeoverEscalation(ctx, db, "demo", "member");
    ASSERT_TRUE(refused.has_value());
    // The reason must carry the text of the database failure. Without this check, the ordinary
    // refusal over "bulkadj" would pass as well.
    EXPECT_NE(refused->find("boom"), std::string::npos) << *refused;
  }
}

}  // namespace
}  // namespace vorla
