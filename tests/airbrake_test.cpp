/*
 * Exercises the notifier against a local fake of the service: notices, route statistics, and the
 * options they are sent with. Typically a test builds a Notifier from FakeOptions, drives it
 * directly or through the Performance wrapper, and then inspects the requests the fake received.
 * Sending is asynchronous, so those requests are looked at only after WaitNotices, Flush or Close
 * has returned. Where a test has both, the fake is declared before the notifier, so the notifier
 * is destroyed first and does not outlive its peer.
 */
#include "airbrake/airbrake.h"

#include <cstdlib>
#include <optional>
#include <thread>

#include <boost/asio.hpp>
#include <gtest/gtest.h>

#include "fakes/airbrake_fake.h"

namespace vorla::airbrake {
namespace {

using namespace std::chrono_literals;
using vorla::testing::AirbrakeFake;

Options FakeOptions(const AirbrakeFake& fake, std::string env = "production") {
  Options o;
  o.projectID = 42;
  o.projectKey = "project-key-1";
  o.environment = std::move(env);
  // The host is given with a slash at its end, yet the tests expect the target
  // /api/v3/projects/42/notices, so joining the two must not double the slash.
  o.host = fake.URL() + "/";
  return o;
}

http::Request SampleRequest() {
  http::Request r;
  r.method = "GET";
  r.target = "/meters/get-meter?serial=123";
  r.path = "/meters/get-meter";
  r.rawQuery = "serial=123";
  r.host = "api.example.test";
  r.remoteAddr = "10.1.2.3:5555";
  r.header.Add("User-Agent", "probe/1.0");
  // Given in lower case, so the value is held back only if the spelling of the header name does
  // not matter.
  r.header.Add("authorization", "Bearer very-secret-token");
  r.header.Add("Cookie", "session=cookie-secret");
  r.header.Add("Proxy-Authorization", "Basic proxy-secret");
  r.header.Add("X-Trace", "one");
  r.header.Add("X-Trace", "two");
  return r;
}

TEST(AirbrakeOptions, ProjectIDAndEnvironment) {
  const struct {
    const char* text;
    // Zero stands for no usable id: null, empty text, trailing letters, a leading space and a
    // value beyond int64_t all give 0, while a leading plus sign is accepted.
    int64_t want;
  } ids[] = {{"123", 123}, {"+7", 7}, {nullptr, 0}, {"", 0}, {"abc", 0}, {"12x", 0}, {" 5", 0},
             {"99999999999999999999", 0}};
  for (const auto& c : ids) EXPECT_EQ(ParseProjectID(c.text), c.want) << (c.text ? c.text : "(null)");

  // The id and key are read from process-wide environment variables, the environment name and host
  // from the config. Both variables are unset again by the end, so that tests run later in the
  // same process do not see them.
  config::Config cfg;
  cfg.Environment = "staging";
  cfg.Svc.AirbrakeHost = "http://127.0.0.1:1";
  ::setenv("AIRBRAKE_PROJECTID", "987", 1);
  ::setenv("AIRBRAKE_PROJECTKEY", "k-1", 1);
  Options o = OptionsFromConfig(cfg);
  EXPECT_EQ(o.projectID, 987);
  EXPECT_EQ(o.projectKey, "k-1");
  EXPECT_EQ(o.environment, "staging");
  EXPECT_EQ(o.host, "http://127.0.0.1:1");
  ::setenv("AIRBRAKE_PROJECTID", "not-a-number", 1);
  ::unsetenv("AIRBRAKE_PROJECTKEY");
  o = OptionsFromConfig(config::Config{});
  EXPECT_EQ(o.projectID, 0);
  EXPECT_EQ(o.projectKey, "");
  EXPECT_EQ(o.host, "https://api.airbrake.io");
  ::unsetenv("AIRBRAKE_PROJECTID");
}

TEST(AirbrakeSeverity, Names) {
  const char* names[] = {"debug", "info", "notice", "warning", "error", "critical", "alert", "emergency"};
  // The casts tie the names to the numeric values 0 to 7, so reordering the enumerators breaks
  // this test even when the names stay the same.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(String(static_cast<Severity>(i)), names[i]);
}

TEST(AirbrakeNotice, SeverityAndRequestWithoutCredentials) {
  AirbrakeFake fake;
  Notifier n(FakeOptions(fake));
  Context ctx;
  ctx.notifier = &n;
  http::Request r = SampleRequest();
  NoticeWithSeverity(ctx, Severity::Warning, "deprecated URL path specified /meters/old", &r, 0);
  ASSERT_TRUE(fake.WaitNotices(1));

  auto notices = fake.Notices();
  ASSERT_EQ(notices.size(), 1u);
  const auto& got = notices[0];
  EXPECT_EQ(got.target, "/api/v3/projects/42/notices");
  EXPECT_EQ(got.Header("Authorization"), "Bearer project-key-1");
  // The whole body is searched as raw text, so a secret is caught whichever field it ended up in.
  for (const char* secret : {"very-secret-token", "cookie-secret", "proxy-secret"})
    EXPECT_EQ(got.body.find(secret), std::string::npos) << secret << " left the process";

  auto body = got.Json();
  ASSERT_TRUE(body.is_object()) << got.body;
  EXPECT_EQ(body["errors"][0]["message"], "deprecated URL path specified /meters/old");
  EXPECT_TRUE(body["errors"][0]["backtrace"].is_array());
  const auto& c = body["context"];
  EXPECT_EQ(c["severity"], "warning");
  EXPECT_EQ(c["environment"], "production");
  EXPECT_EQ(c["httpMethod"], "GET");
  EXPECT_EQ(c["url"], "http://api.example.test/meters/get-meter?serial=123");
  EXPECT_EQ(c["userAgent"], "probe/1.0");
  EXPECT_EQ(c["userAddr"], "10.1.2.3");
  EXPECT_TRUE(c["notifier"].is_object());
  const auto& env = body["environment"];
  EXPECT_EQ(env["User-Agent"], "probe/1.0");
  // A header given twice becomes an array in the order it was added, a single one a plain string.
  EXPECT_EQ(env["X-Trace"], nlohmann::json::array({"one", "two"}));
  for (const char* h : {"authorization", "Authorization", "Cookie", "Proxy-Authorization"})
    EXPECT_FALSE(env.contains(h)) << h;

  // Without a request, and with the default severity.
  n.Notify("plain failure");
  // The count runs from the fake's start, so 2 means the earlier notice plus this one, which is
  // then at index 1.
  ASSERT_TRUE(fake.WaitNotices(2));
  auto plain = fake.Notices()[1].Json();
  EXPECT_EQ(plain["context"]["severity"], "error");
  EXPECT_FALSE(plain["context"].contains("httpMethod"));
}

// Notices leave the process only with a project to go to and outside the
// "local" environment; route statistics still go out from "local".
TEST(AirbrakeNotice, WhatLeavesTheProcess) {
  struct Case {
    std::string name;
    std::string env;
    int64_t id;
    std::string key;
    size_t notices;
    size_t routeBatches;
  };
  const Case cases[] = {
      {"production", "production", 42, "k", 1, 1},
      {"local", "local", 42, "k", 0, 1},
      {"no project id", "production", 0, "k", 0, 0},
      {"no project key", "production", 42, "", 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AirbrakeFake fake;
    Options o = FakeOptions(fake, c.env);
    o.projectID = c.id;
    o.projectKey = c.key;
    Notifier n(o);
    http::Request r = SampleRequest();
    n.Notify("something failed", &r, Severity::Error);
    // The metric is accepted even without a project to send it to; the table then expects that no
    // batch goes out.
    ASSERT_TRUE(n.RecordRoute("GET", "/health-check", 200, std::chrono::system_clock::now(), 3ms));
    // Flush returns once everything queued before it has been sent.
    ASSERT_TRUE(n.Flush(10s));
    EXPECT_EQ(fake.Notices().size(), c.notices);
    EXPECT_EQ(fake.RouteStats().size(), c.routeBatches);
    EXPECT_EQ(fake.All().size(), c.notices + c.routeBatches);
  }
}

struct Served {
  int status;
  std::string body;
};

// Runs h through Performance with a buffered writer and returns what the
// client would get.
Served Serve(const http::Handler& h, Notifier& n, const std::string& method, const std::string& path) {
  http::Request r;
  r.method = method;
  r.path = path;
  r.target = path;
  // Performance is given just the handler, so the request's context is the way it reaches the
  // notifier.
  r.ctx.notifier = &n;
  http::BufferedResponseWriter w;
  Performance(h)(w, r);
  return {w.status(), w.body()};
}

TEST(AirbrakePerformance, CountsTheStatusSent) {
  AirbrakeFake fake;
  Notifier n(FakeOptions(fake));

  http::Handler refused = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(401);
    w.Write("no");
  };
  http::Handler bodyOnly = [](http::ResponseWriter& w, http::Request&) {
    w.header().Add("Content-Type", "text/plain");
    w.Write("ok");
  };
  http::Handler twoHeaders = [](http::ResponseWriter& w, http::Request&) {
    w.WriteHeader(404);
    w.WriteHeader(500);  // ignored by the server, so not counted either
  };
  // Writing a body first commits status 200, so the later 500 reaches neither the client nor the
  // count.
  http::Handler headerAfterBody = [](http::ResponseWriter& w, http::Request&) {
    w.Write("partial");
    w.WriteHeader(500);
  };
  http::Handler nothing = [](http::ResponseWriter&, http::Request&) {};

  const struct {
    const http::Handler* h;
    std::string method;
    std::string path;
    int status;
    std::string body;
  } cases[] = {
      {&refused, "GET", "/auth-test", 401, "no"},
      {&refused, "GET", "/auth-test", 401, "no"},
      {&bodyOnly, "GET", "/health-check", 200, "ok"},
      {&bodyOnly, "HEAD", "/health-check", 200, "ok"},
      {&twoHeaders, "POST", "/meters/add", 404, ""},
      {&headerAfterBody, "GET", "/partial", 200, "partial"},
      {&nothing, "GET", "/nothing", 200, ""},
  };
  for (const auto& c : cases) {
    auto got = Serve(*c.h, n, c.method, c.path);
    EXPECT_EQ(got.status, c.status) << c.path;
    EXPECT_EQ(got.body, c.body) << c.path;
  }
  ASSERT_TRUE(n.Flush(10s));

  auto routes = fake.Routes();
  auto find = [&](const std::string& method, const std::string& route, int status) -> std::optional<nlohmann::json> {
    std::optional<nlohmann::json> hit;
    for (const auto& e : routes)
      if (e["method"] == method && e["route"] == route && e["statusCode"] == status) {
        // An entry is identified by method, route and status together; a second hit means that
        // counts were split instead of added up.
        if (hit) ADD_FAILURE() << "route counted in two entries: " << route;
        hit = e;
      }
    return hit;
  };
  const struct {
    std::string method, route;
    int status;
    int count;
  } want[] = {
      {"GET", "/auth-test", 401, 2}, {"GET", "/health-check", 200, 1}, {"HEAD", "/health-check", 200, 1},
      {"POST", "/meters/add", 404, 1}, {"GET", "/partial", 200, 1},     {"GET", "/nothing", 200, 1},
  };
  // The seven requests fold into six entries: the two GET /auth-test with 401 share one with count
  // 2, while GET and HEAD on /health-check stay apart. The size check also rules out entries that
  // no request explains.
  ASSERT_EQ(routes.size(), std::size(want)) << routes.dump();
  for (const auto& w : want) {
    auto e = find(w.method, w.route, w.status);
    ASSERT_TRUE(e) << w.method << " " << w.route << " " << w.status << " in " << routes.dump();
    EXPECT_EQ((*e)["count"], w.count);
    EXPECT_GE((*e)["sum"].get<double>(), 0.0);
    EXPECT_GE((*e)["sumsq"].get<double>(), 0.0);
    std::string t = (*e)["time"];
    // Times are cut to the full minute, as in 2024-03-15T08:30:00Z, which has 20 characters and
    // ends in :00Z.
    EXPECT_TRUE(t.size() == 20 && t.ends_with(":00Z")) << t;
  }
  EXPECT_EQ(fake.RouteStats().at(0).Header("Authorization"), "Bearer project-key-1");
  EXPECT_EQ(fake.RouteStats().at(0).target, "/api/v5/projects/42/routes-stats");
}

TEST(AirbrakePerformance, AHandlerThatThrowsIsCountedAs500) {
  AirbrakeFake fake;
  Notifier n(FakeOptions(fake));
  http::Handler throws = [](http::ResponseWriter&, http::Request&) { throw std::runtime_error("boom"); };
  // The wrapper has to count the request and still let the exception through. The handler set no
  // status, so the 500 expected below comes from the wrapper itself.
  EXPECT_THROW(Serve(throws, n, "GET", "/throws"), std::runtime_error);
  ASSERT_TRUE(n.Flush(10s));
  auto routes = fake.Routes();
  ASSERT_EQ(routes.size(), 1u);
  EXPECT_EQ(routes[0]["statusCode"], 500);
}

// A metric the notifier refuses does not affect the request; it is reported
// as a notice instead.
TEST(AirbrakePerformance, RefusedMetricBecomesANotice) {
  AirbrakeFake fake;
  Options o = FakeOptions(fake);
  o.maxRoutes = 1;
  Notifier n(o);
  http::Handler ok = [](http::ResponseWriter& w, http::Request&) { w.Write("ok"); };

  EXPECT_EQ(Serve(ok, n, "GET", "/a").body, "ok");
  EXPECT_EQ(Serve(ok, n, "GET", "/b").body, "ok");  // a second distinct route: refused
  // The refusal itself queues the notice, so no Flush is needed here; the count for /a is left for
  // Close to send.
  ASSERT_TRUE(fake.WaitNotices(1));
  auto notice = fake.Notices()[0].Json();
  EXPECT_NE(notice["errors"][0]["message"].get<std::string>().find("too many routes"), std::string::npos);
  EXPECT_EQ(notice["context"]["url"], "/b");

  n.Close(5s);
  // A closed notifier refuses even a route it already knows, so this refusal cannot come from the
  // limit of one route.
  EXPECT_FALSE(n.RecordRoute("GET", "/a", 200, std::chrono::system_clock::now(), 1ms));
  auto routes = fake.Routes();
  ASSERT_EQ(routes.size(), 1u) << "Close sends what is pending";
  EXPECT_EQ(routes[0]["route"], "/a");
}

// Close is bounded even when the service accepts a connection and never
// answers; the time-outs here are far beyond the test's own limit.
TEST(AirbrakeNotifier, CloseDoesNotWaitForAStuckPeer) {
  boost::asio::io_context ioc;
  // Port 0 lets the system choose a free port. Nothing calls accept, but the listening socket's
  // backlog completes the connection, so the notifier connects and then waits for an answer that
  // does not come.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  Options o;
  o.projectID = 1;
  o.projectKey = "k";
  o.environment = "production";
  o.host = "http://127.0.0.1:" + std::to_string(silent.local_endpoint().port());
  o.connectTimeout = std::chrono::minutes(30);
  o.totalTimeout = std::chrono::minutes(30);
  Notifier n(o);
  n.Notify("stuck");
  // False means the notice was still unfinished after 50 ms, which shows that the sender is really
  // stuck before Close is tried.
  EXPECT_FALSE(n.Flush(50ms));
  n.Close(100ms);
  n.Notify("after close is dropped");
}

}  // namespace
}  // namespace vorla::airbrake
