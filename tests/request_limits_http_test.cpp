// The client limits of the service on its real route table and database:
// credentials are checked before a request's body is read (a refused body
// is never taken in, Expect: 100-continue gets 100 only after the check),
// the user found is not authenticated again, and each route has its body
// limit (whole files only for the read import).
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "clog/clog.h"
#include "common/tasks.h"
#include "config/config.h"
#include "http/http.h"
#include "support/rawconn.h"
#include "support/testdb.h"
#include "support/testlog.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using namespace std::chrono_literals;
using testing::Base64;
using testing::HttpClient;
using testing::HttpResponse;
using testing::RawConn;
using testing::TestServer;

constexpr const char* kUnauthorized = R"({"error":100,"error_message":"Invalid credentials"})";

const std::string& LogPath() { return testing::TestLogPath(); }

class RequestLimitsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Every line, debug included, goes to the test log (to count the checks).
    srv_ = std::make_unique<TestServer>(testing::UniqueDBName("limits"));
    srv_->AddDemoTenants();
  }
  static void TearDownTestSuite() {
    srv_.reset();
  }
  static std::string Head(const std::string& target, const std::string& authorization, const std::string& extra) {
    std::string h = "POST " + target + " HTTP/1.1\r\nHost: h\r\n" + extra;
    if (!authorization.empty()) h += "Authorization: " + authorization + "\r\n";
    return h + "\r\n";
  }
  static inline std::unique_ptr<TestServer> srv_;
};

const std::string kAlice = "Basic " + Base64("alice:alice-pw");
const std::string kWrongAlice = "Basic " + Base64("alice:wrong-pw");

// 60 MB sent without valid credentials: the 401 comes from the headers, and
// the server takes in no more than socket buffers and a short drain hold.
TEST_F(RequestLimitsTest, RefusedBodyIsNotRead) {
  constexpr size_t kBody = 60'000'000;
  struct Case {
    const char* name;
    std::string target;  // the read import takes 64 MiB, the others 1 MiB
    std::string authorization;
  } cases[] = {
      {"read import, no credentials", "/meters/reads/insert?portal=demo&source=s&format=csv", ""},
      {"read import, wrong password", "/meters/reads/insert?portal=demo&source=s&format=csv", kWrongAlice},
      {"small route: refused before its size is looked at", "/customers/create", ""},
  };
  const std::string body(kBody, 'x');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConn conn(srv_->port());
    ASSERT_TRUE(conn.connected());
    conn.Send(Head(c.target, c.authorization, "Content-Length: " + std::to_string(kBody) + "\r\n"));
    auto writer = std::async(std::launch::async, [&] { return conn.Send(body); });
    auto got = conn.ReadUntilClosed(30s);
    const size_t taken = writer.get();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.data.substr(0, 300);
    EXPECT_TRUE(got.data.ends_with(kUnauthorized)) << got.data.substr(0, 300);
    EXPECT_LT(taken, kBody / 2);
  }
  // Without a body, a refusal leaves the connection open.
  HttpClient c(srv_->port());
  EXPECT_EQ(c.Do("GET", "/auth-test", "", {{"Authorization", kWrongAlice}}).status, 401);
  EXPECT_EQ(c.Do("GET", "/auth-test", "", {{"Authorization", kAlice}}).status, 200);
}

TEST_F(RequestLimitsTest, ContinueOnlyAfterAuthentication) {
  const std::string target = "/meters/reads/insert?portal=demo&source=s&format=xml";
  {
    RawConn conn(srv_->port());
    conn.Send(Head(target, kWrongAlice, "Expect: 100-continue\r\nContent-Length: 5\r\n"));
    auto got = conn.ReadUntilClosed();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.data;
    EXPECT_EQ(got.data.find("100 Continue"), std::string::npos) << got.data;
  }
  {
    RawConn conn(srv_->port());
    conn.Send(Head(target, kAlice, "Expect: 100-continue\r\nContent-Length: 5\r\n"));
    EXPECT_EQ(conn.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    conn.Send("hello");
    std::string reply = conn.ReadUntil("}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400 Bad Request\r\n")) << reply;
    EXPECT_NE(reply.find("no format or invalid format given"), std::string::npos) << reply;
  }
}

TEST_F(RequestLimitsTest, BodyLimitPerRoute) {
  const std::string twoMiB(2 << 20, 'x');
  // A small route refuses it unread...
  HttpResponse small = srv_->DoBasic("alice", "alice-pw", "POST", "/customers/create", twoMiB);
  EXPECT_EQ(small.status, 413) << small.error;
  EXPECT_EQ(small.body, "413 Request Entity Too Large");
  // ...the read import takes it to its handler.
  HttpResponse import =
      srv_->DoBasic("alice", "alice-pw", "POST", "/meters/reads/insert?portal=demo&source=s&format=xml", twoMiB);
  EXPECT_EQ(import.status, 400) << import.error;
  EXPECT_NE(import.body.find("no format or invalid format given"), std::string::npos) << import.body;
}

