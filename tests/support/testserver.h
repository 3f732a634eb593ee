// An in-process service for HTTP tests: a fresh test database, the product's
// route table on a real server bound to 127.0.0.1 on an ephemeral port.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/workers.h"
#include "database/database.h"
#include "env/env.h"
#include "http/mux.h"
#include "http/server.h"
#include "support/httpclient.h"

namespace vorla::testing {

class TestServer {
 public:
  // Registers routes beside the product's (test-only endpoints).
  using ExtraRoutes = std::function<void(http::ServeMux&, const Env&)>;

  // Creates the database `dbName` from the schema (plus extra SQL files,
  // relative to the source tree), lets `configure` adjust the configuration,
  // registers the routes and starts serving. The configuration's "master"
  // database entry points at the test database; SystemUserToken is
  // kSystemToken unless `configure` changes it. Throws std::runtime_error
  // when the pool or the listener cannot be set up.
  explicit TestServer(const std::string& dbName, std::function<void(config::Config&)> configure = {},
                      const std::vector<std::string>& extraSql = {}, ExtraRoutes extraRoutes = {});
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const;
  Env& env() { return env_; }
  database::Pool& db() { return *env_.db; }
  const std::string& dbName() const { return dbName_; }
  Context ctx() const { return env_.BgContext(); }
  // Background workers a test starts itself; stopped before the server.
  app::Workers& workers() { return workers_; }

  // Sends one request on a fresh connection.
  HttpResponse Do(const std::string& method, const std::string& target, const std::string& body = "",
                  const HttpHeaders& headers = {});
  // The same as the built-in system user ("token system:<kSystemToken>").
  HttpResponse DoAsSystem(const std::string& method, const std::string& target, const std::string& body = "");
  // The same with Basic credentials.
  HttpResponse DoBasic(const std::string& login, const std::string& password, const std::string& method,
                       const std::string& target, const std::string& body = "");
  // The same with a user's API token ("token <login>:<token>").
  HttpResponse DoToken(const std::string& login, const std::string& token, const std::string& method,
                       const std::string& target, const std::string& body = "");

  // AddDemoTenants inserts the portals "demo" (JMD) and "other" (USD), the
  // demo operator alice (CSR, password "alice-pw") and root of portal "*"
  // (SysAdmin, password "root-pw").
  void AddDemoTenants();
  // DoAs sends as "system" (the system token), "alice" or "root" (Basic, the
  // demo tenants' passwords), or, for any other name, without credentials.
  HttpResponse DoAs(const std::string& who, const std::string& method, const std::string& target,
                    const std::string& body = "");

  static constexpr const char* kSystemToken = "test-system-token";

 private:
  std::string dbName_;
  Env env_;
  http::ServeMux mux_;
  std::unique_ptr<http::Server> srv_;
  std::thread serveThread_;
  app::Workers workers_;
};

// Standard Base64 with padding (for Basic credentials).
std::string Base64(const std::string& s);

}  // namespace vorla::testing
