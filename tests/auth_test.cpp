// Authentication over HTTP against a real MariaDB: Basic credentials (digest
// and legacy plain-text rows), the token form, the built-in system token,
// malformed headers, state between requests, and that no secret is logged.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "airbrake/airbrake.h"
#include "clog/clog.h"
#include "database/systemusers.h"
#include "handlers/handlers.h"
#include "http/envelope.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "systemusers/password.h"
#include "systemusers/systemuser.h"

namespace vorla {
namespace {

using testing::Base64;
using testing::HttpHeaders;
using testing::HttpResponse;
using testing::TestServer;

constexpr const char* kUnauthorized = R"({"error":100,"error_message":"Invalid credentials"})";
constexpr const char* kAuthTestOK = R"({"error":0,"data":{"status":"OK"}})";

// Every secret the fixture holds: none may show in a log line (registered
// with the log check of every test).
const std::vector<std::string>& Secrets() {
  static const std::vector<std::string> s = {
      "alice-pw", "bob-plain", "carol-pw", "root-pw", "upper-pw", "tok-alice-0001", "tok-carol",
      "tok-erin", "tok-upper", "fr:ank-pw", "test-system-token", systemusers::EncryptPass("alice-pw"),
      Base64("alice:alice-pw"), Base64("bob:bob-plain"), "new-alice-pw", "tok-alice-0002", "dave-pw",
  };
  return s;
}

// A test-only route that shows the user the handler was given.
void whoami(const Env& env, http::ResponseWriter& w, http::Request& r) {
  (void)env;
  const auto& u = systemusers::Get(r.ctx);
  http::Json data = {{"portal", u.Portal},     {"login", u.Login},
                     {"name", u.Name},         {"sec_level", u.SecLevel},
                     {"is_system", u.IsSystem}, {"has_config", r.ctx.cfg != nullptr}};
  http::writeResponse(r.ctx, w, r, 200, 0, "", std::move(data));
}

TestServer::ExtraRoutes WithWhoami() {
  return [](http::ServeMux& mux, const Env& env) {
    mux.Handle("/whoami", airbrake::Performance(handlers::authCheck(
                              env, [&env](http::ResponseWriter& w, http::Request& r) { whoami(env, w, r); })));
  };
}

void LoadUsers(const std::string& dbName) {
  testing::RunSQL(dbName, R"SQL(
    INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD');
    INSERT INTO systemusers (portal, login, passwd, token, name, systemrole, seclevel, active) VALUES
      ('demo', 'alice', ')SQL" + systemusers::EncryptPass("alice-pw") + R"SQL(', 'tok-alice-0001', 'Alice', 'CSR', 2, 1),
      ('demo', 'bob', 'bob-plain', '', 'Bob', 'CSR', 2, 1),
      ('demo', 'carol', ')SQL" + systemusers::EncryptPass("carol-pw") + R"SQL(', 'tok-carol', 'Carol', 'CSR', 2, 0),
      ('demo', 'dave', ')SQL" + systemusers::EncryptPass("dave-pw") + R"SQL(', '', 'Dave', 'CSR', 2, 1),
      ('demo', 'erin', '', 'tok-erin', 'Erin', 'CSR', 2, 1),
      ('demo', 'frank', ')SQL" + systemusers::EncryptPass("fr:ank-pw") + R"SQL(', '', 'Frank', 'CSR', 2, 1),
      ('*', 'root', ')SQL" + systemusers::EncryptPass("root-pw") + R"SQL(', '', 'Root', 'SysAdmin', 9, 1),
      ('demo', 'SYSTEM', ')SQL" + systemusers::EncryptPass("upper-pw") + R"SQL(', 'tok-upper', 'Upper', 'CSR', 2, 1);
  )SQL");
}

class AuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Many wrong passwords go to one login here: guessing is throttled in a
    // test of its own.
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("auth"),
                                        [](config::Config& c) { c.Svc.LoginFailLimit = 0; },
                                        std::vector<std::string>{}, WithWhoami());
    LoadUsers(srv_->dbName());
    for (const auto& secret : Secrets()) testing::AddSecret(secret);
  }
  static void TearDownTestSuite() {
    srv_.reset();
  }
  static HttpResponse Get(const std::string& target, const std::string& authorization) {
    HttpHeaders h;
    if (!authorization.empty()) h.push_back({"Authorization", authorization});
    return srv_->Do("GET", target, "", h);
  }
  static inline std::unique_ptr<TestServer> srv_;
};

// Status and acting user seen by a handler for one Authorization header.
struct Case {
  const char* what;
  std::string authorization;
  std::string wantLogin;   // empty: refused with 401, code 100
  std::string wantPortal;
  bool wantSystem = false;  // the built-in user of every portal
};

