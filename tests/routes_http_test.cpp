// The route table over HTTP: every line one request logs carries the one
// correlation ID drawn where the request entered (authentication, router,
// handler and envelope alike), and rows of the table answer as their columns
// say (open or authenticated, method refusal, unknown paths of a subtree).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using testing::TestServer;

const std::string& LogPath() { return testing::TestLogPath(); }

// The JSON lines the log file holds from byte offset `from` on.
std::vector<nlohmann::json> LinesFrom(std::streamoff from) {
  std::ifstream in(LogPath());
  in.seekg(from);
  std::vector<nlohmann::json> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty()) continue;
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

std::streamoff LogSize() {
  std::ifstream in(LogPath(), std::ios::ate);
  return in ? static_cast<std::streamoff>(in.tellg()) : 0;
}

class RoutesHttpTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    testing::StartTestLog(false);  // JSON lines at the service's usual level
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("routes_http"));
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() {
    srv_.reset();
  }
  static inline std::unique_ptr<TestServer> srv_;
};

// One request at a time: the lines written between sending it and its reply
// are its own (the reply is sent after the handler has returned).
TEST_F(RoutesHttpTest, EveryLineOfOneRequestCarriesOneCorrelationID) {
  struct Case {
    const char* name;
    const char* who;
    const char* method;
    const char* target;
    int status;
    size_t minLines;  // lines the request logs at least (authentication, router, handler, reply)
  };
  const Case cases[] = {
      {"authenticated meter lookup", "alice", "GET", "/meters/get-meter?portal=demo&serialnumber=NONE", 400, 4},
      {"wrong method after authentication", "alice", "POST", "/meters/get-meter", 405, 3},
      {"refused credentials", "nobody", "GET", "/meters/get-meter?portal=demo&serialnumber=NONE", 401, 1},
      {"open route", "nobody", "GET", "/meters/get-meters?portal=nosuch", 400, 3},
      {"unknown path of a subtree", "alice", "GET", "/customers/nothing", 404, 2},
      {"subtree with its command in the path", "alice", "POST", "/sts/changeti", 400, 3},
      {"the root", "nobody", "GET", "/nothing-here", 501, 1},
  };
  std::set<std::string> seen;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto from = LogSize();
    auto res = srv_->DoAs(c.who, c.method, c.target);
    EXPECT_EQ(res.status, c.status) << res.body;
    auto lines = LinesFrom(from);
    ASSERT_GE(lines.size(), c.minLines);
    const std::string id = lines.front().value("rqID", "");
    EXPECT_EQ(id.size(), 36u) << lines.front().dump();
    for (const auto& j : lines) EXPECT_EQ(j.value("rqID", ""), id) << j.dump();
    EXPECT_TRUE(seen.insert(id).second) << "each request draws its own ID";
  }
}

// What the columns of a row decide, one row of each kind.
TEST_F(RoutesHttpTest, RowsAnswerAsTheirColumnsSay) {
  struct Case {
    const char* who;
    const char* method;
    const char* target;
    int status;
    std::string body;  // exact; "*" any
  };
  const Case cases[] = {
      // Open exact rows below an authenticated subtree need no credentials.
      {"nobody", "GET", "/meters/com-types/get-supported", 200, "*"},
      {"nobody", "GET", "/meters/get-meter", 401, R"({"error":100,"error_message":"Invalid credentials"})"},
      // Below an open exact path, the authenticated subtree answers.
      {"nobody", "POST", "/meters/ami-control/callback/x", 401, "*"},
      // Method refusals: the usual text, and the short one of its router.
      {"alice", "POST", "/location/get-location", 405, "Method POST is not allowed for this endpoint\n"},
      {"alice", "POST", "/units/list", 405, "Method POST is not allowed\n"},
      {"alice", "GET", "/meters/ami-control/read", 405, "Method GET is not allowed\n"},
      {"alice", "GET", "/sts/changeti", 405, "Method GET is not allowed for this endpoint\n"},
      // Unknown paths of a subtree: each router's own answer.
      {"alice", "GET", "/meters/no-such-path", 200, ""},
      {"alice", "GET", "/meters/get-meter/", 200, ""},
      {"alice", "GET", "/location/nothing", 404, "unknown endpoint requested: \"/location/nothing\"\n"},
      {"alice", "GET", "/systemuser/nothing?x=1", 404, "unknown endpoint: /systemuser/nothing?x=1\n"},
      // The older path behaves as the newer one.
      {"alice", "POST", "/systemuser/get-perms", 405, "Method POST is not allowed for this endpoint\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto res = srv_->DoAs(c.who, c.method, c.target);
    EXPECT_EQ(res.status, c.status);
    if (c.body != "*") {
      EXPECT_EQ(res.body, c.body);
    }
  }
}

}  // namespace
}  // namespace vorla
