// The process as a whole: command line, start-up failures and the graceful
// stop, run as a real process where the exit status matters.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.h"
#include "http/mux.h"
#include "http/server.h"
#include "support/httpclient.h"
#include "support/process.h"
#include "support/rawconn.h"
#include "support/readfile.h"
#include "support/testdb.h"


namespace {

struct ProcResult {
  int status = -1;  // exit status, or -signal
  std::string out, err;
};

using vorla::testing::ReadFile;

std::string TempDir() {
  static std::string dir = [] {
    char tmpl[] = "/tmp/vorla-startup-XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  return dir;
}

std::string WriteTemp(const std::string& name, const std::string& text) {
  std::string p = TempDir() + "/" + name;
  std::ofstream(p) << text;
  return p;
}

// Starts the service binary with args; output goes to files.
pid_t Spawn(const std::vector<std::string>& args, const std::string& tag,
            const std::vector<std::string>& env = {}) {
  std::vector<std::string> argv{VORLA_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return vorla::testing::SpawnProcess(argv, TempDir() + "/" + tag + ".out", TempDir() + "/" + tag + ".err", env);
}

ProcResult Wait(pid_t pid, const std::string& tag, std::chrono::seconds limit = std::chrono::seconds(60)) {
  ProcResult r;
  r.status = vorla::testing::WaitProcess(pid, limit);
  r.out = ReadFile(TempDir() + "/" + tag + ".out");
  r.err = ReadFile(TempDir() + "/" + tag + ".err");
  return r;
}

ProcResult RunBinary(const std::vector<std::string>& args, const std::string& tag) { return Wait(Spawn(args, tag), tag); }

using vorla::testing::FreePort;

// Polls the health check until it answers 200, within 30 seconds.
bool AnswersHealthCheck(int port) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (vorla::testing::Do(port, "GET", "/health-check").status == 200) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// Waits until the file holds the text, within 30 seconds.
bool WaitForText(const std::string& file, const std::string& text) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (ReadFile(file).find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

// The configuration of a service on the test database entry, listening on
// port; `more` goes above the database table (top-level keys, other tables).
std::string ServiceConfig(const vorla::config::Database& entry, int port, const std::string& more) {
  return "Environment = \"local\"\nPort = \"127.0.0.1:" + std::to_string(port) + "\"\n" + more +
         "\n[Database.master]\nName = \"" + entry.Name + "\"\nHost = \"" + entry.Host +
         "\"\nUser = \"root\"\nPort = 0\nDriver = \"mysql\"\n";
}

std::string ConfigWith(const std::string& dbEntry, const std::string& extra = "") {
  return "Environment = \"local\"\nPort = \"127.0.0.1:0\"\n" + extra + "\n[Database.master]\n" + dbEntry;
}

TEST(CommandLine, VersionHelpAndBadFlags) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;  // expected substring of standard output
    std::string err;  // expected substring of standard error
  };
  const std::string version = std::string("VorlaAPI version ") + VORLA_API_VERSION + "\n  Build date " +
                              VORLA_BUILD_DATE + "\n";
  std::vector<Case> cases = {
      {{"-version"}, 0, version, ""},
      {{"--version", "-config", "/nonexistent/file.toml"}, 0, version, ""},
      {{"-config", "/nonexistent/file.toml", "-version"}, 0, version, ""},
      {{"-h"}, 0, "", "Run with an alternative file (default \"config.toml\")"},
      {{"-help"}, 0, "", "Display version and build info and quit"},
      {{"-bogus"}, 2, "", "flag provided but not defined: -bogus"},
      {{"-config"}, 2, "", "flag needs an argument: -config"},
      {{"-config", "/nonexistent/file.toml"}, 1, "", "error reading config file:"},
      {{"--config=/nonexistent/other.toml"}, 1, "", "error reading config file:"},
  };
  int i = 0;
  for (const auto& c : cases) {
    auto r = RunBinary(c.args, "cl" + std::to_string(i++));
    EXPECT_EQ(r.status, c.status) << testing::PrintToString(c.args) << "\n" << r.err;
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << testing::PrintToString(c.args);
    }
    EXPECT_NE(r.err.find(c.err), std::string::npos) << testing::PrintToString(c.args) << "\n" << r.err;
  }
}

TEST(StartUp, FatalFailuresExitWithStatusOne) {
  struct Case {
    std::string name;
    std::string config;
    std::string err;
  };
  std::vector<Case> cases = {
      {"unknown-key", ConfigWith("Name = \"x\"\n", "NoSuchSetting = 1"), "error parsing config file:"},
      {"unknown-nested-key", ConfigWith("Name = \"x\"\nHostname = \"h\"\n"), "Hostname"},
      {"wrong-type", "Port = 8080\n", "error parsing config file:"},
      {"no-master-entry", "Environment = \"local\"\nPort = \"127.0.0.1:0\"\n", "unknown driver"},
      {"capitalised-driver",
       ConfigWith("Name = \"x\"\nHost = \"/nonexistent.sock\"\nPort = 0\nDriver = \"MySQL\"\n"), "unknown driver"},
      {"unreachable-database",
       ConfigWith("Name = \"x\"\nHost = \"/nonexistent/mysqld.sock\"\nPort = 0\nDriver = \"mysql\"\nUser = \"u\"\n"),
       "mysqld.sock"},
      // Said before the database is tried, in one line with the file and why.
      {"missing-tls-certificate",
       ConfigWith("Name = \"x\"\nHost = \"/nonexistent/mysqld.sock\"\nPort = 0\nDriver = \"mysql\"\n",
                  "[SSL]\nCert = \"/nonexistent/tls/server.crt\"\nKey = \"/nonexistent/tls/server.key\""),
       "listen: failed to load TLS certificate \"/nonexistent/tls/server.crt\": No such file or directory"},
  };
  for (const auto& c : cases) {
    auto path = WriteTemp(c.name + ".toml", c.config);
    auto r = RunBinary({"-config", path}, c.name);
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << "\n" << r.err;
  }
}

// The real service on the test database: it answers, and SIGINT stops it
// with status 0 and the two shutdown lines.
TEST(StartUp, ServesAndStopsOnInterrupt) {
  auto entry = vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("startup"));
  const int port = FreePort();
  ASSERT_GT(port, 0);
  std::string cfg = "Environment = \"local\"\nPort = \"127.0.0.1:" + std::to_string(port) +
                    "\"\n[Database.master]\nName = \"" + entry.Name + "\"\nHost = \"" + entry.Host +
                    "\"\nUser = \"root\"\nPort = 0\nDriver = \"mysql\"\nTimeZone = \"America/Jamaica\"\n";
  auto path = WriteTemp("serve.toml", cfg);
  pid_t pid = Spawn({"--config=" + path}, "serve");
  ASSERT_TRUE(AnswersHealthCheck(port));
  // SIGHUP with the log on standard error: said, and the service goes on.
  kill(pid, SIGHUP);
  ASSERT_TRUE(WaitForText(TempDir() + "/serve.err", "SIGHUP ignored"));
  auto resp = vorla::testing::Do(port, "GET", "/health-check");
  EXPECT_EQ(resp.status, 200);
  EXPECT_NE(resp.body.find("\"alive\":true"), std::string::npos);
  kill(pid, SIGINT);
  auto r = Wait(pid, "serve");
  EXPECT_EQ(r.status, 0) << r.err;
  // The first line names the version and the address it listens on.
  const std::string first = r.err.substr(0, r.err.find('\n'));
  EXPECT_NE(first.find(std::string("starting VorlaAPI version ") + VORLA_API_VERSION + " on 127.0.0.1:" +
                       std::to_string(port)),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Shutting down server..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Server gracefully stopped"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("No FCM token provided, push notifications disabled."), std::string::npos) << r.err;
}

// Log rotation: with VORLA_LOG_FILE, the file is moved away and SIGHUP opens
// the name again; later lines go to the new file, none is lost or written to
// the moved one, and the service keeps serving.
TEST(StartUp, HangUpReopensTheLogFile) {
  auto entry = vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("sighup"));
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string cfg = ServiceConfig(entry, port, "SystemUserToken = \"hup-token\"");
  const std::string logFile = TempDir() + "/service.log", rotated = logFile + ".1";
  pid_t pid = Spawn({"-config", WriteTemp("hup.toml", cfg)}, "hup", {"VORLA_LOG_FILE=" + logFile});
  ASSERT_TRUE(AnswersHealthCheck(port));
  ASSERT_TRUE(WaitForText(logFile, "starting VorlaAPI version"));

