#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "common/fiber.h"
#include "http/envelope.h"
#include "http/server.h"
#include "support/event.h"
#include "support/httpclient.h"
#include "support/rawconn.h"
#include "support/selfsigned.h"

namespace vorla::http {
namespace {

using namespace std::chrono_literals;
using testing::HttpClient;
using testing::HttpResponse;
using testing::MaxSendBuffer;
using testing::RawConn;

using testing::Event;

// Runs a server on 127.0.0.1 with an ephemeral port in a thread of its own.
class TestServer {
 public:
  explicit TestServer(Handler h, ServerOptions opts = {}) {
    if (opts.address == ":8080") opts.address = "127.0.0.1:0";
    if (opts.ioThreads == 0) opts.ioThreads = 2;
    if (opts.handlerThreads == 256) opts.handlerThreads = 8;
    srv_ = std::make_unique<Server>(std::move(opts), std::move(h));
    auto st = srv_->Listen();
    if (!st) {
      ADD_FAILURE() << st.error().msg;
      return;
    }
    serving_ = std::async(std::launch::async, [this] { srv_->Serve(); });
  }
  ~TestServer() {
    if (!stopped_ && serving_.valid()) (void)Stop(std::chrono::steady_clock::now() + 10s);
    if (serving_.valid()) serving_.wait();
  }
  int Port() const { return srv_->Port(); }
  Status Stop(std::chrono::steady_clock::time_point deadline) {
    stopped_ = true;
    return srv_->Shutdown(deadline);
  }
  // True when Serve returned within the time-out.
  bool ServeReturned(std::chrono::milliseconds timeout = 10s) {
    return serving_.wait_for(timeout) == std::future_status::ready;
  }

