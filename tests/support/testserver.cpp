/*
 * Runs the service inside the test process and sends it requests. The constructor goes in a set
 * order, from log, database and configuration to pool, routes, listener and serving thread, so no
 * request arrives before its route exists. The request helpers all end in TestServer::Do, which
 * registers the credentials it finds in the headers for the log check. The destructor stops the
 * workers before the server and then joins the serving thread.
 */
#include "support/testserver.h"

#include <chrono>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <gtest/gtest.h>

#include "app/routes.h"
#include "clog/clog.h"
#include "database/systemusers.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/users.h"
#include "systemusers/password.h"

namespace vorla::testing {

std::string Base64(const std::string& s) {
  // The buffer gets its room first, and the resize then cuts it to the length encode reports. The
  // three bytes "a:b" give "YTpi".
  std::string out(boost::beast::detail::base64::encoded_size(s.size()), '\0');
  out.resize(boost::beast::detail::base64::encode(out.data(), s.data(), s.size()));
  return out;
}

void TestServer::AddDemoTenants() {
  for (const char* pw : {"alice-pw", "root-pw"}) {
    AddSecret(pw);
    AddSecret(systemusers::EncryptPass(pw));
  }
  RunSQL(dbName_, R"SQL(
    INSERT INTO portals (portal, portalname, mnytext) VALUES ('demo', 'Demo', 'JMD'), ('other', 'Other', 'USD');
  )SQL" + UsersSQL({{.login = "alice", .level = 2, .name = "Alice"},
                    {.portal = "*", .login = "root", .role = "SysAdmin", .level = 9, .name = "Root"}}));
}

HttpResponse TestServer::DoAs(const std::string& who, const std::string& method, const std::string& target,
                              const std::string& body) {
  if (who == "system") return DoAsSystem(method, target, body);
  if (who == "alice") return DoBasic("alice", "alice-pw", method, target, body);
  if (who == "root") return DoBasic("root", "root-pw", method, target, body);
  return Do(method, target, body);
}

TestServer::TestServer(const std::string& dbName, std::function<void(config::Config&)> configure,
                       const std::vector<std::string>& extraSql, ExtraRoutes extraRoutes)
    : dbName_(dbName) {
  // This comes before everything else because StartTestLog throws when another process logger was
  // built first.
  StartTestLog();
  auto entry = CreateTestDatabase(dbName, extraSql);
  env_.cfg.Environment = "local";
  env_.cfg.Port = "127.0.0.1:0";
  env_.cfg.SystemUserToken = kSystemToken;
  env_.cfg.NewUserPasswd = "test-initial-password";
  env_.cfg.Databases["master"] = entry;
  // The hook runs after the defaults, so it can override them, and before AddSecret and the pool,
  // so a changed token or database entry is the one registered and opened.
  if (configure) configure(env_.cfg);
  AddSecret(env_.cfg.SystemUserToken);
  AddSecret(env_.cfg.NewUserPasswd);
  auto pool = database::Pool::Open(env_.cfg.Databases["master"]);
  if (!pool) throw std::runtime_error("open test pool: " + pool.error().msg);
  env_.db = *pool;
  app::routes(mux_, env_);
  if (extraRoutes) extraRoutes(mux_, env_);
  http::ServerOptions so;
  so.address = env_.cfg.Port;
  so.ioThreads = 2;
  so.handlerThreads = 16;
  app::dispatch(so, mux_, env_.cfg.Svc);
  // As the service does: a reply the client did not take is logged.
  so.onWriteError = [](const http::Request& r, const std::string& err) {
    clog::Get(&r.ctx).Error("error writing response to client", {{"error", err}});
  };
  // The handler reaches mux_ through this, so the object has to outlive the serving thread; the
  // join in the destructor sees to that.
  srv_ = std::make_unique<http::Server>(so, [this](http::ResponseWriter& w, http::Request& r) {
    mux_.ServeHTTP(w, r);
  });
  // Listening happens here and not in the thread, so a failure is thrown to whoever builds the
  // server.
  if (auto st = srv_->Listen(); !st) throw std::runtime_error("listen: " + st.error().msg);
  serveThread_ = std::thread([this] { srv_->Serve(); });
}

TestServer::~TestServer() {
  workers_.StopAll();
  (void)srv_->Shutdown(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  if (serveThread_.joinable()) serveThread_.join();
  // The lines of the server's last moments, while a suite still runs to
  // take the failure.
  if (::testing::UnitTest::GetInstance()->current_test_suite() != nullptr) CheckLogForSecrets();
}

int TestServer::port() const { return srv_->Port(); }

HttpResponse TestServer::Do(const std::string& method, const std::string& target, const std::string& body,
                            const HttpHeaders& headers) {
  // For "token alice:tok-alice" both the full value and "alice:tok-alice" are registered, so a log
  // line that drops the scheme word is still found.
  for (const auto& [name, value] : headers) {
    if (!boost::iequals(name, "Authorization")) continue;
    AddSecret(value);
    // The credentials after the scheme word.
    if (auto sp = value.find(' '); sp != std::string::npos) AddSecret(value.substr(sp + 1));
  }
  return vorla::testing::Do(port(), method, target, body, headers);
}

HttpResponse TestServer::DoAsSystem(const std::string& method, const std::string& target, const std::string& body) {
  return DoToken("system", kSystemToken, method, target, body);
}

HttpResponse TestServer::DoBasic(const std::string& login, const std::string& password, const std::string& method,
                                 const std::string& target, const std::string& body) {
  // Do sees the password only inside its Base64 form, so the plain text has to be registered here.
  AddSecret(password);
  return Do(method, target, body, {{"Authorization", "Basic " + Base64(login + ":" + password)}});
}

HttpResponse TestServer::DoToken(const std::string& login, const std::string& token, const std::string& method,
                                 const std::string& target, const std::string& body) {
  AddSecret(token);
  return Do(method, target, body, {{"Authorization", "token " + login + ":" + token}});
}

}  // namespace vorla::testing