void RunCases(const std::vector<Case>& cases, const std::function<HttpResponse(const std::string&, const std::string&)>& get) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto test = get("/auth-test", c.authorization);
    auto who = get("/whoami", c.authorization);
    ASSERT_EQ(test.error, "");
    ASSERT_EQ(who.error, "");
    if (c.wantLogin.empty()) {
      EXPECT_EQ(test.status, 401);
      EXPECT_EQ(test.body, kUnauthorized);
      EXPECT_EQ(who.status, 401);
      EXPECT_EQ(who.body, kUnauthorized);
      continue;
    }
    EXPECT_EQ(test.status, 200);
    EXPECT_EQ(test.body, kAuthTestOK);
    ASSERT_EQ(who.status, 200) << who.body;
    auto data = nlohmann::json::parse(who.body)["data"];
    EXPECT_EQ(data["login"], c.wantLogin);
    EXPECT_EQ(data["portal"], c.wantPortal);
    EXPECT_EQ(data["is_system"], c.wantSystem);
    EXPECT_EQ(data["has_config"], true);
  }
}

TEST_F(AuthTest, CredentialForms) {
  const std::string alice = Base64("alice:alice-pw");
  const std::vector<Case> cases = {
      // Basic credentials.
      {"basic, digest row", "Basic " + alice, "alice", "demo"},
      {"basic, legacy plain-text row", "Basic " + Base64("bob:bob-plain"), "bob", "demo"},
      {"basic, scheme in lower case", "basic " + alice, "alice", "demo"},
      {"basic, scheme in capitals", "BASIC " + alice, "alice", "demo"},
      {"basic, user of every portal", "Basic " + Base64("root:root-pw"), "root", "*"},
      {"basic, split at the first colon", "Basic " + Base64("frank:fr:ank-pw"), "frank", "demo"},
      {"basic, wrong password", "Basic " + Base64("alice:alice-pw2"), "", ""},
      {"basic, stored digest sent as the password",
       "Basic " + Base64("alice:" + systemusers::EncryptPass("alice-pw")), "", ""},
      {"basic, legacy row wants the exact password", "Basic " + Base64("bob:BOB-PLAIN"), "", ""},
      {"basic, inactive user", "Basic " + Base64("carol:carol-pw"), "", ""},
      {"basic, empty password on a row with an empty passwd", "Basic " + Base64("erin:"), "", ""},
      {"basic, unknown login", "Basic " + Base64("nobody:alice-pw"), "", ""},
      {"basic, no colon", "Basic " + Base64("alicealice-pw"), "", ""},
      {"basic, bad base64", "Basic !!!!" + alice, "", ""},
      {"basic, padding left out", "Basic " + alice.substr(0, alice.find('=')), "", ""},
      {"basic, two spaces", "Basic  " + alice, "", ""},
      {"basic, the API token as the password", "Basic " + Base64("alice:tok-alice-0001"), "", ""},
      {"basic, login system is a table search", "Basic " + Base64("system:test-system-token"), "", ""},
      {"basic, login in another case: the row as stored", "Basic " + Base64("ALICE:alice-pw"), "alice", "demo"},
      {"basic, login not UTF-8", "Basic " + Base64("al\xFFice:alice-pw"), "", ""},
      {"token, login not UTF-8", "token al\xC3ice:tok-alice-0001", "", ""},
      {"basic, \"system\" typed for the row SYSTEM: that row", "Basic " + Base64("system:upper-pw"), "SYSTEM",
       "demo"},
      {"basic, \"system \" typed for the row SYSTEM: that row", "Basic " + Base64("system :upper-pw"), "SYSTEM",
       "demo"},
      // The token form.
      {"token", "token alice:tok-alice-0001", "alice", "demo"},
      {"token, further parts and fields ignored", "token alice:tok-alice-0001:more other-field", "alice", "demo"},
      {"token, runs of white space", "token \t  alice:tok-alice-0001", "alice", "demo"},
      {"token, the password as the token", "token alice:alice-pw", "", ""},
      {"token, wrong token", "token alice:tok-alice-0002", "", ""},
      {"token, another user's token", "token alice:tok-erin", "", ""},
      {"token, token in another case", "token alice:TOK-ALICE-0001", "", ""},
      {"token, empty token on a row without one", "token dave:", "", ""},
      {"token, inactive user", "token carol:tok-carol", "", ""},
      {"token, scheme word capitalised", "Token alice:tok-alice-0001", "", ""},
      {"token word alone", "token", "", ""},
      {"token and login without colon", "token alice", "", ""},
      {"token, login and token split by a space", "token alice tok-alice-0001", "", ""},
      {"another scheme", "Bearer tok-alice-0001", "", ""},
      {"no header", "", "", ""},
      // The built-in system user.
      {"system token", "token system:test-system-token", "system", "", true},
      {"system, wrong token", "token system:test-system-token2", "", ""},
      {"system, the SYSTEM row's token", "token system:tok-upper", "", ""},
      {"system, token prefix", "token system:test-system", "", ""},
      {"system, empty token", "token system:", "", ""},
      {"SYSTEM in capitals with the system token", "token SYSTEM:test-system-token", "", ""},
      {"SYSTEM in capitals is an ordinary user", "token SYSTEM:tok-upper", "SYSTEM", "demo"},
      {"System typed for the row SYSTEM: that row", "token System:tok-upper", "SYSTEM", "demo"},
  };
  RunCases(cases, Get);

  // The system user of the token form.
  auto who = Get("/whoami", "token system:test-system-token");
  ASSERT_EQ(who.status, 200);
  auto data = nlohmann::json::parse(who.body)["data"];
  EXPECT_EQ(data["name"], "Vorla System User");
  EXPECT_EQ(data["sec_level"], 0);
}

