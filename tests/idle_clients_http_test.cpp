// Idle and slow clients against the real route table: thousands of idle
// keep-alive connections and clients stuck in their headers do not keep the
// health check or an authenticated route from answering, and a client that
// never reads its reply is dropped after WriteTimeoutMs.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/rawconn.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"
#include "support/tmpdir.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using testing::MaxSendBuffer;
using testing::RawConn;
using testing::TestServer;

const auto* const kTmpEnv = ::testing::AddGlobalTestEnvironment(new testing::TmpDirEnv("idleclients"));

// How many client connections this process may hold besides the server's
// own end of each: the soft descriptor limit is raised to the hard one.
int ClientBudget(int want) {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return 0;
  if (rl.rlim_cur < rl.rlim_max) {
    rl.rlim_cur = rl.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &rl);
    ::getrlimit(RLIMIT_NOFILE, &rl);
  }
  const long room = (static_cast<long>(std::min<rlim_t>(rl.rlim_cur, 1 << 20)) - 400) / 2;
  return static_cast<int>(std::clamp<long>(room, 0, want));
}


TEST(IdleClients, ServiceAnswersWhileThousandsOfIdleAndSlowConnectionsAreOpen) {
  const int budget = ClientBudget(2400);
  ASSERT_GE(budget, 400) << "too few file descriptors for the test";
  const int idle = budget * 5 / 6, slow = budget - idle;
  TestServer srv(testing::UniqueDBName("idleclients"));
  srv.AddDemoTenants();

  std::vector<std::unique_ptr<RawConn>> held;
  held.reserve(budget);
  // Idle keep-alive: one request answered, then nothing.
  for (int i = 0; i < idle; ++i) {
    auto c = std::make_unique<RawConn>(srv.port());
    ASSERT_TRUE(c->connected()) << "connection " << i;
    c->Send("GET /health-check HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_NE(c->ReadUntil("\"alive\":true"), "") << "connection " << i;
    held.push_back(std::move(c));
  }
  // Slow headers: a request line and half a header, then nothing.
  for (int i = 0; i < slow; ++i) {
    auto c = std::make_unique<RawConn>(srv.port());
    ASSERT_TRUE(c->connected());
    c->Send("GET /auth-test HTTP/1.1\r\nHost: h\r\nAuthorization: Basic ");
    held.push_back(std::move(c));
  }

  for (int round = 0; round < 20; ++round) {
    EXPECT_EQ(srv.Do("GET", "/health-check").status, 200);
    auto auth = srv.DoAs("alice", "GET", "/auth-test");
    EXPECT_EQ(auth.status, 200) << auth.body;
    auto units = srv.DoAs("alice", "GET", "/units/list");
    EXPECT_EQ(units.status, 200) << units.body;
  }
  // Still held: the service has not shed them to answer.
  int open = 0;
  for (auto& c : held) open += c->ServerClosed(0ms) ? 0 : 1;
  EXPECT_EQ(open, budget);
}

TEST(IdleClients, AClientThatNeverReadsIsDroppedAfterTheWriteTimeout) {
  const size_t reply = std::max<size_t>(4 * MaxSendBuffer(), 16 << 20);
  TestServer srv(
      testing::UniqueDBName("neverreads"), [](config::Config& cfg) { cfg.Svc.WriteTimeoutMs = 1000; }, {},
      [reply](http::ServeMux& mux, const Env&) {
        mux.Handle("/test/large-reply", [reply](http::ResponseWriter& w, http::Request&) {
          w.Write(std::string(reply, 'x'));
        });
      });
  RawConn c(srv.port(), 64 << 10);
  ASSERT_TRUE(c.connected());
  c.Send("GET /test/large-reply HTTP/1.1\r\nHost: h\r\n\r\n");
  // Nothing is read until the service has given up on the reply; then what
  // had arrived is read, and the connection ends short of the whole reply.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  while (testing::TestLogText().find("error writing response to client") == std::string::npos &&
         std::chrono::steady_clock::now() < deadline)
    c.Wait(0, 20ms);  // reads nothing
  auto got = c.ReadUntilClosed(30s, 0);
  EXPECT_TRUE(got.closed);
  EXPECT_LT(got.total, reply);
  // The service goes on serving.
  EXPECT_EQ(srv.Do("GET", "/health-check").status, 200);
}

}  // namespace
}  // namespace vorla
