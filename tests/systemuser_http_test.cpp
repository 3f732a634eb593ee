// The /systemuser/ routes over HTTP against a real MariaDB: the account-access
// rule, privilege escalation and cross-portal attempts, API tokens (and that
// they are never logged), account creation with role templates, permission
// lists and updates in one transaction, profile updates with their life
// notes, and the router itself.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "config/config.h"
#include "currency/currency.h"
#include "database/database.h"
#include "database/systemusers.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/users.h"
#include "systemusers/accounts.h"
#include "systemusers/password.h"
#include "systemusers/systemuser.h"

namespace vorla {
namespace {

using testing::HttpResponse;
using testing::TestServer;

// Every fixture user's password is its login + "-pw", its token "tok-" + login.
std::string Fixture() {
  // A short row type that keeps the table below compact. The two flags are written as 0 and 1 and
  // become bool when the rows are copied into FixtureUser.
  struct U {
    const char* portal;
    const char* login;
    const char* role;
    int level;
    int active;
    int vendor;
    const char* vendorNumber;
  };
  // The users are chosen in contrasts. alice and nora share role, level and group, but of the two
  // alice alone holds permissions. vmgr and boss are both SysAdmin, and vmgr carries the vendor
  // flag. cash1 and cash2 sit in different vendor groups, and vadm0 is a vendor administrator with
  // no group. sleepy and the template rows are inactive. Changing one column here can remove the
  // single difference that a test case rests on.
  const std::vector<U> list = {
      {"demo", "alice", "CSR", 60, 1, 0, "V1"},          {"demo", "nora", "CSR", 60, 1, 0, "V1"},
      {"demo", "mgr", "ComMGR", 70, 1, 0, "V1"},         {"demo", "vmgr", "SysAdmin", 70, 1, 1, "V1"},
      {"demo", "boss", "SysAdmin", 70, 1, 0, "V1"},      {"demo", "vadm", "VENDORADM", 65, 1, 1, "V1"},
      {"demo", "vadm0", "VENDORADM", 65, 1, 1, ""},      {"demo", "cash1", "VENDOR", 60, 1, 1, "V1"},
      {"demo", "cash2", "VENDOR", 60, 1, 1, "V2"},       {"demo", "vboss", "SysAdmin", 70, 1, 1, "V1"},
      {"demo", "tokadm", "CSR", 60, 1, 0, "V1"},         {"demo", "sleepy", "CSR", 60, 0, 0, "V1"},
      {"demo", "template_vendor", "VENDOR", 60, 0, 0, ""}, {"other", "omgr", "ComMGR", 70, 1, 0, "O1"},
      {"other", "ouser", "CSR", 60, 1, 0, "O1"},         {"*", "star", "SysAdmin", 70, 1, 0, ""},
      {"*", "template_csr", "CSR", 60, 0, 0, ""},        {"*", "template_vendor", "VENDOR", 60, 0, 0, ""},
  };
  std::vector<testing::FixtureUser> rows;
  // The password field stays empty, so UsersSQL derives it from the login. Wrapping "cash1" in
  // std::string makes the comparison one of text, where two char pointers would compare addresses.
  // cash1 gets a name unlike its login so that a reply mixing up the two is noticed.
  for (const auto& u : list)
    rows.push_back({.portal = u.portal,
                    .login = u.login,
                    .role = u.role,
                    .level = u.level,
                    .active = u.active != 0,
                    .vendor = u.vendor != 0,
                    .vendorNumber = u.vendorNumber,
                    .token = std::string("tok-") + u.login,
                    .name = u.login == std::string("cash1") ? "Cash One" : u.login});
  const std::string users = testing::UsersSQL(rows);
  // The order matters. The trigger that two of the tests leave behind goes first, because it turns
  // viewunit or bulkadj into NULL and both are granted again below. Then the tables are emptied
  // before they are filled, which also removes templates and accounts added by an earlier test.
  // The portals table is left alone, since its rows are inserted once for the suite.
  return R"SQL(
    DROP TRIGGER IF EXISTS userperms_forced_failure;
    DELETE FROM systemusers; DELETE FROM userperms; DELETE FROM life; DELETE FROM vendorbalance; DELETE FROM vendors;
    INSERT INTO vendors (portal, vendornumber, vendorname, vendmode) VALUES
      ('demo', 'V1', 'Acme', 'Credit'), ('demo', 'V2', 'Beta', 'PrePaid'), ('other', 'O1', 'Otto', 'Credit');
  )SQL" + users + R"SQL(
    INSERT INTO userperms (portal, login, perm) VALUES
      ('demo', 'alice', 'config'), ('demo', 'alice', 'passwd'),
      ('demo', 'mgr', 'sysadduser'), ('demo', 'mgr', 'mgvendor'), ('demo', 'mgr', 'config'), ('demo', 'mgr', 'passwd'),
      ('demo', 'mgr', 'viewunit'), ('demo', 'mgr', 'bulkadj'),
      ('demo', 'vmgr', 'sysadduser'), ('demo', 'vmgr', 'mgvendor'), ('demo', 'vmgr', 'config'),
      ('demo', 'boss', 'mgvendor'), ('demo', 'boss', 'sysadduser'),
      ('demo', 'vadm', 'vendadduse'), ('demo', 'vadm', 'selfmgvend'), ('demo', 'vadm', 'config'),
      ('demo', 'vadm', 'passwd'),
      ('demo', 'vadm0', 'vendadduse'), ('demo', 'vadm0', 'selfmgvend'),
      ('demo', 'cash1', 'config'), ('demo', 'tokadm', 'sysadduser'),
      ('demo', 'template_vendor', 'passwd'),
      ('other', 'omgr', 'sysadduser'), ('other', 'omgr', 'mgvendor'),
      ('*', 'star', 'sysadduser'), ('*', 'star', 'mgvendor'),
      ('*', 'template_csr', 'config'), ('*', 'template_csr', 'passwd'), ('*', 'template_csr', 'viewunit'),
      ('*', 'template_csr', 'notinkatalog'),
      ('*', 'template_vendor', 'config'), ('*', 'template_vendor', 'passwd'), ('*', 'template_vendor', 'trinity');
  )SQL";
}

// The text of a version-4 UUID of the RFC 4122 variant, lower-case hex.
bool IsUUIDv4(const std::string& s) {
  // The length is checked first because the indexes 14 and 19 are read at the end without another
  // bound check.
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    const bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    const char c = s[i];
    // Comparing the two booleans covers both mistakes at once: a dash missing at 8, 13, 18 or 23,
    // and a dash standing anywhere else.
    if (dash != (c == '-')) return false;
    if (!dash && !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  // Index 14 opens the third group and holds the version digit. Index 19 opens the fourth group,
  // whose top two bits are 10 in this variant, which leaves the digits 8, 9, a and b. So
  // "00000000-0000-4000-8000-000000000000" passes, and the same text with a c at index 19 does
  // not.
  return s[14] == '4' && std::string_view("89ab").find(s[19]) != std::string_view::npos;
}

const std::string& LogPath() { return testing::TestLogPath(); }

// One server and one database serve the whole suite, while SetUp puts the accounts back before
// each test, so tests do not depend on each other's order. The usual pattern is to take a
// Snapshot, send a request through As, and compare the reply text and a second Snapshot. The
// helpers are static because the server they share is static too.
class SystemUserHTTPTest : public ::testing::Test {
 protected:
  // The process id in the database name keeps two runs at the same time from dropping each other's
  // database. The portals are inserted here and not in Fixture, which never deletes them; a second
  // insert per test would meet the rows already there.
  static void SetUpTestSuite() {
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("systemuser_http"));
    testing::RunSQL(srv_->dbName(), R"SQL(
      INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'EUR');
    )SQL");
    // The passwords the tests set through request bodies: no log line may
    // carry them (checked after every test).
    for (const char* secret : {"Changed-1", "ignored-pw"}) testing::AddSecret(secret);
  }
  static void TearDownTestSuite() {
    // The server is destroyed here and not with the other static objects, so that its destructor
    // still finds a current test suite and its last log check can report to it.
    srv_.reset();
  }
  // RunSQL aborts the process when a statement fails, so no test starts on half-filled tables.
  void SetUp() override { testing::RunSQL(srv_->dbName(), Fixture()); }

  // A request by a fixture user (token form), or by the built-in system user.
  static HttpResponse As(const std::string& login, const std::string& method, const std::string& target,
                         const std::string& body = "") {
    // The built-in user has no row in Fixture and so no "tok-system"; it needs the configured
    // token instead. For everyone else this sends the token from Fixture, so a test that has
    // replaced a user's token must call DoToken with the new one.
    if (login == "system") return srv_->DoAsSystem(method, target, body);
    return srv_->DoToken(login, "tok-" + login, method, target, body);
  }