 private:
  std::unique_ptr<Server> srv_;
  std::future<void> serving_;
  bool stopped_ = false;
};

// Every test runs twice: with one I/O thread every handler runs on the pool;
// with four, handlers run on the I/O thread while two or fewer do so.
class ServerTest : public ::testing::TestWithParam<int> {
 protected:
  ServerOptions Opts() const {
    ServerOptions o;
    o.address = "127.0.0.1:0";
    o.ioThreads = GetParam();
    return o;
  }
};
INSTANTIATE_TEST_SUITE_P(IOThreads, ServerTest, ::testing::Values(1, 4));

void EchoHandler(ResponseWriter& w, Request& r) {
  Json data = {{"method", r.method},  {"target", r.target}, {"path", r.path},
               {"rawQuery", r.rawQuery}, {"q", r.query.Get("q")}, {"body", r.body},
               {"remote", r.remoteAddr}, {"host", r.host},    {"agent", r.UserAgent()},
               {"tls", r.tls}};
  writeResponse(Context(), w, r, 200, 0, "", std::move(data));
}

TEST_P(ServerTest, FillsRequestAndKeepsConnectionAlive) {
  TestServer srv(EchoHandler, Opts());
  HttpClient c(srv.Port());
  HttpResponse a = c.Do("POST", "/a%20b/c?q=x+y&z=1", "payload", {{"User-Agent", "tester/1"}});
  ASSERT_EQ(a.status, 200) << a.error;
  Json ja = Json::parse(a.body)["data"];
  EXPECT_EQ(ja["method"], "POST");
  EXPECT_EQ(ja["target"], "/a%20b/c?q=x+y&z=1");
  EXPECT_EQ(ja["path"], "/a b/c");
  EXPECT_EQ(ja["rawQuery"], "q=x+y&z=1");
  EXPECT_EQ(ja["q"], "x y");
  EXPECT_EQ(ja["body"], "payload");
  EXPECT_EQ(ja["host"], "127.0.0.1:" + std::to_string(srv.Port()));
  EXPECT_EQ(ja["agent"], "tester/1");
  EXPECT_EQ(ja["tls"], false);
  std::string remote = ja["remote"];
  EXPECT_TRUE(remote.starts_with("127.0.0.1:")) << remote;
  EXPECT_EQ(a.Header("Content-Length"), std::to_string(a.body.size()));
  EXPECT_EQ(a.Header("Status"), "200 OK");

  // The second request arrives on the same connection (same client port).
  HttpResponse b = c.Do("GET", "/again");
  ASSERT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(Json::parse(b.body)["data"]["remote"], remote);
  EXPECT_EQ(b.Header("Connection"), "keep-alive");
}

TEST_P(ServerTest, HeadGetsHeadersOnly) {
  TestServer srv(EchoHandler, Opts());
  HttpClient c(srv.Port());
  HttpResponse h = c.Do("HEAD", "/health-check");
  ASSERT_EQ(h.status, 200) << h.error;
  EXPECT_EQ(h.body, "");
  EXPECT_EQ(h.Header("Content-Type"), "application/json; charset=utf-8");
  EXPECT_EQ(h.Header("X-Content-Type-Options"), "nosniff");
  // Framing stays right: the next reply on the connection parses.
  HttpResponse g = c.Do("GET", "/next");
  ASSERT_EQ(g.status, 200) << g.error;
  EXPECT_EQ(Json::parse(g.body)["data"]["path"], "/next");
}

TEST_P(ServerTest, ClosesWhenAsked) {
  TestServer srv(EchoHandler, Opts());
  {
    HttpClient c(srv.Port());
    HttpResponse r = c.Do("GET", "/x", "", {{"Connection", "close"}});
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.Header("Connection"), "close");
  }
  {
    // HTTP/1.0 without keep-alive: the server closes after the reply.
    HttpClient c(srv.Port());
    HttpResponse r = c.DoRaw("GET /x HTTP/1.0\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_EQ(r.version, 10);
    EXPECT_TRUE(c.ServerClosed());
  }
  {
    HttpClient c(srv.Port());
    HttpResponse r = c.DoRaw("GET /x HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    ASSERT_EQ(r.status, 200) << r.error;
    EXPECT_TRUE(c.ServerClosed());
  }
}

TEST_P(ServerTest, PipelinedRequestsAnsweredInOrder) {
  TestServer srv(EchoHandler, Opts());
  HttpClient c(srv.Port());
  HttpResponse first = c.DoRaw("GET /one HTTP/1.1\r\nHost: h\r\n\r\nGET /two HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_EQ(first.status, 200) << first.error;
  HttpResponse second = c.ReadResponse();
  ASSERT_EQ(second.status, 200) << second.error;
  EXPECT_EQ(Json::parse(first.body)["data"]["path"], "/one");
  EXPECT_EQ(Json::parse(second.body)["data"]["path"], "/two");
}

TEST_P(ServerTest, ThrowingHandlerAnswers500AndServingGoesOn) {
  TestServer srv([](ResponseWriter& w, Request& r) {
    if (r.path == "/throw") {
      w.header().Set("X-Partial", "1");
      w.Write("partial");
      throw std::runtime_error("boom");
    }
    if (r.path == "/throw-int") throw 42;
    w.Write("fine");
  }, Opts());
  HttpClient c(srv.Port());
  for (const char* path : {"/throw", "/throw-int"}) {
    SCOPED_TRACE(path);
    HttpResponse bad = c.Do("GET", path);
    ASSERT_EQ(bad.status, 500) << bad.error;
    EXPECT_EQ(bad.body, "Internal Server Error\n");
    EXPECT_EQ(bad.Header("Content-Type"), "text/plain; charset=utf-8");
    EXPECT_FALSE(bad.HasHeader("X-Partial"));
    HttpResponse ok = c.Do("GET", "/fine");
    ASSERT_EQ(ok.status, 200) << ok.error;
    EXPECT_EQ(ok.body, "fine");
  }
}

TEST_P(ServerTest, MalformedRequests) {
  TestServer srv(EchoHandler, Opts());
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"bad escape in path", "GET /a%zz HTTP/1.1\r\nHost: h\r\n\r\n", 400},
      {"garbage request line", "NOT HTTP\r\n\r\n", 400},
      {"body over the limit", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1000000000\r\n\r\n", 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(srv.Port());
    HttpResponse r = client.DoRaw(c.raw);
    EXPECT_EQ(r.status, c.status) << r.error;
    EXPECT_TRUE(client.ServerClosed());
  }
  // The server still serves.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/ok").status, 200);
}

TEST_P(ServerTest, ExpectContinue) {
  TestServer srv(EchoHandler, Opts());
  HttpClient c(srv.Port());
  HttpResponse interim =
      c.DoRaw("POST /up HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\nhello");
  ASSERT_EQ(interim.status, 100) << interim.error;
  HttpResponse final = c.ReadResponse();
  ASSERT_EQ(final.status, 200) << final.error;
  EXPECT_EQ(Json::parse(final.body)["data"]["body"], "hello");
}

// Header lines of at most 32 KiB and headers of at most 1 MiB: more gets 431
// and the connection is closed. A name or value of 64 KiB, more than the
// parser can hold, used to end the whole process.
TEST_P(ServerTest, OversizedHeadersGet431AndServingGoesOn) {
  TestServer srv(EchoHandler, Opts());
  const std::string big(64 << 10, 'a');
  std::string manyFields;  // 1.1 MiB in lines under the line limit
  for (int i = 0; i < 38; ++i) manyFields += "X-F" + std::to_string(i) + ": " + std::string(30000, 'v') + "\r\n";
  // "X-Big: " and the value make the line: at the limit with 32 KiB - 7.
  const std::string atLimit(32768 - 7, 'v'), overLimit(32768 - 6, 'v');
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"64 KiB field name", "GET /x HTTP/1.1\r\nHost: h\r\n" + big + ": v\r\n\r\n", 431},
      {"64 KiB field value", "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + big + "\r\n\r\n", 431},
      {"64 KiB request line", "GET /" + big + " HTTP/1.1\r\nHost: h\r\n\r\n", 431},
      {"a line one byte over the limit", "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + overLimit + "\r\n\r\n", 431},
      {"header over 1 MiB", "GET /x HTTP/1.1\r\nHost: h\r\n" + manyFields + "\r\n", 431},
      {"64 KiB field in the trailer of a chunked body",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n1\r\na\r\n0\r\nX-Big: " + big + "\r\n\r\n",
       431},
      {"a line at the limit", "GET /x HTTP/1.1\r\nHost: h\r\nX-Big: " + atLimit + "\r\n\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(srv.Port());
    HttpResponse r = client.DoRaw(c.raw);
    EXPECT_EQ(r.status, c.status) << r.error;
    if (c.status == 431) {
      EXPECT_EQ(r.body, "431 Request Header Fields Too Large");
      EXPECT_TRUE(client.ServerClosed());
    }
    // The service goes on.
    EXPECT_EQ(testing::Do(srv.Port(), "GET", "/ok").status, 200);
  }
}

// A throw while a connection is served ends that connection, not the
// process nor the other connections on the same I/O thread.
TEST_P(ServerTest, AThrowOnOneConnectionClosesThatConnectionOnly) {
  ServerOptions opts = Opts();
  opts.admission = [](const Request& r) {
    if (r.path == "/explode") throw std::runtime_error("boom");
    return Admission{};
  };
  TestServer srv(EchoHandler, opts);
  HttpClient other(srv.Port());
  ASSERT_EQ(other.Do("GET", "/before").status, 200);
  RawConn c(srv.Port());
  ASSERT_TRUE(c.connected());
  c.Send("GET /explode HTTP/1.1\r\nHost: h\r\n\r\n");
  auto got = c.ReadUntilClosed();
  EXPECT_TRUE(got.closed);
  EXPECT_EQ(got.total, 0u);
  EXPECT_EQ(other.Do("GET", "/after").status, 200);
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/new").status, 200);
}

std::string Post(const std::string& path, size_t n) {
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(n) + "\r\n\r\n" +
         std::string(n, 'b');
}

std::string PostChunked(const std::string& path, size_t n) {
  char size[32];
  std::snprintf(size, sizeof size, "%zx", n);
  return "POST " + path + " HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n" + size + "\r\n" +
         std::string(n, 'b') + "\r\n0\r\n\r\n";
}

// The small body limit for every route, the large one for the routes whose
// admission asks for it; a body over the limit is answered 413 and not read.
TEST_P(ServerTest, BodyLimitPerRoute) {
  ServerOptions opts = Opts();
  opts.bodyLimit = 1000;
  opts.largeBodyLimit = 5000;
  opts.admission = [](const Request& r) {
    Admission a;
    a.largeBody = r.path == "/import";
    return a;
  };
  TestServer srv(EchoHandler, opts);
  struct Case {
    const char* name;
    std::string raw;
    int status;
  } cases[] = {
      {"at the limit", Post("/x", 1000), 200},
      {"over it", Post("/x", 1001), 413},
      {"over it by the declared length alone", "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 1001\r\n\r\n", 413},
      {"chunked, at it", PostChunked("/x", 1000), 200},
      {"chunked, over it", PostChunked("/x", 1001), 413},
      {"100-continue over it: 413, no 100",
       "POST /x HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1001\r\n\r\n", 413},
      {"large route over the small limit", Post("/import", 5000), 200},
      {"large route over its own", Post("/import", 5001), 413},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpClient client(srv.Port());
    HttpResponse r = client.DoRaw(c.raw);
    ASSERT_EQ(r.status, c.status) << r.error;
    if (c.status == 413) {
      EXPECT_EQ(r.body, "413 Request Entity Too Large");
      EXPECT_TRUE(client.ServerClosed());
    } else {
      EXPECT_EQ(Json::parse(r.body)["data"]["body"].get<std::string>().size(), c.raw.find("/import") != std::string::npos ? 5000u : 1000u);
    }
  }
}

// A route's check runs before the body is read: a refused request is
// answered from its headers (a connection that still carries a body is
// closed after the reply), Expect: 100-continue gets 100 only once the check
// has passed, and what the check puts in the request reaches the handler.
TEST_P(ServerTest, RouteCheckBeforeTheBody) {
  ServerOptions opts = Opts();
  const Precheck check = [](ResponseWriter& w, Request& r) {
    const std::string key = r.header.Get("X-Key");
    if (key == "throw") throw std::runtime_error("check failed");
    fiber::SleepFor(1ms);  // it runs in a fiber, which may wait
    if (key != "ok") {
      Error(w, "refused", 401);
      return false;
    }
    r.ctx.rqID = "checked";
    return true;
  };
  opts.admission = [&check](const Request& r) {
    Admission a;
    if (r.path == "/guarded") a.precheck = &check;
    return a;
  };
  std::atomic<int> handled{0};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        ++handled;
        writeResponse(Context(), w, r, 200, 0, "", Json{{"seen", r.ctx.rqID}, {"body", r.body}});
      },
      opts);

  {
    // Refused without a body: the connection stays for the next request.
    HttpClient c(srv.Port());
    HttpResponse refused = c.Do("GET", "/guarded");
    ASSERT_EQ(refused.status, 401) << refused.error;
    EXPECT_EQ(refused.body, "refused\n");
    HttpResponse ok = c.Do("POST", "/guarded", "payload", {{"X-Key", "ok"}});
    ASSERT_EQ(ok.status, 200) << ok.error;
    EXPECT_EQ(Json::parse(ok.body)["data"], (Json{{"seen", "checked"}, {"body", "payload"}}));
  }
  {
    // 60 MB announced and none sent: answered at once from the headers.
    RawConn c(srv.Port());
    c.Send("POST /guarded HTTP/1.1\r\nHost: h\r\nContent-Length: 60000000\r\n\r\n");
    auto got = c.ReadUntilClosed();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.data;
    EXPECT_NE(got.data.find("Connection: close\r\n"), std::string::npos) << got.data;
  }
  {
    // Expect: 100-continue, refused: the final status and no 100.
    RawConn c(srv.Port());
    c.Send("POST /guarded HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    auto got = c.ReadUntilClosed();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.data;
    EXPECT_EQ(got.data.find("100 Continue"), std::string::npos);
  }
  {
    // Expect: 100-continue, passed: 100, then the body, then the reply.
    RawConn c(srv.Port());
    c.Send("POST /guarded HTTP/1.1\r\nHost: h\r\nX-Key: ok\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(c.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
    c.Send("hello");
    std::string reply = c.ReadUntil("}}");
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
    EXPECT_NE(reply.find(R"("body":"hello")"), std::string::npos) << reply;
  }
  {
    // A check that throws: 500, and serving goes on.
    HttpClient c(srv.Port());
    HttpResponse r = c.Do("POST", "/guarded", "x", {{"X-Key", "throw"}});
    EXPECT_EQ(r.status, 500) << r.error;
    EXPECT_EQ(c.Do("GET", "/open").status, 200);
  }
  EXPECT_EQ(handled.load(), 3);  // the two passed and /open
}

// A body must arrive within the body deadline however steadily it trickles,
// and a reply must be taken within the write deadline: otherwise the
// connection is closed and what it held is freed.
TEST_P(ServerTest, BodyAndWriteDeadlines) {
  ServerOptions opts = Opts();
  opts.bodyTimeout = 1s;
  opts.writeTimeout = 1s;
  Event reported;
  opts.onWriteError = [&](const Request&, const std::string&) { reported.Set(); };
  // The client below fixes its receive buffer at 64 KiB and reads nothing,
  // so a reply of several times the largest send buffer can never be taken
  // whole, however fast the machine.
  constexpr int kReceiveBuffer = 64 << 10;
  const size_t reply = std::max<size_t>(4 * MaxSendBuffer(), 16 << 20);
  std::atomic<bool> trickleHandled{false};
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        if (r.path == "/trickle") trickleHandled = true;
        w.Write(std::string(r.path == "/big" ? reply : 2, 'x'));
      },
      opts);
  {
    RawConn c(srv.Port());
    c.Send("POST /trickle HTTP/1.1\r\nHost: h\r\nContent-Length: 1000\r\n\r\n");
    bool closed = false;
    for (int i = 0; i < 400 && !closed; ++i) {  // a byte every 50 ms, for at most 20 s
      c.Send("b");
      closed = c.ServerClosed(50ms);
    }
    EXPECT_TRUE(closed);
    EXPECT_FALSE(trickleHandled);
  }
  {
    RawConn c(srv.Port(), kReceiveBuffer);
    ASSERT_TRUE(c.connected());
    c.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(reported.Wait(30s));  // the client read nothing
    auto got = c.ReadUntilClosed(30s, 0);
    EXPECT_TRUE(got.closed);
    EXPECT_LT(got.total, reply);
  }
}

// Clients that keep up are not cut off by the deadlines: a body that comes in
// time is taken and a reply the client reads is sent whole, again on the same
// connection. The deadlines leave a wide margin, so a slow machine (or a
// sanitizer build) is not mistaken for a slow client.
TEST_P(ServerTest, DeadlinesSpareClientsThatKeepUp) {
  ServerOptions opts = Opts();
  opts.bodyTimeout = 60s;
  opts.writeTimeout = 60s;
  constexpr size_t kReply = 8 << 20;
  TestServer srv(
      [&](ResponseWriter& w, Request& r) {
        w.Write(std::string(r.path == "/mid" ? kReply : 2, 'x') + std::to_string(r.body.size()));
      },
      opts);
  HttpClient c(srv.Port());
  HttpResponse r = c.Do("POST", "/mid", std::string(512 << 10, 'b'));
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body.size(), kReply + 6) << r.error;
  EXPECT_TRUE(r.body.ends_with("524288"));
  EXPECT_EQ(c.Do("GET", "/next").status, 200);
}

// Above the connection limit a new connection is answered 503 and closed;
// the open ones are still served, and a freed place takes a new one.
TEST_P(ServerTest, ConnectionLimit) {
  ServerOptions opts = Opts();
  opts.maxConnections = 2;
  TestServer srv(EchoHandler, opts);
  auto a = std::make_unique<HttpClient>(srv.Port());
  HttpClient b(srv.Port());
  ASSERT_EQ(a->Do("GET", "/a").status, 200);
  ASSERT_EQ(b.Do("GET", "/b").status, 200);
  {
    RawConn c(srv.Port());
    auto got = c.ReadUntilClosed();
    EXPECT_TRUE(got.closed);
    EXPECT_TRUE(got.data.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << got.data;
  }
  EXPECT_EQ(a->Do("GET", "/a2").status, 200);
  a.reset();  // frees a place once the server has seen the close
  int status = 0;
  for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
    status = testing::Do(srv.Port(), "GET", "/c").status;
    if (status == 200) break;
    std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(b.Do("GET", "/b2").status, 200);
}

TEST_P(ServerTest, HandlersRunConcurrently) {
  // Each handler waits for the other two: unless all three run at once
  // (on I/O threads or on the pool), none sees the others.
  std::mutex mu;
  std::condition_variable cv;
  int arrived = 0;
  TestServer srv([&](ResponseWriter& w, Request&) {
    std::unique_lock lk(mu);
    ++arrived;
    cv.notify_all();
    bool all = cv.wait_for(lk, 10s, [&] { return arrived >= 3; });
    w.Write(all ? "all" : "alone");
  }, Opts());
  std::vector<std::future<HttpResponse>> replies;
  for (int i = 0; i < 3; ++i) {
    replies.push_back(std::async(std::launch::async, [&] { return testing::Do(srv.Port(), "GET", "/wait"); }));
  }
  for (auto& r : replies) EXPECT_EQ(r.get().body, "all");
}

TEST_P(ServerTest, ReportsFailedWrites) {
  Event entered, release, reported;
  std::string reportedPath;
  std::mutex mu;
  ServerOptions opts = Opts();
  opts.onWriteError = [&](const Request& r, const std::string& err) {
    {
      std::lock_guard lk(mu);
      reportedPath = r.path + " " + (err.empty() ? "" : "err");
    }
    reported.Set();
  };
  TestServer srv(
      [&](ResponseWriter& w, Request&) {
        entered.Set();
        release.Wait();
        w.Write(std::string(1 << 20, 'x'));  // larger than socket buffers
      },
      opts);
  {
    namespace net = boost::asio;
    net::io_context ioc;
    net::ip::tcp::socket s(ioc);
    s.connect({net::ip::make_address("127.0.0.1"), static_cast<unsigned short>(srv.Port())});
    std::string req = "GET /gone HTTP/1.1\r\nHost: h\r\n\r\n";
    net::write(s, net::buffer(req));
    ASSERT_TRUE(entered.Wait());
    s.set_option(net::socket_base::linger(true, 0));  // close with a reset
    s.close();
  }
  release.Set();
  ASSERT_TRUE(reported.Wait());
  std::lock_guard lk(mu);
  EXPECT_EQ(reportedPath, "/gone err");
}

TEST_P(ServerTest, ShutdownLetsShortRequestFinish) {
  Event entered, release;
  TestServer srv([&](ResponseWriter& w, Request& r) {
    if (r.path == "/slow") {
      entered.Set();
      release.Wait();
    }
    w.Write("done");
  }, Opts());
  HttpClient idle(srv.Port());
  ASSERT_EQ(idle.Do("GET", "/warm").status, 200);

  auto inFlight = std::async(std::launch::async, [&] { return testing::Do(srv.Port(), "GET", "/slow"); });
  ASSERT_TRUE(entered.Wait());
  auto stopped = std::async(std::launch::async, [&] { return srv.Stop(std::chrono::steady_clock::now() + 30s); });
  // The idle keep-alive connection is closed at once; the request goes on.
  EXPECT_TRUE(idle.ServerClosed());
  release.Set();
  HttpResponse r = inFlight.get();
  EXPECT_EQ(r.status, 200) << r.error;
  EXPECT_EQ(r.body, "done");
  Status st = stopped.get();
  EXPECT_TRUE(st.has_value()) << st.error().msg;
  EXPECT_TRUE(srv.ServeReturned());
  // No more connections are accepted.
  EXPECT_EQ(testing::Do(srv.Port(), "GET", "/late").status, 0);
}

TEST_P(ServerTest, ShutdownDeadlineWithLongRequest) {
  // The handler outlives the server object: what it uses is shared with it.
  auto entered = std::make_shared<Event>(), release = std::make_shared<Event>(), done = std::make_shared<Event>();
  auto sawCancel = std::make_shared<std::atomic<bool>>(false);
  TestServer srv([=](ResponseWriter& w, Request& r) {
    entered->Set();
    release->Wait();
    *sawCancel = r.ctx.Done();
    done->Set();
    w.Write("late");
  }, Opts());
  auto inFlight = std::async(std::launch::async, [&] { return testing::Do(srv.Port(), "GET", "/long"); });
  ASSERT_TRUE(entered->Wait());
  Status st = srv.Stop(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().msg, "context deadline exceeded");
  // The connection of the request is closed: the client sees no reply.
  EXPECT_EQ(inFlight.get().status, 0);
  EXPECT_TRUE(srv.ServeReturned());
  release->Set();
  ASSERT_TRUE(done->Wait());
  EXPECT_TRUE(*sawCancel);  // the request's context was cancelled
}

TEST_P(ServerTest, TLS) {
  auto dir = std::filesystem::temp_directory_path() / ("http_server_test_" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  ASSERT_TRUE(testing::WriteSelfSigned(cert, key));

  {
    ServerOptions opts = Opts();
    opts.address = "127.0.0.1:0";
    opts.certFile = cert;
    opts.keyFile = key;
    TestServer srv(EchoHandler, opts);
    testing::HttpClientOptions co;
    co.tls = true;
    HttpClient c(srv.Port(), co);
    HttpResponse a = c.Do("GET", "/secure?q=1");
    ASSERT_EQ(a.status, 200) << a.error;
    EXPECT_EQ(Json::parse(a.body)["data"]["tls"], true);
    HttpResponse b = c.Do("GET", "/secure2");
    ASSERT_EQ(b.status, 200) << b.error;
    HttpResponse p = c.Do("POST", "/secure3", "payload");
    ASSERT_EQ(p.status, 200) << p.error;
    EXPECT_EQ(Json::parse(p.body)["data"]["body"], "payload");
  }
  for (auto [c, k] : {std::pair{cert, (dir / "missing.pem").string()}, std::pair{(dir / "missing.pem").string(), key},
                      std::pair{std::string(), key}}) {
    ServerOptions opts;
    opts.address = "127.0.0.1:0";
    opts.certFile = c;
    opts.keyFile = k;
    Server srv(opts, EchoHandler);
    EXPECT_FALSE(srv.Listen().has_value()) << c << " " << k;
  }
  std::filesystem::remove_all(dir);
}

TEST(ServerListen, Errors) {
  TestServer first(EchoHandler);
  ServerOptions opts;
  opts.address = "127.0.0.1:" + std::to_string(first.Port());
  Server second(opts, EchoHandler);
  auto st = second.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().msg.starts_with("listen tcp " + opts.address + ": bind: ")) << st.error().msg;

  opts.address = "no-port";
  Server third(opts, EchoHandler);
  EXPECT_FALSE(third.Listen().has_value());

  // An empty host listens on every address.
  opts.address = ":0";
  Server any(opts, EchoHandler);
  ASSERT_TRUE(any.Listen().has_value());
  EXPECT_GT(any.Port(), 0);
}

}  // namespace
}  // namespace vorla::http