  ASSERT_EQ(std::rename(logFile.c_str(), rotated.c_str()), 0);
  kill(pid, SIGHUP);
  ASSERT_TRUE(WaitForText(logFile, "SIGHUP: log file reopened"));
  const vorla::testing::HttpHeaders auth = {{"Authorization", "token system:hup-token"}};
  EXPECT_EQ(vorla::testing::Do(port, "GET", "/auth-test", "", auth).status, 200);
  EXPECT_TRUE(WaitForText(logFile, "handling request for /auth-test"));
  kill(pid, SIGINT);
  auto r = Wait(pid, "hup");
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string before = ReadFile(rotated);
  EXPECT_NE(before.find("starting VorlaAPI version"), std::string::npos) << before;
  EXPECT_EQ(before.find("handling request for /auth-test"), std::string::npos) << before;
}

// Under load, SIGTERM stops the service as SIGINT does: no new connection is
// taken, a request in flight (its body still to come) is answered, every
// reply sent is whole, and the exit status is 0. Before, a header field of
// 64 KiB is refused and the process goes on serving.
TEST(StartUp, StopsGracefullyOnTerminateUnderLoad) {
  auto entry = vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("sigterm"));
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string cfg = ServiceConfig(entry, port, "SystemUserToken = \"term-token\"");
  pid_t pid = Spawn({"-config", WriteTemp("term.toml", cfg)}, "term");
  ASSERT_TRUE(AnswersHealthCheck(port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  {
    vorla::testing::HttpClient c(port);
    auto r = c.DoRaw("GET /health-check HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(64 << 10, 'v') + "\r\n\r\n");
    EXPECT_EQ(r.status, 431) << r.error;
  }
  ASSERT_EQ(vorla::testing::Do(port, "GET", "/health-check").status, 200);

  const vorla::testing::HttpHeaders auth = {{"Authorization", "token system:term-token"}};
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, bad{0};
  std::vector<std::thread> load;
  for (int i = 0; i < 4; ++i) {
    load.emplace_back([&, i] {
      vorla::testing::HttpClient c(port);
      while (!stop.load()) {
        auto r = c.Do("GET", i % 2 ? "/auth-test" : "/health-check", "", auth);
        if (r.status == 200) {
          ++ok;
        } else if (r.status != 0) {
          ++bad;  // a reply, but not the right one
        }
      }
    });
  }
  // A request in flight: authenticated, its body not yet sent.
  vorla::testing::RawConn inFlight(port);
  inFlight.Send("POST /auth-test HTTP/1.1\r\nHost: h\r\nAuthorization: token system:term-token\r\n"
                "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  EXPECT_EQ(inFlight.ReadUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  while (ok.load() < 50 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }

  kill(pid, SIGTERM);
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (ReadFile(TempDir() + "/term.err").find("Shutting down server...") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  inFlight.Send("hello");
  std::string reply = inFlight.ReadUntil("}}");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK\r\n")) << reply;
  EXPECT_NE(reply.find("Connection: close\r\n"), std::string::npos) << reply;

  auto r = Wait(pid, "term");
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Shutting down server..."), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Server gracefully stopped"), std::string::npos) << r.err;
  EXPECT_GE(ok.load(), 50);
  EXPECT_EQ(bad.load(), 0);
}

// SIGINT under load on the handler pool: every request the service took in
// (its request line is in the log) gets its whole reply, the background
// loops end although the credit sender sleeps for an hour between passes,
// and the exit status is 0.
TEST(StartUp, StopsOnInterruptAnsweringEveryAcceptedRequest) {
  auto entry = vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("sigint"));
  vorla::testing::RunSQL(entry.Name, R"SQL(
    INSERT INTO portals (portal, portalname) VALUES ('demo', 'Demo');
    INSERT INTO meters (portal, serialnumber, id, account, locid, com, created)
      VALUES ('demo', 'M1', 'D1', 'A1', 'L1', 'STS', '2020-01-01 00:00:00');
  )SQL");
  const int port = FreePort();
  ASSERT_GT(port, 0);
  const std::string cfg =
      ServiceConfig(entry, port, "SystemUserToken = \"int-token\"\n[Service]\nSetCreditPollMs = 3600000");
  pid_t pid = Spawn({"-config", WriteTemp("int.toml", cfg)}, "int");
  ASSERT_TRUE(AnswersHealthCheck(port));
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);

  constexpr int kClients = 12;
  const vorla::testing::HttpHeaders auth = {{"Authorization", "token system:int-token"}};
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::mutex mu;
  std::map<long, int> status;  // request number -> reply status (0: none)
  std::vector<std::thread> load;
  for (int i = 0; i < kClients; ++i) {
    load.emplace_back([&, i] {
      vorla::testing::HttpClient c(port);
      for (long k = 0; !stop.load(); ++k) {
        const long n = i * 1000000L + k;
        auto r = c.Do("GET", "/meters/get-meter?portal=demo&serialnumber=M1&n=" + std::to_string(n), "", auth);
        if (r.status == 200) ++answered;
        std::lock_guard lk(mu);
        status[n] = r.status;
      }
    });
  }
  while (answered.load() < 200 && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  kill(pid, SIGINT);
  auto r = Wait(pid, "int");
  stop = true;
  for (auto& t : load) t.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("Server gracefully stopped"), std::string::npos) << r.err;

  // Every request whose line the service logged was answered, and right.
  const std::string marker = "handling request for /meters/get-meter?portal=demo&serialnumber=M1&n=";
  int taken = 0, unanswered = 0;
  for (size_t at = r.err.find(marker); at != std::string::npos; at = r.err.find(marker, at + 1)) {
    const long n = std::strtol(r.err.c_str() + at + marker.size(), nullptr, 10);
    ++taken;
    auto it = status.find(n);
    if (it == status.end() || it->second != 200) {
      ++unanswered;
      ADD_FAILURE() << "request " << n << " was taken in but got "
                    << (it == status.end() ? std::string("nothing") : std::to_string(it->second));
    }
  }
  EXPECT_GE(taken, 200);
  EXPECT_EQ(unanswered, 0);
  for (const auto& [n, st] : status) EXPECT_TRUE(st == 200 || st == 0) << "request " << n << ": " << st;
}