  // Flattens a result to one text per row, so that expected tables can be written as plain string
  // lists. A query that fails is recorded as a test failure and gives an empty list, and the test
  // goes on. The SQL is built by joining strings in the callers, so the values they pass must not
  // contain quotes.
  static std::vector<std::string> Strings(const std::string& sql) {
    auto rows = srv_->db().Query(Context{}, sql);
    EXPECT_TRUE(rows) << rows.error().msg;
    std::vector<std::string> out;
    if (!rows) return out;
    for (const auto& r : *rows) {
      std::string line;
      // The bar goes before every column but the first, and NULL is spelled out to keep it apart
      // from an empty text: the columns demo, NULL and an empty string give "demo|NULL|".
      for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + (r.IsNull(i) ? "NULL" : r.Str(i));
      out.push_back(line);
    }
    return out;
  }
  // Everything an account change could touch.
  static std::vector<std::string> Snapshot() {
    // Each query with several rows is sorted, so two snapshots of the same data are equal whatever
    // order the server would return. Passwords and tokens are included because a refused request
    // must not replace them either. Life notes are only counted, so an added note is noticed but a
    // reworded one is not, and the balance rows are listed without their amounts.
    auto s = Strings("SELECT portal, login, passwd, token, name, systemrole, seclevel, active, vendor, vendornumber, "
                     "vendorlimit, speciallimit, email FROM systemusers ORDER BY portal, login");
    for (auto& p : Strings("SELECT portal, login, perm FROM userperms ORDER BY portal, login, perm")) s.push_back(p);
    for (auto& b : Strings("SELECT portal, login, vendornumber FROM vendorbalance ORDER BY portal, login")) s.push_back(b);
    for (auto& n : Strings("SELECT COUNT(*) FROM life")) s.push_back("life " + n);
    return s;
  }
  // The result is sorted by name, so expected lists are written in alphabetical order and not in
  // the order in which the permissions were granted.
  static std::vector<std::string> Perms(const std::string& portal, const std::string& login) {
    return Strings("SELECT perm FROM userperms WHERE portal = '" + portal + "' AND login = '" + login +
                   "' ORDER BY perm");
  }
  // Life notes of an account as "login|event|description", oldest first.
  static std::vector<std::string> Notes(const std::string& account, const std::string& event) {
    return Strings("SELECT login, lifeevent, description FROM life WHERE account = '" + account +
                   "' AND lifeevent = '" + event + "' ORDER BY uniq");
  }
  // Flushes first, so that lines still held by the logger are in the file before it is read. The
  // file belongs to the process, so the text includes the lines of earlier tests; a test that
  // needs only its own lines notes the size beforehand and cuts the text there.
  static std::string Log() {
    clog::Flush();
    std::ifstream f(LogPath());
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }

  static inline std::unique_ptr<TestServer> srv_;
};

// The four account operations the access rule is tried on. Build gives each its own endpoint and
// body.
enum class Op { Profile, Password, Perms, Create };

// These are complete reply bodies, compared character by character, so a change in key order or
// wording fails the tests as well. kOK is the whole reply of an operation that returns no data.
const char* kOK = R"({"error":0})";
// In spite of its wording, this also answers refused creations and permission updates, and the
// refusal to take over an account that holds more than the acting user, even when the request was
// for a password or token.
const char* kNoProfile =
    R"({"error":201,"error_message":"user does not have the required permissions to update profile information"})";
const char* kNoPassword =
    R"({"error":201,"error_message":"user does not have the required permissions to update user password"})";
const char* kBadPortal = R"({"error":201,"error_message":"invalid portal given"})";
const char* kBadUser = R"({"error":201,"error_message":"invalid user name given"})";

struct Request {
  std::string method, target, body;
};

// The request of an operation on an account, built so that it raises nothing:
// the profile keeps the target's role, activation and limits.
Request Build(Op op, const std::string& portal, const std::string& login, const std::string& vendorNumber = "",
              const std::string& role = "") {
  // Portal and login are common to the four bodies; each branch adds the keys of its own endpoint.
  // The profile body leaves out the limits, which sets them to zero, and that changes nothing here
  // because the fixture's vendor limits are zero already.
  nlohmann::json b = {{"portal", portal}, {"login", login}};
  switch (op) {
    case Op::Profile:
      b["name"] = "Renamed";
      // An update describes the whole new state of the account, so the caller has to pass the
      // target's present role. With the default argument an empty role word would be sent.
      b["system_role"] = role;
      b["active"] = true;
      return {"POST", "/systemuser/update", b.dump()};
    case Op::Password:
      // This text is registered as a secret in SetUpTestSuite. The request helpers look for
      // credentials in headers and arguments and not in bodies, so a different password here would
      // have to be registered there too.
      b["passwd"] = "Changed-1";
      return {"POST", "/systemuser/password/update", b.dump()};
    case Op::Perms:
      // An empty list asks for no change, so the answer depends on who may edit the permissions
      // and not on which permissions are named.
      b["perms"] = nlohmann::json::array();
      return {"POST", "/systemuser/perms/update", b.dump()};
    case Op::Create:
      b["system_role"] = "VENDOR";
      b["vendor_number"] = vendorNumber;
      return {"POST", "/systemuser/create", b.dump()};
  }
  return {};
}