// A route whose permission the request line names refuses a user without
// it from the headers, with the reply its handler gives: the body announced
// (100000 bytes) is never sent, and the reply still comes.
TEST_F(RequestLimitsTest, PermissionRefusedBeforeTheBody) {
  const std::string notAuthorized = R"({"error":300,"error_message":"not authorized to do this"})";
  const std::string notPermitted = R"({"error":101,"error_message":"user alice not authorized to use this method"})";
  struct Case {
    const char* method;
    const char* target;
    int status;
    std::string reply;
  } cases[] = {
      {"GET", "/transactions/dump?portal=demo&end_date=2024-01-01T00:00:00Z", 401, notAuthorized},
      {"POST", "/transactions/reverse", 401, notAuthorized},
      {"POST", "/transactions/adjust?portal=demo", 401, notAuthorized},
      {"POST", "/file-importer/trinity/import?portal=demo&table=customers", 401, notPermitted},
      {"POST", "/file-importer/balance-adj/arrears?portal=demo", 401, notPermitted},
      {"GET", "/vorlacards/verify?portal=demo", 401, notPermitted},
      {"GET", "/vorlacards/generate?portal=demo", 401, notPermitted},
      {"GET", "/vendormgmt/batch-close?portal=demo", 401, notAuthorized},
      {"POST", "/vendormgmt/change-vend-mode", 401, notAuthorized},
      {"POST", "/vendormgmt/payment/return", 401, notAuthorized},
      {"GET", "/wallet/apply-to-arrears?portal=demo", 401, notAuthorized},
      {"POST", "/customers/reconcile-unit-wallet", 400, notAuthorized},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    RawConn conn(srv_->port());
    ASSERT_TRUE(conn.connected());
    conn.Send(std::string(c.method) + " " + c.target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + kAlice +
              "\r\nContent-Length: 100000\r\n\r\n");
    auto got = conn.ReadUntilClosed(30s);
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 " + std::to_string(c.status) + " ")) << got.data.substr(0, 300);
    EXPECT_TRUE(got.data.ends_with(c.reply)) << got.data.substr(0, 300);
  }
  // A wrong method is the router's to refuse, after the body, as before.
  HttpResponse wrong = srv_->DoBasic("alice", "alice-pw", "GET", "/transactions/reverse");
  EXPECT_EQ(wrong.status, 405);
  EXPECT_EQ(wrong.body, "Method GET is not allowed for this endpoint\n");
}

