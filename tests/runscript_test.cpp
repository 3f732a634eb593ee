// scripts/run.sh as an integrator stops it: by the script's pid, with SIGINT,
// SIGTERM or SIGHUP (a supervisor, `timeout`, an IDE's stop button, a closed
// terminal). The service stops first, then its MariaDB, and the script ends
// only once both are gone. A port already taken is refused before anything
// starts. The script runs this build's binary (VORLA_BINARY) on a MariaDB of
// its own in a scratch directory, made and seeded by the first run.
#include <dirent.h>
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/httpclient.h"
#include "support/process.h"
#include "support/readfile.h"

namespace {

namespace fs = std::filesystem;
using vorla::testing::ReadFile;

// The children of a process, by name (the comm of /proc/<pid>/stat).
std::vector<std::pair<pid_t, std::string>> Children(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile(e.path() / "stat");
    // "pid (comm) state ppid ..."; comm may hold spaces, so take it to the last ')'.
    const auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    if (std::atoi(stat.c_str() + close + 4) == parent)
      out.emplace_back(std::atoi(name.c_str()), stat.substr(open + 1, close - open - 1));
  }
  return out;
}

bool Gone(pid_t pid) { return kill(pid, 0) != 0 && errno == ESRCH; }

class RunScript : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/vorla-runscript-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  static void TearDownTestSuite() {
    if (!dir_.empty()) fs::remove_all(dir_);
  }
  void SetUp() override {
    if (std::string(VORLA_BINARY).empty()) GTEST_SKIP() << "a build of some parts only has no binary to run";
  }

  // Starts the script on a free port with its output in a file of its own.
  pid_t Start(const std::string& tag, int port, const fs::path& runDir) {
    out_ = (dir_ / (tag + ".out")).string();
    return vorla::testing::SpawnProcess(
        {"/bin/bash", std::string(VORLA_SOURCE_DIR) + "/scripts/run.sh"}, out_, out_,
        {"VORLA_BINARY=" + std::string(VORLA_BINARY), "VORLA_RUN_DIR=" + runDir.string(),
         "VORLA_PORT=" + std::to_string(port)});
  }
  bool WaitForOutput(const std::string& text, pid_t script, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      if (ReadFile(out_).find(text) != std::string::npos) return true;
      if (kill(script, 0) != 0) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
  }

  static fs::path dir_;
  std::string out_;
};
fs::path RunScript::dir_;

TEST_F(RunScript, EachStopSignalEndsTheServiceThenTheDatabaseThenTheScript) {
  // The demo's own phone numbers, which the demo configuration's SMS region
  // must accept.
  const std::string demo = ReadFile(std::string(VORLA_SOURCE_DIR) + "/db/demo.sql");
  std::smatch phone;
  ASSERT_TRUE(std::regex_search(demo, phone, std::regex(R"(\+1876[0-9]{7})")));

  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    const int port = vorla::testing::FreePort();
    ASSERT_GT(port, 0);
    const pid_t script = Start(std::string("sig") + std::to_string(sig), port, dir_ / "run");
    ASSERT_GT(script, 0);
    // The first run makes and seeds the database: give it time.
    ASSERT_TRUE(WaitForOutput("VorlaAPI is up at http://localhost:" + std::to_string(port), script,
                              std::chrono::seconds(180)))
        << ReadFile(out_);

    pid_t service = 0, db = 0;
    for (const auto& [pid, name] : Children(script)) {
      if (name == "vorlaapi") service = pid;
      if (name == "mariadbd") db = pid;
    }
    ASSERT_GT(service, 0) << "no service under the script";
    ASSERT_GT(db, 0) << "no MariaDB under the script";
    EXPECT_EQ(vorla::testing::Do(port, "GET", "/health-check").status, 200);
    auto valid = vorla::testing::Do(port, "GET", "/messaging/sms/validate?portal=demo&phoneNumber=%2B" +
                                                     phone.str().substr(1),
                                    "", {{"Authorization", "Basic ZGVtbzpkZW1vLXBhc3N3b3Jk"}});  // demo:demo-password
    EXPECT_EQ(valid.status, 200) << valid.body;

    ASSERT_EQ(kill(script, sig), 0);
    EXPECT_EQ(vorla::testing::WaitProcess(script, std::chrono::seconds(60)), 128 + sig);
    // By the time the script has ended, both are gone.
    EXPECT_TRUE(Gone(service)) << "the service outlived the script";
    EXPECT_TRUE(Gone(db)) << "MariaDB outlived the script";
    if (!Gone(service)) kill(service, SIGKILL);
    if (!Gone(db)) kill(db, SIGKILL);
    // The service had its graceful stop, its database still there.
    const std::string out = ReadFile(out_);
    EXPECT_NE(out.find("Server gracefully stopped"), std::string::npos) << out;
  }
}

TEST_F(RunScript, RefusesATakenPortBeforeStartingAnything) {
  // Something else listens on the port (on every address, as the service would).
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = 0;
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  const fs::path runDir = dir_ / "taken";
  const pid_t script = Start("taken", port, runDir);
  ASSERT_GT(script, 0);
  EXPECT_EQ(vorla::testing::WaitProcess(script, std::chrono::seconds(60)), 1);
  ::close(fd);
  const std::string out = ReadFile(out_);
  EXPECT_NE(out.find("port " + std::to_string(port) + " is already in use"), std::string::npos) << out;
  EXPECT_EQ(out.find("VorlaAPI is up"), std::string::npos) << out;
  EXPECT_FALSE(fs::exists(runDir)) << "the script went on to set up its database";
}

}  // namespace