// The cases run one after another on the same tables, and those that succeed leave their changes
// behind: after the first case alice is called "Renamed". A refusal is therefore compared with a
// snapshot taken just before it and not with the fixture. The checks after the loop read what the
// successful cases added up to.
TEST_F(SystemUserHTTPTest, AccountAccessRule) {
  struct Case {
    const char* what;
    std::string actor;
    Op op;
    std::string target;      // login in demo; for creation the new login
    std::string vendor;      // creation: the new account's vendor number
    std::string role;        // profile: the target's role, kept as it is
    const char* want;        // exact body, or nullptr for any success
  };
  // Neighbouring rows differ in one point, to show which point decides. boss holds manager
  // permissions but not config, and is refused its own profile, so those permissions do not make
  // up for a failed self check. vmgr holds sysadduser and mgvendor as mgr does, yet its vendor
  // flag takes the manager's reach away. vadm succeeds for group V1 and fails for V2, and vadm0,
  // whose group is empty, matches nobody, not even a new account with an empty group.
  const std::vector<Case> cases = {
      {"self profile with config", "alice", Op::Profile, "alice", "", "CSR", kOK},
      {"self password with passwd", "alice", Op::Password, "alice", "", "", kOK},
      {"self permissions with config", "alice", Op::Perms, "alice", "", "", nullptr},
      {"creation has no self branch", "alice", Op::Create, "new1", "V1", "", kNoProfile},
      {"self profile without config", "nora", Op::Profile, "nora", "", "CSR", kNoProfile},
      {"self password without passwd", "nora", Op::Password, "nora", "", "", kNoPassword},
      {"self permissions without config", "nora", Op::Perms, "nora", "", "", kNoProfile},
      {"self branch decides alone: SysAdmin without config", "boss", Op::Profile, "boss", "", "SysAdmin",
       kNoProfile},
      {"manager profile", "mgr", Op::Profile, "cash1", "", "VENDOR", kOK},
      {"manager password", "mgr", Op::Password, "cash1", "", "", kOK},
      {"manager permissions", "mgr", Op::Perms, "cash1", "", "", nullptr},
      {"manager creates in any vendor group", "mgr", Op::Create, "new2", "V2", "", nullptr},
      {"manager with the vendor flag is no manager", "vmgr", Op::Profile, "cash1", "", "VENDOR", kNoProfile},
      {"manager with the vendor flag creates nobody", "vmgr", Op::Create, "new3", "V1", "", kNoProfile},
      {"vendor admin profile in its group", "vadm", Op::Profile, "cash1", "", "VENDOR", kOK},
      {"vendor admin password in its group", "vadm", Op::Password, "cash1", "", "", kOK},
      {"vendor admin permissions in its group", "vadm", Op::Perms, "cash1", "", "", nullptr},
      {"vendor admin creates in its group", "vadm", Op::Create, "new4", "V1", "", nullptr},
      {"vendor admin creates in another group", "vadm", Op::Create, "new5", "V2", "", kNoProfile},
      {"vendor admin, target of another group", "vadm", Op::Profile, "cash2", "", "VENDOR", kNoProfile},
      {"vendor admin, password of another group", "vadm", Op::Password, "cash2", "", "", kNoPassword},
      {"vendor admin without a group", "vadm0", Op::Profile, "cash1", "", "VENDOR", kNoProfile},
      {"vendor admin without a group creates nobody", "vadm0", Op::Create, "new6", "", "", kNoProfile},
      {"anyone else, profile", "nora", Op::Profile, "cash1", "", "VENDOR", kNoProfile},
      {"anyone else, password", "nora", Op::Password, "cash1", "", "", kNoPassword},
      {"anyone else, creation", "nora", Op::Create, "new7", "V1", "", kNoProfile},
      {"system user changes no account", "system", Op::Profile, "cash1", "", "VENDOR", kNoProfile},
      {"system user sets no password", "system", Op::Password, "cash1", "", "", kNoPassword},
      {"system user creates nobody", "system", Op::Create, "new8", "V1", "", kNoProfile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Request req = Build(c.op, "demo", c.target, c.vendor, c.role);
    auto before = Snapshot();
    auto res = As(c.actor, req.method, req.target, req.body);
    if (c.want) {
      EXPECT_EQ(res.body, c.want);
      // Success and refusal are told apart by the HTTP status as well as the body: the exact
      // bodies other than kOK in this table are refusals and come with 400.
      EXPECT_EQ(res.status, std::string(c.want) == kOK ? 200 : 400);
    } else {
      EXPECT_EQ(res.status, 200) << res.body;
      // rfind starting at position 0 can match only at the start, so this is a prefix test. The
      // comma in the prefix asks for a further key after the error number, which the bare kOK
      // reply does not have.
      EXPECT_EQ(res.body.rfind(R"({"error":0,)", 0), 0u) << res.body;
    }
    if (res.status != 200) {
      EXPECT_EQ(Snapshot(), before);
    }
  }
  // The last password change stands, each with its note by the acting user.
  EXPECT_EQ(srv_->DoBasic("cash1", "Changed-1", "GET", "/auth-test").status, 200);
  EXPECT_EQ(srv_->DoBasic("alice", "Changed-1", "GET", "/auth-test").status, 200);
  // The cases hold three attempts on the password of cash1 that fail and two that succeed. Only
  // the two successes left a note, in the order in which they ran.
  EXPECT_EQ(Notes("cash1", "passwd"),
            (std::vector<std::string>{"mgr|passwd|User password updated", "vadm|passwd|User password updated"}));
  // The pattern catches every login the creation cases tried, new1 to new8, so an account made by
  // a refused case would show up as an extra row. The requests named no level and no activation;
  // the 60 and the 1 were set by the creation.
  auto created = Strings("SELECT login, systemrole, seclevel, active, vendornumber FROM systemusers "
                         "WHERE login LIKE 'new%' ORDER BY login");
  EXPECT_EQ(created, (std::vector<std::string>{"new2|VENDOR|60|1|V2", "new4|VENDOR|60|1|V1"}));
}

// The acting users may use these endpoints in principle, as the requests after the loop show, so a
// refusal here is about what the change would give or whom it would touch. alice, for example, may
// save its own profile with the role CSR but not with SysAdmin.
TEST_F(SystemUserHTTPTest, EscalationAttemptsAreRefused) {
  // Turns a braced list into JSON text. nlohmann reads a list of pairs that start with a string as
  // an object, and other lists as arrays. So {{"name", "x"}, {"action", "remove"}} is one object,
  // and one more pair of braces around it makes the array with one element that perms needs.
  auto body = [](nlohmann::json j) { return j.dump(); };
  struct Case {
    const char* what;
    std::string actor;
    Request req;
    const char* want;
  };
  // Limits are given in minor units, so an amount of 1 is a raise of 0.01 and is still refused.
  // "MGR " and "VADM" name the acting users themselves, so a different spelling must not make
  // one's own account count as another's. In the list with viewunit and trinity, mgr holds the
  // first and not the second, and the snapshot shows that viewunit is not granted either: one item
  // beyond the giver refuses the whole list.
  const std::vector<Case> cases = {
      {"grant oneself a permission", "alice",
       {"POST", "/systemuser/perms/update",
        body({{"portal", "demo"}, {"login", "alice"}, {"perms", {{{"name", "sysadduser"}, {"action", "add"}}}}})},
       kNoProfile},
      {"raise one's own role", "alice",
       {"POST", "/systemuser/update",
        body({{"portal", "demo"}, {"login", "alice"}, {"system_role", "SysAdmin"}, {"active", true}})},
       kNoProfile},
      {"raise one's own vending limit", "alice",
       {"POST", "/systemuser/update",
        body({{"portal", "demo"},
              {"login", "alice"},
              {"system_role", "CSR"},
              {"active", true},
              {"vending_limit", {{"amount", 100000}, {"currency", "JMD"}}}})},
       kNoProfile},
      {"raise one's own special limit", "mgr",
       {"POST", "/systemuser/update",
        body({{"portal", "demo"},
              {"login", "mgr"},
              {"system_role", "ComMGR"},
              {"active", true},
              {"special_limit", {{"amount", 1}}}})},
       kNoProfile},
      {"raise one's own special limit, naming oneself in capitals", "mgr",
       {"POST", "/systemuser/update",
        body({{"portal", "demo"},
              {"login", "MGR "},
              {"system_role", "ComMGR"},
              {"active", true},
              {"special_limit", {{"amount", 1}}}})},
       kNoProfile},
      {"vendor admin raises its own vending limit, naming itself in capitals", "vadm",
       {"POST", "/systemuser/update",
        body({{"portal", "demo"},
              {"login", "VADM"},
              {"system_role", "VENDORADM"},
              {"active", true},
              {"vending_limit", {{"amount", 100000}}}})},
       kNoProfile},
      {"give a permission one does not hold", "mgr",
       {"POST", "/systemuser/perms/update",
        body({{"portal", "demo"},
              {"login", "cash1"},
              {"perms", {{{"name", "viewunit"}, {"action", "add"}}, {{"name", "trinity"}, {"action", "add"}}}}})},
       kNoProfile},
      {"vendor admin gives a manager's permission", "vadm",
       {"POST", "/systemuser/perms/update",
        body({{"portal", "demo"}, {"login", "cash1"}, {"perms", {{{"name", "mgvendor"}, {"action", "add"}}}}})},
       kNoProfile},
      {"create a user above one's own level", "vadm",
       {"POST", "/systemuser/create",
        body({{"portal", "demo"}, {"login", "newboss"}, {"system_role", "ComMGR"}, {"vendor_number", "V1"}})},
       kNoProfile},
      {"give another user a role above one's own level", "vadm",
       {"POST", "/systemuser/update",
        body({{"portal", "demo"}, {"login", "cash1"}, {"system_role", "SysAdmin"}, {"active", true}})},
       kNoProfile},
      {"set the password of a higher user of one's group", "vadm",
       {"POST", "/systemuser/password/update",
        body({{"portal", "demo"}, {"login", "vboss"}, {"passwd", "Changed-1"}})},
       kNoPassword},
      {"revoke permissions of a higher user of one's group", "vadm",
       {"POST", "/systemuser/perms/update",
        body({{"portal", "demo"}, {"login", "vboss"}, {"perms", {{{"name", "x"}, {"action", "remove"}}}}})},
       kNoProfile},
      {"replace the token of a higher user", "tokadm",
       {"GET", "/systemuser/token/generate?portal=demo&user=boss", ""},
       R"({"error":201,"error_message":"insufficient perms to change user API token"})"},
      {"read the token of a higher user", "tokadm",
       {"GET", "/systemuser/token/get?login=boss", ""},
       R"({"error":201,"error_message":"not authorized to do this"})"},
  };
  // None of these cases may change anything, so they do not depend on each other's order. Both the
  // reply and the tables are compared, since the right message would not prove that the change was
  // held back.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = Snapshot();
    auto res = As(c.actor, c.req.method, c.req.target, c.req.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // The same users within their bounds.
  EXPECT_EQ(As("mgr", "POST", "/systemuser/perms/update",
               body({{"portal", "demo"}, {"login", "cash1"}, {"perms", {{{"name", "viewunit"}, {"action", "add"}}}}}))
                .status,
            200);
  // This is the refused role change of alice with its present role put in place of SysAdmin, which
  // shows that the raise was the reason for the refusal and not the editing of one's own account.
  EXPECT_EQ(As("alice", "POST", "/systemuser/update",
               body({{"portal", "demo"}, {"login", "alice"}, {"system_role", "CSR"}, {"active", true}}))
                .status,
            200);
  // nora has the level of tokadm, 60, and holds no permissions, so sysadduser is enough to read
  // its token. boss, at level 70, was out of reach above.
  EXPECT_EQ(As("tokadm", "GET", "/systemuser/token/get?login=nora").body, R"({"error":0,"data":"tok-nora"})");
}

// mgr and omgr have the same role and level in different portals, so the tests turn on the portal
// alone. The fixture gives both of them sysadduser and mgvendor, which count for nothing outside
// their own tenant.
TEST_F(SystemUserHTTPTest, CrossPortalAttemptsAreRefused) {
  struct Case {
    const char* what;
    std::string actor;
    Request req;
    const char* want;
  };
  // There are two kinds of refusal. A request that names a foreign portal is answered with
  // kBadPortal, even where the login does not exist there, as with alice in other, so the reply
  // does not tell whether it does. The two reads that take only a login search the acting user's
  // own portal, and a foreign login is then simply unknown: kBadUser.
  const std::vector<Case> cases = {
      {"profile of another tenant's user", "mgr", Build(Op::Profile, "other", "ouser", "", "CSR"), kBadPortal},
      {"password of another tenant's user", "mgr", Build(Op::Password, "other", "ouser"), kBadPortal},
      {"permissions of another tenant's user", "mgr", Build(Op::Perms, "other", "ouser"), kBadPortal},
      {"creation in another tenant", "mgr", Build(Op::Create, "other", "newo", "O1"), kBadPortal},
      {"account read in another tenant", "mgr", {"GET", "/systemuser/get?portal=other&user=ouser", ""}, kBadPortal},
      {"token generation in another tenant", "mgr",
       {"GET", "/systemuser/token/generate?portal=other&user=ouser", ""}, kBadPortal},
      {"token read confined to one's own portal", "omgr", {"GET", "/systemuser/token/get?login=alice", ""},
       kBadUser},
      {"permission list confined to one's own portal", "omgr", {"GET", "/systemuser/perms/get?login=alice", ""},
       kBadUser},
      {"the same login in another portal is not oneself", "alice", Build(Op::Profile, "other", "alice", "", "CSR"),
       kBadPortal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = Snapshot();
    auto res = As(c.actor, c.req.method, c.req.target, c.req.body);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.want);
    EXPECT_EQ(Snapshot(), before);
  }
  // A manager of portal "*" and the system user act in every portal.
  Request star = Build(Op::Profile, "other", "ouser", "", "CSR");
  // The request has the same form as the one mgr was refused. The reply does not show the stored
  // row, so the name is read back from the table next.
  EXPECT_EQ(As("star", star.method, star.target, star.body).body, kOK);
  EXPECT_EQ(Strings("SELECT name FROM systemusers WHERE portal = 'other' AND login = 'ouser'"),
            std::vector<std::string>{"Renamed"});
  EXPECT_EQ(As("system", "GET", "/systemuser/token/generate?portal=other&user=ouser").status, 200);
}

// The test follows one token through its life: replaced by its owner twice, read by others, and
// finally searched for in the log. Every token generated on the way is collected in tokens for
// that last search.
TEST_F(SystemUserHTTPTest, APITokens) {
  std::vector<std::string> tokens;
  // Sends one generation request for alice and checks the reply. The acting token is an argument
  // because each call makes the one before it useless. On a reply without data it returns an empty
  // text, so the test goes on and the later sign-in checks fail too.
  auto generate = [&](const std::string& path, const std::string& actor, const std::string& actorToken) {
    auto res = srv_->DoToken(actor, actorToken, "GET", path + "?portal=demo&user=alice");
    EXPECT_EQ(res.status, 200) << res.body;
    // With exceptions switched off, text that is not JSON gives a discarded value instead of a
    // throw. That has to be tested before the keys are read.
    auto j = nlohmann::json::parse(res.body, nullptr, false);
    if (j.is_discarded() || !j.contains("data")) return std::string();
    EXPECT_EQ(j["data"]["portal"], "demo");
    EXPECT_EQ(j["data"]["user"], "alice");
    // A missing token key gives the default, an empty text, which IsUUIDv4 then rejects because of
    // its length.
    std::string t = j["data"].value("token", "");
    EXPECT_TRUE(IsUUIDv4(t)) << t;
    tokens.push_back(t);
    return t;
  };
  // The path /auth-test serves as a plain probe: the status 200 says that this login and token
  // were accepted, without touching any account.
  auto authOK = [](const std::string& login, const std::string& token) {
    return srv_->DoToken(login, token, "GET", "/auth-test").status == 200;
  };

  // A user replaces its own token without any permission; the older path
  // does the same, and each new token ends the one before.
  const std::string first = generate("/systemuser/token/generate", "alice", "tok-alice");
  EXPECT_FALSE(authOK("alice", "tok-alice"));
  EXPECT_TRUE(authOK("alice", first));
  const std::string second = generate("/systemuser/generate-token", "alice", first);
  EXPECT_NE(first, second);
  EXPECT_FALSE(authOK("alice", first));
  EXPECT_TRUE(authOK("alice", second));
  // Two generations left two notes with the same text, one through each path. The text names the
  // user and not the token.
  EXPECT_EQ(Notes("alice", "update"),
            (std::vector<std::string>{"alice|update|New API token generated for user alice",
                                      "alice|update|New API token generated for user alice"}));

  struct Case {
    const char* what;
    std::string actor, target;
    int wantStatus;
    std::string wantBody;
  };
  // The expected bodies are put together around the token now in force: with the token T, the
  // first one reads {"error":0,"data":"T"}. The inactive sleepy gets the same answer as the login
  // ghost, which does not exist, so a caller cannot tell the two apart. A missing portal is
  // answered like a wrong one, while a missing user has a message of its own.
  const std::vector<Case> cases = {
      {"own token", "alice", "/systemuser/token/get?login=alice", 200,
       R"({"error":0,"data":")" + second + R"("})"},
      {"another user's token without sysadduser", "nora", "/systemuser/token/get?login=alice", 400,
       R"({"error":201,"error_message":"not authorized to do this"})"},
      {"another user's token with sysadduser", "mgr", "/systemuser/token/get?login=alice", 200,
       R"({"error":0,"data":")" + second + R"("})"},
      {"the system user reads none: it has no portal", "system", "/systemuser/token/get?login=alice", 400, kBadUser},
      {"an inactive user gets no token", "mgr", "/systemuser/token/generate?portal=demo&user=sleepy", 400, kBadUser},
      {"an unknown user", "mgr", "/systemuser/token/get?login=ghost", 400, kBadUser},
      {"generation without user", "mgr", "/systemuser/token/generate?portal=demo", 400,
       R"({"error":201,"error_message":"user param cannot be blank"})"},
      {"generation without portal", "mgr", "/systemuser/token/generate?user=alice", 400, kBadPortal},
      {"generation for another user without sysadduser", "nora",
       "/systemuser/token/generate?portal=demo&user=alice", 400,
       R"({"error":201,"error_message":"insufficient perms to change user API token"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The token of alice in the fixture stopped working at the first generation, so alice's
    // requests carry the newest one. The other users still have theirs.
    auto res = c.actor == "alice" ? srv_->DoToken("alice", second, "GET", c.target) : As(c.actor, "GET", c.target);
    EXPECT_EQ(res.status, c.wantStatus);
    EXPECT_EQ(res.body, c.wantBody);
  }
  // The system user may replace any active user's token in any portal.
  auto bySystem = As("system", "GET", "/systemuser/token/generate?portal=other&user=ouser");
  EXPECT_EQ(bySystem.status, 200);
  // The new token joins the list so that the log search at the end covers the system user's reply
  // as well. The probe below relies on it being the last element.
  tokens.push_back(nlohmann::json::parse(bySystem.body)["data"]["token"]);
  EXPECT_TRUE(authOK("ouser", tokens.back()));
  EXPECT_EQ(As("mgr", "POST", "/systemuser/token/generate?portal=demo&user=alice").body,
            "Method POST is not allowed for this endpoint\n");

  // No token reached the log, though the replies that carried them did.
  const std::string log = Log();
  // Without this check an empty log would let the search below pass for nothing. It proves that
  // reply lines were written and reached the file.
  ASSERT_NE(log.find("returning to caller"), std::string::npos);
  for (const auto& t : tokens) EXPECT_EQ(log.find(t), std::string::npos) << "logged: " << t;
}

// All creations here are made by mgr, which holds every listed permission of the shared CSR
// template and of the demo portal's VENDOR template. A refusal therefore comes from the login, the
// role or the database and not from missing rights.
TEST_F(SystemUserHTTPTest, CreationWithRoleTemplates) {
  auto create = [](nlohmann::json body) { return As("mgr", "POST", "/systemuser/create", body.dump()); };
  // A failed creation still carries a data object after the message, with both of its keys empty.
  // This is the common end of those bodies, appended to each expected message.
  const std::string failedBody = R"(,"data":{"portal":"","login":""}})";

  // A new user: the reply echoes the profile with the stored activation and
  // the role's level, never a password; the sent password, level and
  // activation are not used.
  auto res = create({{"portal", "demo"},
                     {"login", "newcsr"},
                     {"name", "New CSR"},
                     {"email", "n@example.com"},
                     {"passwd", "ignored-pw"},
                     {"system_role", "CSR"},
                     {"sec_level", 99},
                     {"active", false},
                     {"vendor_number", "V1"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, R"({"error":0,"data":{"portal":"demo","login":"newcsr","name":"New CSR",)"
                      R"("email":"n@example.com","system_role":"CSR","sec_level":60,"active":true,)"
                      R"("vendor_number":"V1"}})");
  // "test-initial-password" is what TestServer sets as NewUserPasswd. A new account starts with
  // that password, and the one sent in the request opens nothing, which the 401 on the next line
  // shows.
  EXPECT_EQ(srv_->DoBasic("newcsr", "test-initial-password", "GET", "/auth-test").status, 200);
  EXPECT_EQ(srv_->DoBasic("newcsr", "ignored-pw", "GET", "/auth-test").status, 401);
  auto token = Strings("SELECT token FROM systemusers WHERE login = 'newcsr'");
  // The list must hold one row before token[0] is read, so a missing account ends the test here.
  ASSERT_EQ(token.size(), 1u);
  EXPECT_TRUE(srv_->DoToken("newcsr", token[0], "GET", "/auth-test").status == 200);
  // The request mentioned neither editdata nor stationidlist; 1 and * are what a new account
  // starts with. The level is 60 in spite of the 99 that was sent.
  EXPECT_EQ(Strings("SELECT seclevel, editdata, stationidlist, active FROM systemusers WHERE login = 'newcsr'"),
            std::vector<std::string>{"60|1|*|1"});
  // The shared template, without the name the catalogue does not list.
  EXPECT_EQ(Perms("demo", "newcsr"), (std::vector<std::string>{"config", "passwd", "viewunit"}));
  // The three notes show the order of the steps: account, token, permissions. In the last one the
  // bars after permchange belong to the description, which lists the names granted.
  EXPECT_EQ(Strings("SELECT login, lifeevent, description FROM life WHERE account = 'newcsr' ORDER BY uniq"),
            (std::vector<std::string>{"mgr|create|User newcsr created for vendor V1",
                                      "mgr|update|New API token generated for user newcsr",
                                      "mgr|permchange|config|passwd|viewunit"}));

  struct Case {
    const char* what;
    nlohmann::json body;
    std::string wantBody;  // exact; empty: any success
    std::vector<std::string> wantPerms;
  };
  // The template is found by the login "template_" plus the role in lower case, as the message for
  // Banker shows. The portal demo has its own template for VENDOR with passwd alone, while the
  // shared one also holds config and trinity, so the result {"passwd"} tells which was used. For
  // alice the expected list is what the account held before, since a refused creation must not
  // touch the account already there.
  const std::vector<Case> cases = {
      {"the portal's own template wins over the shared one",
       {{"portal", "demo"}, {"login", "newv1"}, {"system_role", "VENDOR"}, {"vendor_number", "V2"}}, "",
       {"passwd"}},
      {"a second cashier of the PrePaid group",
       {{"portal", "demo"}, {"login", "newv2"}, {"system_role", "VENDOR"}, {"vendor_number", "V2"}}, "",
       {"passwd"}},
      {"role in lower case: the role, its level and its template",
       {{"portal", "demo"}, {"login", "newlc"}, {"system_role", "csr"}},
       R"({"error":0,"data":{"portal":"demo","login":"newlc","system_role":"CSR","sec_level":60,"active":true}})",
       {"config", "passwd", "viewunit"}},
      {"role without a template: no account is made",
       {{"portal", "demo"}, {"login", "newbank"}, {"system_role", "Banker"}, {"vendor_number", "V1"}},
       R"({"error":300,"error_message":"failed to create user: invalid role template \"template_banker\": )"
       R"(invalid credentials given")" + failedBody,
       {}},
      {"existing login",
       {{"portal", "demo"}, {"login", "alice"}, {"system_role", "CSR"}},
       R"({"error":300,"error_message":"failed to create user: a system user with that login already exists")" +
           failedBody,
       {"config", "passwd"}},
      {"the built-in system user exists",
       {{"portal", "demo"}, {"login", "system"}, {"system_role", "CSR"}},
       R"({"error":300,"error_message":"failed to create user: a system user with that login already exists")" +
           failedBody,
       {}},
      {"empty login",
       {{"portal", "demo"}, {"login", ""}, {"system_role", "CSR"}},
       R"({"error":300,"error_message":"failed to create user: failed to get system user information: )"
       R"(no user login provided")" + failedBody,
       {}},
  };
  // The cases build on each other: newv2 joins the group V2 after newv1 and must find the balance
  // row already there. The check after the loop counts on both having run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = Snapshot();
    auto r = create(c.body);
    if (c.wantBody.empty()) {
      EXPECT_EQ(r.status, 200) << r.body;
    } else {
      EXPECT_EQ(r.body, c.wantBody);
    }
    // A creation that fails leaves nothing: no account, token, note, balance
    // row or permission.
    if (r.status != 200) {
      EXPECT_EQ(Snapshot(), before);
    }
    EXPECT_EQ(Perms("demo", c.body["login"].get<std::string>()), c.wantPerms);
  }
  // Balance rows: the Credit cashier's own, one shared row of the PrePaid
  // group, none for a user without a vendor group.
  EXPECT_EQ(Strings("SELECT portal, login, vendornumber, vendorbalance, batchnum FROM vendorbalance ORDER BY login"),
            (std::vector<std::string>{"demo|*|V2|0.00|0", "demo|newcsr|V1|0.00|0"}));
  // No row for newbank may remain after the refusal, and the sign-in on the next line confirms it
  // from outside.
  EXPECT_EQ(Strings("SELECT login FROM systemusers WHERE login = 'newbank'"), std::vector<std::string>{});
  EXPECT_EQ(srv_->DoBasic("newbank", "test-initial-password", "GET", "/auth-test").status, 401);

  // A failure at the last step, granting the template's permissions, undoes
  // the account, its token, notes and balance row as well.
  testing::RunSQL(srv_->dbName(), R"SQL(
    CREATE TRIGGER userperms_forced_failure BEFORE INSERT ON userperms FOR EACH ROW
      SET NEW.perm = IF(NEW.perm = 'viewunit', NULL, NEW.perm);
  )SQL");
  auto before = Snapshot();
  // The request is of the kind that succeeded for newcsr. The trigger now turns viewunit into
  // NULL, so granting it fails when the account, token and notes have already been written. The
  // trigger stays in the database after this test; the next Fixture drops it.
  auto r = create({{"portal", "demo"}, {"login", "newcsr2"}, {"system_role", "CSR"}, {"vendor_number", "V1"}});
  EXPECT_EQ(r.status, 400);
  // Only the start of the message is compared, because what follows the colon is the error of the
  // failed step.
  EXPECT_EQ(r.body.rfind(R"({"error":300,"error_message":"failed to create user: failed to update user perms: )", 0),
            0u)
      << r.body;
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(srv_->DoBasic("newcsr2", "test-initial-password", "GET", "/auth-test").status, 401);
}

// A role template grants a new user only what its creator holds, and a role
// word resolves to one role, level and template in any letter case: the two
// ways a creator handed out rights it did not have.
TEST_F(SystemUserHTTPTest, RoleTemplatesGrantOnlyWhatTheCreatorHolds) {
  // The fixture has no template for SysAdmin, so one is added here as an inactive row of the
  // portal "*" with six permissions. boss gets config and passwd on top of mgvendor and
  // sysadduser, which makes four of the six, and exactly bulkadj and vcactivate are missing.
  testing::RunSQL(srv_->dbName(), R"SQL(
    INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active)
      VALUES ('*', 'template_sysadmin', '', '', 'template', 'SysAdmin', 70, 0);
    INSERT INTO userperms (portal, login, perm) VALUES
      ('*', 'template_sysadmin', 'sysadduser'), ('*', 'template_sysadmin', 'mgvendor'),
      ('*', 'template_sysadmin', 'config'), ('*', 'template_sysadmin', 'passwd'),
      ('*', 'template_sysadmin', 'bulkadj'), ('*', 'template_sysadmin', 'vcactivate');
    INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'boss', 'config'), ('demo', 'boss', 'passwd');
  )SQL");
  auto body = [](const char* login, const char* role, const char* vendor) {
    return nlohmann::json{{"portal", "demo"}, {"login", login}, {"system_role", role}, {"vendor_number", vendor}}
        .dump();
  };
  struct Case {
    const char* what;
    std::string actor;
    std::string body;
  };
  const std::vector<Case> refused = {
      // A vendor administrator (level 65) names the manager's role in lower
      // case: it resolves to SysAdmin, level 70, above its own.
      {"a lower-case role above the creator's level", "vadm", body("esc1", "sysadmin", "V1")},
      {"an upper-case role above the creator's level", "vadm", body("esc2", "SYSADMIN", "V1")},
      // A SysAdmin with sysadduser, mgvendor, config and passwd: its own
      // level, but the template holds bulkadj and vcactivate besides.
      {"a template holding more than the creator", "boss", body("esc3", "SysAdmin", "V1")},
      {"the same in lower case", "boss", body("esc4", "sysadmin", "V1")},
  };
  // A role above one's level and a template that holds too much are answered with the same reply,
  // so the body does not say which of the two checks refused. The name of the case in the trace
  // does.
  for (const auto& c : refused) {
    SCOPED_TRACE(c.what);
    auto before = Snapshot();
    auto r = As(c.actor, "POST", "/systemuser/create", c.body);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.body, kNoProfile);
    EXPECT_EQ(Snapshot(), before);
  }
  // The same grant through a permission update is refused as well.
  auto perms = As("boss", "POST", "/systemuser/perms/update",
                  nlohmann::json{{"portal", "demo"},
                                 {"login", "alice"},
                                 {"perms", {{{"name", "bulkadj"}, {"action", "add"}}}}}
                      .dump());
  // alice stands below boss, at level 60 against 70, so the level is not the obstacle here. boss
  // does not hold bulkadj and so cannot pass it on.
  EXPECT_EQ(perms.body, kNoProfile);

  // Once the creator holds every permission of the template, the creation
  // goes through; the role is stored as the role it resolved to.
  testing::RunSQL(srv_->dbName(),
                  "INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'boss', 'bulkadj'), "
                  "('demo', 'boss', 'vcactivate')");
  auto ok = As("boss", "POST", "/systemuser/create", body("peer", "sysadmin", "V1"));
  EXPECT_EQ(ok.body, R"({"error":0,"data":{"portal":"demo","login":"peer","system_role":"SysAdmin",)"
                     R"("sec_level":70,"active":true,"vendor_number":"V1"}})");
  EXPECT_EQ(Strings("SELECT systemrole, seclevel FROM systemusers WHERE login = 'peer'"),
            std::vector<std::string>{"SysAdmin|70"});
  // The new account holds all six permissions of the template and no others. The names are sorted,
  // not listed in the order of the insert.
  EXPECT_EQ(Perms("demo", "peer"),
            (std::vector<std::string>{"bulkadj", "config", "mgvendor", "passwd", "sysadduser", "vcactivate"}));

  // Words the table's collation takes for "sysadmin" (a trailing space, an
  // accent, a dotless i) name no role: level 0, and no template, so the
  // creation is refused as for any word without one, even by a creator
  // holding all the template holds.
  const struct {
    std::string login, role;
  } folded[] = {{"lvl0a", "sysadmin "}, {"lvl0b", "sys\u00e4dmin"}, {"lvl0c", "sysadm\u0131n"}};
  for (const auto& [login, role] : folded) {
    SCOPED_TRACE(role);
    auto before = Snapshot();
    auto r = As("boss", "POST", "/systemuser/create", body(login.c_str(), role.c_str(), "V1"));
    EXPECT_EQ(r.status, 400);
    // The message repeats the word exactly as it was sent, so for "sysadmin " the quoted template
    // name ends in a space. That shows the word was not silently turned into the role it
    // resembles.
    EXPECT_EQ(r.body, R"({"error":300,"error_message":"failed to create user: invalid role template \"template_)" +
                          role + R"(\": invalid credentials given","data":{"portal":"","login":""}})");
    EXPECT_EQ(Snapshot(), before);
  }
}