// The graceful stop with a request in flight, on a router of the test's own:
// a request that ends within the grace period lets the stop succeed; one
// that runs past it makes the stop fail.
class GracefulStop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { vorla::app::BlockInterrupt(); }
};

int StopWithRequestInFlight(std::chrono::milliseconds handlerTime, std::chrono::milliseconds grace,
                            int* replyStatus, int sig = SIGINT) {
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false;
  vorla::http::ServeMux mux;
  mux.Handle("/slow", [&](vorla::http::ResponseWriter& w, vorla::http::Request&) {
    {
      std::lock_guard lk(mu);
      entered = true;
    }
    cv.notify_all();
    std::this_thread::sleep_for(handlerTime);  // the work in flight
    w.WriteHeader(200);
    w.Write("done");
  });
  vorla::http::ServerOptions so;
  so.address = "127.0.0.1:0";
  so.ioThreads = 1;
  so.handlerThreads = 2;
  vorla::http::Server srv(so, [&mux](vorla::http::ResponseWriter& w, vorla::http::Request& r) { mux.ServeHTTP(w, r); });
  EXPECT_TRUE(srv.Listen());
  std::thread client([&] { *replyStatus = vorla::testing::Do(srv.Port(), "GET", "/slow").status; });
  std::thread signaller([&] {
    std::unique_lock lk(mu);
    cv.wait(lk, [&] { return entered; });
    kill(getpid(), sig);
  });
  int code = vorla::app::ServeUntilInterrupt(srv, grace);
  signaller.join();
  client.join();
  return code;
}

TEST_F(GracefulStop, ShortRequestFinishesAndStopSucceeds) {
  for (int sig : {SIGINT, SIGTERM}) {
    int status = 0;
    EXPECT_EQ(StopWithRequestInFlight(std::chrono::milliseconds(300), std::chrono::seconds(5), &status, sig), 0)
        << strsignal(sig);
    EXPECT_EQ(status, 200) << strsignal(sig);
  }
}

TEST_F(GracefulStop, LongRequestMakesStopFail) {
  int status = 0;
  EXPECT_EQ(StopWithRequestInFlight(std::chrono::milliseconds(3000), std::chrono::milliseconds(500), &status), 1);
}

}  // namespace