TEST_F(AuthTest, EveryRequestReadsTheTableAfresh) {
  // A refused system token leaves nothing behind for the next request.
  EXPECT_EQ(Get("/auth-test", "token system:wrong").status, 401);
  EXPECT_EQ(Get("/auth-test", "token system:test-system-token").status, 200);

  // A new password, a new token and deactivation take effect at once.
  const std::string oldBasic = "Basic " + Base64("alice:alice-pw");
  const std::string newBasic = "Basic " + Base64("alice:new-alice-pw");
  ASSERT_EQ(Get("/auth-test", oldBasic).status, 200);
  testing::RunSQL(srv_->dbName(), "UPDATE systemusers SET passwd = '" + systemusers::EncryptPass("new-alice-pw") +
                                      "', token = 'tok-alice-0002' WHERE login = 'alice'");
  EXPECT_EQ(Get("/auth-test", oldBasic).status, 401);
  EXPECT_EQ(Get("/auth-test", newBasic).status, 200);
  EXPECT_EQ(Get("/auth-test", "token alice:tok-alice-0001").status, 401);
  EXPECT_EQ(Get("/auth-test", "token alice:tok-alice-0002").status, 200);
  testing::RunSQL(srv_->dbName(), "UPDATE systemusers SET active = 0 WHERE login = 'alice'");
  EXPECT_EQ(Get("/auth-test", newBasic).status, 401);
  EXPECT_EQ(Get("/auth-test", "token alice:tok-alice-0002").status, 401);
  testing::RunSQL(srv_->dbName(), "UPDATE systemusers SET passwd = '" + systemusers::EncryptPass("alice-pw") +
                                      "', token = 'tok-alice-0001', active = 1 WHERE login = 'alice'");
}

TEST_F(AuthTest, OtherConfigurations) {
  // No system token configured: the system login authenticates nobody.
  {
    TestServer noToken(testing::UniqueDBName("auth_notoken"), [](config::Config& c) { c.SystemUserToken = ""; },
                       {}, WithWhoami());
    LoadUsers(noToken.dbName());
    RunCases({{"empty token", "token system:", "", ""},
              {"the usual token", "token system:test-system-token", "", ""},
              {"ordinary users still work", "token alice:tok-alice-0001", "alice", "demo"},
              {"nor does a row's login that reads system", "token SYSTEM:tok-upper", "SYSTEM", "demo"}},
             [&](const std::string& target, const std::string& authorization) {
               return noToken.Do("GET", target, "", {{"Authorization", authorization}});
             });
  }
  // The database unreachable: credentials that need the table cannot be
  // checked, which is a failure of the service (500), not wrong credentials;
  // the system token needs no query.
  {
    TestServer down(testing::UniqueDBName("auth_down"), [](config::Config& c) {
      c.Databases["master"].Name += "_missing";
    }, {}, WithWhoami());
    auto get = [&](const std::string& target, const std::string& authorization) {
      return down.Do("GET", target, "", {{"Authorization", authorization}});
    };
    for (const std::string& authorization :
         {"Basic " + Base64("alice:alice-pw"), "Basic " + Base64("alice:wrong"), std::string("token alice:tok-alice-0001")}) {
      SCOPED_TRACE(authorization);
      for (const char* target : {"/auth-test", "/whoami"}) {
        auto res = get(target, authorization);
        EXPECT_EQ(res.status, 500);
        EXPECT_EQ(res.body, R"({"error":300,"error_message":"failed to check credentials"})");
      }
    }
    RunCases({{"system token", "token system:test-system-token", "system", "", true},
              {"no credentials", "", "", ""},
              {"a malformed header", "Basic !!!!", "", ""}},
             get);
  }
}