// Setting another user's password, or reading or replacing its token, is
// acting as that user: refused while it holds a permission the acting user
// lacks, as a permission update giving it would be. A user's own password
// and token, and the system user, are unaffected.
TEST_F(SystemUserHTTPTest, TakingOverAnAccountGrantsWhatItHolds) {
  // cash1 (VENDOR, level 60, group V1) holds config and bulkadj; vadm (the
  // group's administrator, level 65) and tokadm (sysadduser) lack bulkadj.
  testing::RunSQL(srv_->dbName(), "INSERT INTO userperms (portal, login, perm) VALUES ('demo', 'cash1', 'bulkadj')");
  // The same password request is sent three times: refused for vadm, accepted for mgr, and refused
  // for vadm again after the permission has been respelled.
  const Request password = Build(Op::Password, "demo", "cash1");
  struct Case {
    const char* what;
    std::string actor;
    Request req;
    int status;
    std::string missing;  // named in the refusal's log line; empty: served
  };
  // The missing names follow from the fixture: vadm holds config, so it lacks bulkadj alone, while
  // tokadm holds only sysadduser and lacks both. They are expected in alphabetical order with a
  // comma between them. The order of the cases matters too: cash1 reads its own token before the
  // system user replaces it, because As goes on sending the token from the fixture.
  const std::vector<Case> cases = {
      {"a vendor administrator resets the password", "vadm", password, 400, "bulkadj"},
      {"a token read with sysadduser", "tokadm", {"GET", "/systemuser/token/get?login=cash1", ""}, 400,
       "bulkadj, config"},
      {"a token replacement with sysadduser", "tokadm",
       {"GET", "/systemuser/token/generate?portal=demo&user=cash1", ""}, 400, "bulkadj, config"},
      {"a manager holding all of them reads the token", "mgr", {"GET", "/systemuser/token/get?login=cash1", ""}, 200,
       ""},
      {"its own token", "cash1", {"GET", "/systemuser/token/get?login=cash1", ""}, 200, ""},
      {"the system user replaces the token", "system",
       {"GET", "/systemuser/token/generate?portal=demo&user=cash1", ""}, 200, ""},
      {"a manager holding all of them resets the password", "mgr", password, 200, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The length of the log before the request marks where this case's lines begin. Without the
    // cut, a refusal logged by an earlier case would satisfy the searches below.
    const size_t mark = Log().size();
    auto before = Snapshot();
    auto res = As(c.actor, c.req.method, c.req.target, c.req.body);
    EXPECT_EQ(res.status, c.status) << res.body;
    if (c.status == 400) {
      // The caller gets the general refusal, for a token request as well, and does not learn what
      // is missing. The permission names appear in the log line only, which is why the log is
      // searched next.
      EXPECT_EQ(res.body, kNoProfile);
      EXPECT_EQ(Snapshot(), before);
      const std::string log = Log().substr(mark);
      EXPECT_NE(log.find("privilege escalation refused"), std::string::npos) << log;
      EXPECT_NE(log.find("the account holds permissions the acting user does not hold: " + c.missing),
                std::string::npos)
          << log;
    }
  }
  EXPECT_EQ(srv_->DoBasic("cash1", "Changed-1", "GET", "/auth-test").status, 200);
  // There is one note although two resets were tried, since the refused one of vadm left none.
  EXPECT_EQ(Notes("cash1", "passwd"), std::vector<std::string>{"mgr|passwd|User password updated"});

  // A grant spelled otherwise is the same permission to every check: the
  // manager's "bulkadj" covers the account's "BULKADJ".
  testing::RunSQL(srv_->dbName(), "UPDATE userperms SET perm = 'BULKADJ' WHERE login = 'cash1' AND perm = 'bulkadj'");
  EXPECT_EQ(As("mgr", "GET", "/systemuser/token/get?login=cash1").status, 200);
  // The respelled permission must still count as missing for vadm. If a spelling that matches no
  // known name were passed over, this reset would go through.
  EXPECT_EQ(As("vadm", password.method, password.target, password.body).body, kNoProfile);
}

// A login is one account in every portal: authentication finds it by the
// login alone, in any letter case and with trailing spaces. So is the
// built-in "system".
TEST_F(SystemUserHTTPTest, CreationRefusesTakenAndInvalidLogins) {
  // The role is CSR in every request, so the cases differ only in who asks, where, and for which
  // login.
  auto create = [](const std::string& actor, const std::string& portal, const std::string& login) {
    nlohmann::json b = {{"portal", portal}, {"login", login}, {"system_role", "CSR"}};
    return As(actor, "POST", "/systemuser/create", b.dump());
  };
  const std::string failedBody = R"(,"data":{"portal":"","login":""}})";
  const std::string exists =
      R"({"error":300,"error_message":"failed to create user: a system user with that login already exists")" +
      failedBody;
  // Builds the full body around a reason: "it holds a colon" gives the message "failed to create
  // user: invalid login: it holds a colon". The added quote character closes the message before
  // the common end follows.
  auto invalid = [&](const std::string& why) {
    return R"({"error":300,"error_message":"failed to create user: invalid login: )" + why + '"' + failedBody;
  };
  struct Case {
    const char* what;
    std::string actor, portal, login;
    std::string want;
  };
  // "system " would also match a taken login, yet it is reported as invalid, so the form of a
  // login is checked before the search for an existing one. The bytes C5 BF are the long s in
  // UTF-8; the escape ends there because y is not a hexadecimal digit. omgr holds none of the
  // permissions the CSR template grants and is still told that the login exists, so that check
  // comes before the one on the template.
  const std::vector<Case> cases = {
      {"System", "mgr", "demo", "System", exists},
      {"SYSTEM", "mgr", "demo", "SYSTEM", exists},
      {"the long s reads as s", "mgr", "demo", "\xC5\xBFystem", exists},
      {"system with a trailing space", "mgr", "demo", "system ", invalid("it begins or ends with white space")},
      {"a login of another portal", "mgr", "demo", "ouser", exists},
      {"a login of another portal in capitals", "mgr", "demo", "OUser", exists},
      {"a login of portal *", "omgr", "other", "star", exists},
      {"an inactive login of another portal", "omgr", "other", "sleepy", exists},
      {"a template's login", "mgr", "demo", "template_csr", exists},
      {"the acting manager's own login in another portal", "omgr", "other", "mgr", exists},
      {"a leading space", "mgr", "demo", " sam", invalid("it begins or ends with white space")},
      {"a tab", "mgr", "demo", "sa\tm", invalid("it holds a control character")},
      {"a line break", "mgr", "demo", "sam\nx", invalid("it holds a control character")},
      {"a colon", "mgr", "demo", "sam:x", invalid("it holds a colon")},
      {"too long", "mgr", "demo", std::string(65, 's'), invalid("it is longer than 64 characters")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto before = Snapshot();
    auto res = create(c.actor, c.portal, c.login);
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.body, c.want);
    EXPECT_EQ(Snapshot(), before);
  }

  // "sam" in one portal: the other tenant cannot make its own "sam" (which
  // would log in with the shared initial password as either).
  EXPECT_EQ(create("mgr", "demo", "sam").status, 200);
  // The second spelling shows that a change of case does not make the login a new one.
  for (const char* login : {"sam", "Sam"}) {
    SCOPED_TRACE(login);
    EXPECT_EQ(create("omgr", "other", login).body, exists);
  }
  // The query names no portal, so a second account made in the portal other would appear as
  // another row.
  EXPECT_EQ(Strings("SELECT portal, login FROM systemusers WHERE login = 'sam'"), std::vector<std::string>{"demo|sam"});
  // This is the longest login allowed. The table above refuses the same text with one character
  // more.
  EXPECT_EQ(create("mgr", "demo", std::string(64, 's')).status, 200);
}