// At most MaxFileImports file imports at once: a file request beyond them is
// answered 503 once its credentials pass, without its body being read, on
// every file route; other routes go on; a slot comes back when its import
// ends.
TEST(FileImportLimit, BeyondTheLimitIsRefusedUnread) {
  // Without a share per portal (0), one portal may take every slot.
  TestServer srv(testing::UniqueDBName("filelimit"), [](config::Config& c) {
    c.Svc.MaxFileImports = 2;
    c.Svc.MaxFileImportsPerPortal = 0;
  });
  // The system user holds the file routes' permissions.
  const std::string kSystem = std::string("token system:") + TestServer::kSystemToken;
  srv.AddDemoTenants();
  const std::string reads = "/meters/reads/insert?portal=demo&source=s&format=xml";
  auto head = [](const std::string& target, const std::string& auth, size_t length, bool expect) {
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + auth + "\r\nContent-Length: " +
           std::to_string(length) + "\r\n" + (expect ? "Expect: 100-continue\r\n" : "") + "\r\n";
  };
  // Two imports whose bodies have not come yet hold the two slots: each got
  // its 100 Continue, so it passed the checks before the body.
  auto holding = [&] {
    auto c = std::make_unique<RawConn>(srv.port());
    c->Send(head(reads, kAlice, 5, true));
    EXPECT_EQ(c->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    return c;
  };
  auto first = holding();
  auto second = holding();

  constexpr size_t kBody = 60'000'000;
  const std::string body(kBody, 'x');
  for (const std::string target :
       {reads, std::string("/file-importer/trinity/import?portal=demo&table=customers"),
        std::string("/file-importer/balance-adj/arrears?portal=demo"), std::string("/transactions/adjust?portal=demo")}) {
    SCOPED_TRACE(target);
    RawConn conn(srv.port());
    conn.Send(head(target, kSystem, kBody, false));
    auto writer = std::async(std::launch::async, [&] { return conn.Send(body); });
    auto got = conn.ReadUntilClosed(30s);
    const size_t taken = writer.get();
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.data.substr(0, 300);
    EXPECT_NE(got.data.find("too many file imports are running at once; try again later"), std::string::npos);
    EXPECT_LT(taken, kBody / 2);
  }
  // Credentials are still checked first, and other routes still served.
  {
    RawConn conn(srv.port());
    conn.Send(head(reads, kWrongAlice, 5, true));
    EXPECT_TRUE(conn.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  }
  EXPECT_EQ(srv.DoBasic("alice", "alice-pw", "GET", "/units/list").status, 200);

  // The first import ends (answered): its slot serves the next file.
  first->Send("hello");
  EXPECT_TRUE(first->ReadUntil("}").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  RawConn next(srv.port());
  next.Send(head(reads, kAlice, 5, true));
  EXPECT_EQ(next.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  // A connection that goes away before its body gives its slot back too.
  second.reset();
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < until) {
    RawConn again(srv.port());
    again.Send(head(reads, kAlice, 5, true));
    served = again.ReadUntil("\r\n\r\n") == "HTTP/1.1 100 Continue\r\n\r\n";
  }
  EXPECT_TRUE(served);
}

// One portal holds at most its share of the slots (by default half of
// MaxFileImports): beyond it the same 503 before the body, however the
// portal parameter is given (another tenant's, one that does not exist,
// none), while other portals are still served until every slot is taken.
TEST(FileImportLimit, APortalIsRefusedBeyondItsShare) {
  TestServer srv(testing::UniqueDBName("fileshare"), [](config::Config& c) { c.Svc.MaxFileImports = 4; });
  srv.AddDemoTenants();
  const std::string kSystem = std::string("token system:") + TestServer::kSystemToken;
  const std::string kRoot = "Basic " + Base64("root:root-pw");  // a user of every portal
  auto head = [](const std::string& target, const std::string& auth) {
    return "POST " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + auth +
           "\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n";
  };
  // A request that passed the checks holds its slot until its body comes.
  auto hold = [&](const std::string& target, const std::string& auth) {
    auto c = std::make_unique<RawConn>(srv.port());
    c->Send(head(target, auth));
    EXPECT_EQ(c->ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n") << target;
    return c;
  };
  auto refused = [&](const std::string& target, const std::string& auth) {
    SCOPED_TRACE(target);
    RawConn c(srv.port());
    c.Send(head(target, auth));
    auto got = c.ReadUntilClosed(30s);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.data.substr(0, 300);
    EXPECT_NE(got.data.find("Retry-After: 5\r\n"), std::string::npos);
    EXPECT_NE(got.data.find("too many file imports are running at once; try again later"), std::string::npos);
  };
  const std::string reads = "/meters/reads/insert?source=s&format=xml";
  std::vector<std::unique_ptr<RawConn>> held;
  held.push_back(hold(reads + "&portal=demo", kAlice));
  held.push_back(hold("/file-importer/trinity/import?portal=demo&table=customers", kSystem));
  // demo's two slots are taken, whoever asks and whatever the parameter says.
  for (const std::string portal : {"&portal=demo", "&portal=other", "&portal=nope", ""})
    refused(reads + portal, kAlice);
  refused("/transactions/adjust?portal=demo", kSystem);
  // Credentials still come first.
  {
    RawConn c(srv.port());
    c.Send(head(reads + "&portal=demo", kWrongAlice));
    EXPECT_TRUE(c.ReadUntil("\r\n\r\n").starts_with("HTTP/1.1 401 Unauthorized\r\n"));
  }
  // Other portals are served: "other", and a user of every portal naming none.
  held.push_back(hold("/file-importer/balance-adj/arrears?portal=other", kSystem));
  held.push_back(hold(reads, kRoot));
  // Now every slot is taken.
  refused(reads + "&portal=other", kSystem);
  // A demo import ends: demo is served again.
  held[0]->Send("hello");
  EXPECT_TRUE(held[0]->ReadUntil("}").starts_with("HTTP/1.1 400 Bad Request\r\n"));
  const auto until = std::chrono::steady_clock::now() + 10s;
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < until) {
    auto c = std::make_unique<RawConn>(srv.port());
    c->Send(head(reads + "&portal=demo", kAlice));
    served = c->ReadUntil("\r\n\r\n") == "HTTP/1.1 100 Continue\r\n\r\n";
    if (served) held.push_back(std::move(c));
  }
  EXPECT_TRUE(served);
}

// A read import keeps its slot until its background task ends, not only
// until its 202: while the task waits (here on a row another transaction
// holds) one more file import is refused; once it ends the slot serves.
TEST(FileImportLimit, AReadImportHoldsItsSlotUntilItsTaskEnds) {
  TestServer srv(testing::UniqueDBName("fileslot"), [](config::Config& c) {
    c.Svc.MaxFileImports = 1;
    c.Svc.MaxFileImportsPerPortal = 0;
  });
  srv.AddDemoTenants();
  testing::RunSQL(srv.dbName(), "INSERT INTO meters (portal, account, locid, serialnumber) VALUES "
                                "('demo', 'A1', 'L1', 'M-1');");
  // An uncommitted read of the same meter and time: the task's insert waits for it.
  auto blocker = srv.db().BeginTx(Context{});
  ASSERT_TRUE(blocker) << blocker.error().msg;
  ASSERT_TRUE((*blocker)->Exec(Context{}, "INSERT INTO meterreads (portal, serialnumber, billingtimestamp) "
                                          "VALUES ('demo', 'M-1', '2024-03-01 10:00:00')"));
  const std::string file =
      "metername,serialnumber,deviceid,datetime,multiplier,sumforwardactive,sumreverseactive,sumforwardreactive,"
      "sumreversereactive,meterstate\na,M-1,,2024-03-01T10:00:00+00:00,1,1,0,0,0,\n";
  const std::string target = "/meters/reads/insert?portal=demo&source=s&format=csv";
  HttpResponse accepted = srv.DoBasic("alice", "alice-pw", "POST", target, file);
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  // The task waits on the blocker's row: its slot is still taken.
  const auto until = std::chrono::steady_clock::now() + 10s;
  HttpResponse next;
  do {
    next = srv.DoBasic("alice", "alice-pw", "POST", target, file);
  } while (next.status != 503 && std::chrono::steady_clock::now() < until);
  EXPECT_EQ(next.status, 503) << next.body;
  EXPECT_EQ(next.body.find("too many file imports"), 0u) << next.body;
  ASSERT_TRUE((*blocker)->Rollback());
  // The task ends: the slot serves the next file.
  bool served = false;
  while (!served && std::chrono::steady_clock::now() < until + 20s)
    served = srv.DoBasic("alice", "alice-pw", "POST", target, file).status == 202;
  EXPECT_TRUE(served);
  EXPECT_TRUE(tasks::WaitIdle(30s));
}

size_t CountInLog(const std::string& text) {
  clog::Flush();
  std::ifstream f(LogPath());
  std::stringstream ss;
  ss << f.rdbuf();
  const std::string log = ss.str();
  size_t n = 0;
  for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + text.size())) ++n;
  return n;
}

// The user found before the body was read goes to the handler: each request
// is authenticated once, on the routes run on the pool and in a fiber.
TEST_F(RequestLimitsTest, AuthenticatedOnce) {
  for (const char* target : {"/units/list", "/auth-test"}) {
    SCOPED_TRACE(target);
    const size_t before = CountInLog("checking user authentication");
    HttpResponse r = srv_->DoBasic("alice", "alice-pw", "GET", target);
    EXPECT_EQ(r.status, 200) << r.body;
    EXPECT_EQ(CountInLog("checking user authentication"), before + 1);
  }
}

// A request target and a User-Agent as long as a field may be go into the
// log cut short, on open and authenticated routes alike: the line is
// written, with the first part of each and the full size.
TEST_F(RequestLimitsTest, LongRequestLinesAreCutInTheLog) {
  const std::string pad(30'000, 'q');
  const std::string agent(30'000, 'u');
  const std::string over(http::kRequestLogLimit + 1, 'q');
  for (const std::string& target : {"/no-such-path?pad=" + pad, "/customers/get-customer?portal=demo&account=NONE&pad=" + pad,
                                    "/units/list?pad=" + pad, "/systemuser/no-such-route?pad=" + pad,
                                    "/messaging/sms/validate?portal=demo&phoneNumber=1&pad=" + pad}) {
    SCOPED_TRACE(target.substr(0, 40));
    const size_t from = testing::TestLogText().size();
    RawConn conn(srv_->port());
    ASSERT_TRUE(conn.connected());
    conn.Send("GET " + target + " HTTP/1.1\r\nHost: h\r\nAuthorization: " + kAlice + "\r\nUser-Agent: " + agent +
              "\r\nConnection: close\r\n\r\n");
    auto got = conn.ReadUntilClosed(30s);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 ")) << got.data.substr(0, 200);
    const std::string log = testing::TestLogText().substr(from);
    // The line was written (/units/list logs the User-Agent, not the target).
    EXPECT_TRUE(log.find(std::string(1000, 'q')) != std::string::npos || log.find(std::string(1000, 'u')) != std::string::npos)
        << "no request line was logged: " << got.data.substr(0, 200);
    EXPECT_NE(log.find("bytes)"), std::string::npos);
    EXPECT_EQ(log.find(over), std::string::npos);
    EXPECT_EQ(log.find(std::string(http::kRequestLogLimit + 1, 'u')), std::string::npos);
  }
}

}  // namespace
}  // namespace vorla
