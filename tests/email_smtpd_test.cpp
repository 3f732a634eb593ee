// The e-mail sender against a real SMTP server: Debian's aiosmtpd
// (tests/fakes/smtpd_real.py) on the loopback host, with and without
// STARTTLS. The server parses every message with Python's e-mail package, so
// these tests read what a standards-following receiver makes of the mail
// form: Date, Message-ID, the MIME headers, an encoded Subject and the body
// in either transfer encoding, decoded back to what was queued.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "comms/email/email.h"
#include "comms/email/smtp.h"
#include "config/config.h"
#include "support/testlog.h"

extern char** environ;

namespace vorla {
namespace {

namespace fs = std::filesystem;

constexpr const char* kUser = "mailer";
constexpr const char* kPassword = "smtpd-pass-Wombat-42";

// Debian's interpreter, the one python3-aiosmtpd installs for (a python3
// found first on the PATH may be another).
constexpr const char* kPython = "/usr/bin/python3";

bool HaveAiosmtpd() {
  return std::system((std::string(kPython) + " -c 'import aiosmtpd' >/dev/null 2>&1").c_str()) == 0;
}

std::string ReadFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One aiosmtpd process, stopped (by its pid) when the object goes.
class RealSMTPD {
 public:
  explicit RealSMTPD(bool tls) {
    char tmpl[] = "/tmp/vorla-smtpd-XXXXXX";
    dir_ = mkdtemp(tmpl);
    const std::string script = std::string(VORLA_SOURCE_DIR) + "/tests/fakes/smtpd_real.py";
    std::vector<std::string> args = {kPython, script, dir_.string(), kUser, kPassword};
    if (tls) args.push_back("--tls");
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, kPython, nullptr, nullptr, argv.data(), environ) != 0) pid_ = -1;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (pid_ > 0 && !fs::exists(dir_ / "port") && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fs::exists(dir_ / "port")) port_ = static_cast<uint16_t>(std::stoi(ReadFile(dir_ / "port")));
  }
  ~RealSMTPD() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  uint16_t Port() const { return port_; }
  std::string CAFile() const { return (dir_ / "cert.pem").string(); }
  // The n-th message taken (1-based), once its file is there.
  nlohmann::json Message(int n) const {
    const fs::path p = dir_ / (std::to_string(n) + ".json");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(p) && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (!fs::exists(p)) return nullptr;
    return nlohmann::json::parse(ReadFile(p));
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

class RealSMTPTest : public ::testing::TestWithParam<bool> {
 protected:
  static void SetUpTestSuite() {
    testing::StartTestLog(true);
    testing::AddSecret(kPassword);
    testing::AddSecret(email::Base64(std::string("\0mailer\0", 8) + kPassword));
  }
  void SetUp() override {
    if (!HaveAiosmtpd()) GTEST_SKIP() << "python3-aiosmtpd is not installed (scripts/deps.sh installs it)";
    server_ = std::make_unique<RealSMTPD>(GetParam());
    ASSERT_NE(server_->Port(), 0) << "the SMTP server did not start";
    if (GetParam()) cfg_.Svc.SmtpCAFile = server_->CAFile();
    cfg_.Svc.SmtpTimeoutMs = 10000;
    ctx_.cfg = &cfg_;
    portal_.FromAddr = "billing@example.com";
    portal_.MailFrom = "Demo Utility";
    portal_.Server = "127.0.0.1";
    portal_.Port = server_->Port();
    portal_.Username = kUser;
    portal_.Password = kPassword;
  }

  std::unique_ptr<RealSMTPD> server_;
  config::Config cfg_;
  config::EmailConfig portal_;
  Context ctx_;
};

TEST_P(RealSMTPTest, TheReceiverReadsBackWhatWasQueued) {
  struct Case {
    const char* what;
    std::string subject;
    std::string body;
    const char* cte;
  };
  const std::string longLine(1500, 'x');
  const std::vector<Case> cases = {
      {"ASCII", "Your bill", "Hello.\n.\nBye", "8bit"},
      {"UTF-8 subject and body", "Rechnung für März – 5 €, long enough to need more than one encoded word",
       "Grüße,\nЗдравствуйте = 1 \n.\n", "8bit"},
      {"a line longer than 998 octets goes quoted-printable", "Long", "a " + longLine + " é\nend", "quoted-printable"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto st = email::sendEmail(ctx_, "ann@example.org", c.subject, c.body, portal_);
    ASSERT_TRUE(st) << st.error().msg;
    const nlohmann::json m = server_->Message(++n);
    ASSERT_FALSE(m.is_null());
    EXPECT_EQ(m["tls"], GetParam());
    EXPECT_EQ(m["authenticated"], true);
    EXPECT_EQ(m["mail_from"], "billing@example.com");
    EXPECT_EQ(m["mail_options"], nlohmann::json::array({"BODY=8BITMIME"}));
    EXPECT_EQ(m["rcpt_tos"], nlohmann::json::array({"ann@example.org"}));
    EXPECT_EQ(m["defects"], nlohmann::json::array());
    const auto& h = m["headers"];
    EXPECT_EQ(h["To"], "ann@example.org");
    EXPECT_EQ(h["From"], "Demo Utility <billing@example.com>");
    EXPECT_EQ(h["Subject"], c.subject);
    EXPECT_EQ(h["MIME-Version"], "1.0");
    EXPECT_TRUE(m["date_parses"]) << h["Date"];
    EXPECT_TRUE(std::regex_match(h["Message-ID"].get<std::string>(),
                                 std::regex("<[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"
                                            "@example\\.com>")))
        << h["Message-ID"];
    EXPECT_EQ(m["content_type"], "text/plain");
    EXPECT_EQ(m["charset"], "utf-8");
    EXPECT_EQ(m["cte"], c.cte);
    // The body as queued; the sender ends the last line.
    std::string want = c.body;
    if (want.back() != '\n') want += '\n';
    EXPECT_TRUE(m["body"] == want) << m["body"].get<std::string>().substr(0, 200);
    // Every line of the raw message within the 998-octet limit.
    std::istringstream raw(m["raw"].get<std::string>());
    for (std::string line; std::getline(raw, line);) EXPECT_LE(line.size(), 998u);
  }

}

INSTANTIATE_TEST_SUITE_P(StartTLS, RealSMTPTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "WithStartTLS" : "Plain"; });

}  // namespace
}  // namespace vorla