// Rows whose login reads "system" (made by other programs or before logins
// were checked) authenticate as themselves: an ordinary user of their portal,
// never the built-in user of every portal.
TEST_F(SystemUserHTTPTest, ARowNamedSystemNeverActsAsSystem) {
  // Three stored spellings are each tried with three typed ones, nine sign-ins in all. What counts
  // is that the row found in the table decides who is acting, however the name is written on
  // either side.
  for (const std::string stored : {"System", "system", "SYSTEM "}) {
    SCOPED_TRACE("stored login \"" + stored + "\"");
    // The row goes in by SQL because the service refuses to create such a login. The delete before
    // it clears the row of the previous round, so one account of that name exists at a time. The
    // account gets no permissions.
    testing::RunSQL(srv_->dbName(), "DELETE FROM systemusers WHERE login = 'system';"
                                    "INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, "
                                    "seclevel, active) VALUES ('demo', '" + stored + "', '" +
                                        systemusers::EncryptPass("sys-pw") + "', 'tok-sys', 'Impostor', 'CSR', 60, 1)");
    for (const std::string typed : {"system", "System", "system "}) {
      SCOPED_TRACE("typed \"" + typed + "\"");
      auto as = [&](const std::string& target) { return srv_->DoBasic(typed, "sys-pw", "GET", target); };
      // The refusals below say something only about a user who got in. A failed sign-in therefore
      // ends the test here.
      ASSERT_EQ(as("/auth-test").status, 200);
      auto before = Snapshot();
      // The built-in user acts in every portal and holds every permission.
      EXPECT_EQ(as("/systemuser/token/generate?portal=other&user=ouser").body, kBadPortal);
      EXPECT_EQ(as("/systemuser/get?portal=other&user=ouser").body, kBadPortal);
      // nora is in the same portal, so the portal check passes and the refusal now comes from the
      // missing permission. The built-in user would have succeeded at this request, as it does
      // elsewhere in these tests.
      EXPECT_EQ(as("/systemuser/token/generate?portal=demo&user=nora").body,
                R"({"error":201,"error_message":"insufficient perms to change user API token"})");
      EXPECT_EQ(As("nora", "GET", "/systemuser/get?portal=demo&user=nora").status, 200);
      EXPECT_EQ(Snapshot(), before);
    }
    // The token form with the typed login "system" is the system token's
    // alone.
    EXPECT_EQ(srv_->DoToken("system", "tok-sys", "GET", "/auth-test").status, 401);
    EXPECT_EQ(srv_->DoToken("System", "tok-sys", "GET", "/auth-test").status, 200);
  }
}