// Password guessing through the real server: after the limit, the login is
// refused from this client whatever the password, in any spelling the table
// takes for it; other logins are not affected.
TEST_F(AuthTest, GuessingIsThrottled) {
  TestServer srv(testing::UniqueDBName("auth_throttle"), [](config::Config& c) {
    c.Svc.LoginFailLimit = 3;
    c.Svc.LoginLockoutMs = 10 * 60 * 1000;  // longer than the test
  }, {}, WithWhoami());
  LoadUsers(srv.dbName());
  auto basic = [&](const std::string& login, const std::string& password) {
    return srv.DoBasic(login, password, "GET", "/auth-test");
  };
  // Wrong passwords are counted whatever the login is typed like.
  for (const char* login : {"alice", "ALICE", "alice "}) {
    auto res = basic(login, "guess");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, kUnauthorized);
  }
  for (const char* login : {"alice", "Alice"}) {
    SCOPED_TRACE(login);
    auto res = basic(login, "alice-pw");
    EXPECT_EQ(res.status, 401);
    EXPECT_EQ(res.body, kUnauthorized);
  }
  // Another login from the same client, and alice's API token, still work.
  EXPECT_EQ(basic("bob", "bob-plain").status, 200);
  EXPECT_EQ(basic("root", "root-pw").status, 200);
  EXPECT_EQ(srv.DoToken("alice", "tok-alice-0001", "GET", "/auth-test").status, 200);

  // Below the limit, a success starts the count afresh.
  for (int round = 0; round < 3; ++round) {
    EXPECT_EQ(basic("dave", "guess").status, 401);
    EXPECT_EQ(basic("dave", "guess").status, 401);
    EXPECT_EQ(basic("dave", "dave-pw").status, 200);
  }
}

// The lines a test wrote to the log while fn ran, in lower case (whichever
// letter case the log format writes the level in).
std::string LoggedDuring(const std::function<void()>& fn) {
  const size_t from = testing::TestLogText().size();
  fn();
  std::string log = testing::TestLogText().substr(from);
  for (char& c : log) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return log;
}

// The first log line that holds text; "" when none does.
std::string LineWith(const std::string& log, const std::string& text) {
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);) {
    if (line.find(text) != std::string::npos) return line;
  }
  return "";
}

// Refusals and successes are logged (the secrets check sees those lines, see
// testing::CheckLogForSecrets): a wrong password or an unknown login is a
// warning of the request, a credential check that could not be made an error
// of the service, and a refused guess a warning.
TEST_F(AuthTest, RefusalsAreLoggedAtTheirLevels) {
  const std::string log = LoggedDuring([] {
    EXPECT_EQ(Get("/auth-test", "Basic " + Base64("alice:alice-pw")).status, 200);
    EXPECT_EQ(Get("/auth-test", "Basic " + Base64("alice:alice-pw2")).status, 401);
    EXPECT_EQ(Get("/auth-test", "Basic " + Base64("nobody:alice-pw")).status, 401);
    EXPECT_EQ(Get("/auth-test", "token alice:tok-alice-0002").status, 401);
  });
  EXPECT_NE(LineWith(log, "authentication successful"), "") << log;
  EXPECT_NE(LineWith(log, "authentication failed"), "") << log;
  EXPECT_NE(LineWith(log, "search user failed"), "") << log;
  EXPECT_NE(LineWith(log, "auth check failed with error"), "") << log;

  const std::string throttled = LoggedDuring([] {
    TestServer srv(testing::UniqueDBName("auth_levels_throttle"), [](config::Config& c) {
      c.Svc.LoginFailLimit = 1;
      c.Svc.LoginLockoutMs = 10 * 60 * 1000;  // longer than the test
    });
    LoadUsers(srv.dbName());
    EXPECT_EQ(srv.DoBasic("dave", "guess-1", "GET", "/auth-test").status, 401);
    EXPECT_EQ(srv.DoBasic("dave", "dave-pw", "GET", "/auth-test").status, 401);
  });
  const std::string refused = LineWith(throttled, "too many failed logins, attempt refused");
  ASSERT_NE(refused, "") << throttled;
  EXPECT_NE(refused.find("warn"), std::string::npos) << refused;

  const std::string unchecked = LoggedDuring([] {
    TestServer down(testing::UniqueDBName("auth_levels_down"),
                    [](config::Config& c) { c.Databases["master"].Name += "_missing"; });
    EXPECT_EQ(down.DoBasic("alice", "alice-pw", "GET", "/auth-test").status, 500);
  });
  const std::string failed = LineWith(unchecked, "authentication failed: credentials could not be checked");
  ASSERT_NE(failed, "") << unchecked;
  EXPECT_NE(failed.find("error"), std::string::npos) << failed;
  EXPECT_EQ(failed.find("warn"), std::string::npos) << failed;
}

}  // namespace
}  // namespace vorla