TEST_F(SystemUserHTTPTest, CreationRefusedWithoutInitialPassword) {
  // The test calls CreateUser directly, because the setting has to be empty for this one call
  // while the server keeps its own. The configuration is copied, and the context holds just a
  // pointer to the copy, so cfg has to live until the call has returned.
  config::Config cfg = srv_->env().cfg;
  cfg.NewUserPasswd.clear();
  Context ctx = srv_->ctx();
  ctx.cfg = &cfg;
  // The acting user is loaded from the table with its permissions. mgr could create this CSR
  // account under the normal setting, which leaves the missing initial password as the reason for
  // the refusal.
  auto mgr = database::GetSystemUser(ctx, srv_->db(), "demo", "mgr");
  ASSERT_TRUE(mgr) << mgr.error().msg;
  ctx.user = std::make_shared<const systemusers::SystemUser>(*mgr);
  systemusers::UserInfo view;
  view.Portal = "demo";
  view.Login = "nopass";
  view.SystemRole = "CSR";
  auto before = Snapshot();
  auto created = systemusers::CreateUser(ctx, srv_->db(), view);
  // The message is read only once the call is known to have failed, so a creation that succeeds
  // ends the test here.
  ASSERT_FALSE(created);
  EXPECT_EQ(created.error().msg, "no initial password is set for new users (setting NewUserPasswd)");
  EXPECT_EQ(Snapshot(), before);
}

TEST_F(SystemUserHTTPTest, PermissionListAndUpdateInOneTransaction) {
  // The reply describes each permission by its full catalogue entry, so the expected texts hold
  // complete entries. A new wording in the catalogue has to be followed here.
  const std::string config =
      R"({"category":"System users","sub_category":"Profile","name":"config","description":"Update own profile",)"
      R"("long_description":"Update one's own profile and permissions"})";
  const std::string passwd =
      R"({"category":"System users","sub_category":"Profile","name":"passwd","description":"Change own password",)"
      R"("long_description":"Change one's own password"})";
  const std::string alice = R"({"error":0,"data":{"role":"CSR","perms":[)" + config + "," + passwd + "]}}";
  // Any user lists the permissions of any active user of its own portal.
  EXPECT_EQ(As("nora", "GET", "/systemuser/perms/get?login=alice").body, alice);
  EXPECT_EQ(As("nora", "GET", "/systemuser/get-perms?login=alice").body, alice);
  // A user without permissions gets null for the list and not an empty array, which a client
  // reading the reply has to expect.
  EXPECT_EQ(As("alice", "GET", "/systemuser/perms/get?login=nora").body,
            R"({"error":0,"data":{"role":"CSR","perms":null}})");
  // sleepy has a row in the same portal but is inactive, and is answered as if the login were
  // unknown.
  EXPECT_EQ(As("alice", "GET", "/systemuser/perms/get?login=sleepy").body, kBadUser);

  // Every update is sent by mgr for cash1. The vendor number V9 belongs to no group of the
  // fixture, and the updates go through all the same, which shows that the field has no say here.
  auto update = [](nlohmann::json perms) {
    nlohmann::json b = {{"portal", "demo"}, {"login", "cash1"}, {"vendor_number", "V9"}, {"perms", perms}};
    return As("mgr", "POST", "/systemuser/perms/update", b.dump());
  };
  const std::string viewunit =
      R"({"category":"Customers","sub_category":"Wallets","name":"viewunit","description":"View unit wallets",)"
      R"("long_description":"Read a customer's unit-wallet details"})";
  // Changes in list order; a grant held already adds no row, revoking one not
  // held is no error, another action changes nothing.
  auto res = update({{{"name", "viewunit"}, {"action", "add"}},
                     {{"name", "viewunit"}, {"action", "add"}},
                     {{"name", "passwd"}, {"action", "remove"}},
                     {{"name", "passwd"}, {"action", "grant"}},
                     {{"name", "config"}, {"action", "remove"}}});
  // Traced from the fixture, where cash1 holds config: viewunit is added, the second add changes
  // nothing, passwd is not held and so cannot be removed, "grant" is no known action, and config
  // is removed. What is left is viewunit alone. The reply lists what the account holds after the
  // update, not the changes.
  EXPECT_EQ(res.body, R"({"error":0,"data":{"role":"VENDOR","perms":[)" + viewunit + "]}}");
  EXPECT_EQ(Perms("demo", "cash1"), std::vector<std::string>{"viewunit"});
  EXPECT_EQ(update(nlohmann::json::array()).body, R"({"error":0,"data":{"role":"VENDOR","perms":[)" + viewunit + "]}}");
  // The empty update wrote a note as well. Each note lists the permissions held afterwards, which
  // is why the two are the same.
  EXPECT_EQ(Notes("cash1", "permchange"),
            (std::vector<std::string>{"mgr|permchange|viewunit", "mgr|permchange|viewunit"}));

  // A change that fails part-way leaves the earlier ones undone too.
  testing::RunSQL(srv_->dbName(), R"SQL(
    CREATE TRIGGER userperms_forced_failure BEFORE INSERT ON userperms FOR EACH ROW
      SET NEW.perm = IF(NEW.perm = 'bulkadj', NULL, NEW.perm);
  )SQL");
  auto before = Snapshot();
  // mgr holds all three permissions, so the request passes the check on rights and fails in the
  // database. Removing viewunit and adding passwd come first in the list; the trigger then turns
  // bulkadj into NULL. The snapshot must show viewunit still there and no passwd.
  res = update({{{"name", "viewunit"}, {"action", "remove"}},
                {{"name", "passwd"}, {"action", "add"}},
                {{"name", "bulkadj"}, {"action", "add"}}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed updating list of permissions for user"})");
  EXPECT_EQ(Snapshot(), before);
  EXPECT_EQ(Perms("demo", "cash1"), std::vector<std::string>{"viewunit"});

  // The bodies are unreadable in different ways: empty, cut short, an object where the list
  // belongs, and a number in place of a name or a portal. A wrong type is answered like broken
  // JSON, so no half-read request goes further.
  for (const char* bad : {"", "{", R"({"portal":"demo","login":"cash1","perms":{}})",
                          R"({"portal":"demo","login":"cash1","perms":[{"name":7,"action":"add"}]})",
                          R"({"portal":5})"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(As("mgr", "POST", "/systemuser/perms/update", bad).body,
              R"({"error":201,"error_message":"failed to read JSON from request, possibly invalid JSON"})");
  }
}

TEST_F(SystemUserHTTPTest, AccountReadAndProfileUpdate) {
  // nora holds no permissions and still reads another account of its portal. The reply fills in
  // the vendor's name from the group V1 and gives zero limits in JMD, the currency of the portal
  // demo. The key prepaid_vendor is absent here, and the next check finds it for the PrePaid group
  // of cash2.
  EXPECT_EQ(As("nora", "GET", "/systemuser/get?portal=demo&user=cash1").body,
            R"({"error":0,"data":{"portal":"demo","login":"cash1","name":"Cash One","system_role":"VENDOR",)"
            R"("sec_level":60,"active":true,"external_vendor":true,"vendor_number":"V1","vendor_name":"Acme",)"
            R"("vending_limit":{"amount":0,"currency":"JMD"},"special_limit":{"amount":0,"currency":"JMD"}}})");
  EXPECT_NE(As("nora", "GET", "/systemuser/get?portal=demo&user=cash2").body.find(R"("prepaid_vendor":true)"),
            std::string::npos);
  // vadm0 carries the vendor flag but no vendor number. The read then fails as a whole and does
  // not return the account with the vendor left out.
  EXPECT_EQ(As("nora", "GET", "/systemuser/get?portal=demo&user=vadm0").body,
            R"({"error":300,"error_message":"failed fetching user information"})");
  EXPECT_EQ(As("nora", "GET", "/systemuser/get?portal=demo").body,
            R"({"error":201,"error_message":"user param cannot be blank"})");
  EXPECT_EQ(As("nora", "GET", "/systemuser/get?portal=nowhere&user=cash1").body, kBadPortal);

  // The notes show amounts as Display writes them, so the expected texts use the same method and
  // do not fix its format here. The amount 50000 is in minor units and is stored as 500.00.
  const std::string zero = currency::Money(0, "JMD").Display();
  const std::string five = currency::Money(50000, "JMD").Display();
  struct Case {
    const char* what;
    nlohmann::json body;
    std::string want;      // reply body
    std::string wantNote;  // description of the newest "update" note
    std::string wantRow;   // name|active|vendorlimit|systemrole|seclevel|email
  };
  // Each case starts from the state the one before it left, so they cannot be reordered. The first
  // leaves the account inactive with a limit of 500.00, and the third turns it on again. Its
  // 50000.9 is cut to 50000, so the limit is unchanged and missing from the note, where rounding
  // up would have stored 500.01. A case that fails expects the note and row of the case before it.
  // The level stays 60 throughout, even with the role SysAdmin.
  const std::vector<Case> cases = {
      {"the view is the whole new state: no active key deactivates",
       {{"name", "Cash 1"}, {"system_role", "VENDOR"}, {"vending_limit", {{"amount", 50000}, {"currency", "JMD"}}}},
       kOK, "Updated user: Name: Cash One -> Cash 1, Active: true -> false, Vendor Limit: " + zero + " -> " + five,
       "Cash 1|0|500.00|VENDOR|60|"},
      {"nothing changed: the row and a note are still written",
       {{"name", "Cash 1"}, {"system_role", "VENDOR"}, {"vending_limit", {{"amount", 50000}}}}, kOK,
       "Updated user: ", "Cash 1|0|500.00|VENDOR|60|"},
      {"role changes without the level; fractions of minor units cut",
       {{"name", "Cash 1"}, {"active", true}, {"system_role", "CSR2"}, {"vending_limit", {{"amount", 50000.9}}}},
       kOK, "Updated user: Active: false -> true, Role: VENDOR -> CSR2", "Cash 1|1|500.00|CSR2|60|"},
      {"limits left out set zero; an empty limit object is absent",
       {{"name", "Cash 1"}, {"active", true}, {"system_role", "CSR2"}, {"vending_limit", nlohmann::json::object()}},
       kOK, "Updated user: Vendor Limit: " + five + " -> " + zero, "Cash 1|1|0.00|CSR2|60|"},
      {"an invalid address stores nothing",
       {{"name", "Cash 1"}, {"active", true}, {"system_role", "CSR2"}, {"email", "bad"}},
       R"({"error":300,"error_message":"failed to update user information: failed to validate email address: )"
       R"(\"bad\" is not a valid email address"})",
       "Updated user: Vendor Limit: " + five + " -> " + zero, "Cash 1|1|0.00|CSR2|60|"},
      {"a limit of the wrong shape is unreadable",
       {{"name", "x"}, {"vending_limit", "lots"}},
       R"({"error":201,"error_message":"failed to read JSON from request, possibly invalid JSON"})",
       "Updated user: Vendor Limit: " + five + " -> " + zero, "Cash 1|1|0.00|CSR2|60|"},
      {"a role word in any case is stored in the role's spelling",
       {{"name", "Cash 1"}, {"active", true}, {"system_role", "sysadmin"}}, kOK, "Updated user: Role: CSR2 -> SysAdmin",
       "Cash 1|1|0.00|SysAdmin|60|"},
      {"the same role in another case changes nothing",
       {{"name", "Cash 1"}, {"active", true}, {"system_role", "SYSADMIN"}}, kOK, "Updated user: ",
       "Cash 1|1|0.00|SysAdmin|60|"},
      {"a word that names no role is stored as typed",
       {{"name", "Cash 1"}, {"active", true}, {"system_role", "Night-Shift"}}, kOK,
       "Updated user: Role: SysAdmin -> Night-Shift", "Cash 1|1|0.00|Night-Shift|60|"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The table is constant, so the body is copied before the two keys common to all cases are
    // added.
    nlohmann::json body = c.body;
    body["portal"] = "demo";
    body["login"] = "cash1";
    EXPECT_EQ(As("mgr", "POST", "/systemuser/update", body.dump()).body, c.want);
    auto notes = Notes("cash1", "update");
    // back() needs at least one note, so an empty list ends the test here.
    ASSERT_FALSE(notes.empty());
    EXPECT_EQ(notes.back(), "mgr|update|" + c.wantNote);
    // The email column comes last and is empty in every case, so each expected row ends with a
    // bar. In the case with the bad address this shows that it was not stored.
    EXPECT_EQ(Strings("SELECT name, active, vendorlimit, systemrole, seclevel, email FROM systemusers "
                      "WHERE portal = 'demo' AND login = 'cash1'"),
              std::vector<std::string>{c.wantRow});
  }
}

TEST_F(SystemUserHTTPTest, Router) {
  struct Case {
    std::string method, target;
    int wantStatus;
    std::string wantBody;
  };
  // A path must match exactly: with a slash at its end, a known endpoint becomes an unknown one.
  // The reply repeats the target as it was sent, query included. A known path with the wrong
  // method gives 405 instead of 404, on the older path too. These replies are plain text with a
  // line break at the end, unlike the JSON of the endpoints themselves.
  const std::vector<Case> cases = {
      {"GET", "/systemuser/perms/get/", 404, "unknown endpoint: /systemuser/perms/get/\n"},
      {"GET", "/systemuser/nothing?x=1", 404, "unknown endpoint: /systemuser/nothing?x=1\n"},
      {"POST", "/systemuser/get", 405, "Method POST is not allowed for this endpoint\n"},
      {"GET", "/systemuser/create", 405, "Method GET is not allowed for this endpoint\n"},
      {"POST", "/systemuser/get-perms", 405, "Method POST is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    auto res = As("alice", c.method, c.target);
    EXPECT_EQ(res.status, c.wantStatus);
    EXPECT_EQ(res.body, c.wantBody);
  }
  // Do adds no credentials of its own, so this request is anonymous. The endpoint exists and the
  // parameters are valid, which leaves the missing sign-in as the reason for the 401.
  EXPECT_EQ(srv_->Do("GET", "/systemuser/get?portal=demo&user=alice").status, 401);
  const std::string log = Log();
  EXPECT_NE(log.find("depricated URL called for getUserPermsList"), std::string::npos);
  EXPECT_NE(log.find("unknown endpoint called /systemuser/perms/get/"), std::string::npos);
}

}  // namespace
}  // namespace vorla
