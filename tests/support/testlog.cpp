#include "support/testlog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include <nlohmann/json.hpp>

#include "clog/clog.h"

namespace vorla::testing {

namespace {

struct LogState {
  std::mutex mu;
  bool started = false;
  std::set<std::string> secrets;  // each as written raw and as a JSON string body
  std::streamoff checked = 0;     // bytes of the file already searched
};

LogState& state() {
  static auto* s = new LogState;  // never destroyed: the last checks run late
  return *s;
}

// After every test, the lines it logged are searched.
class SecretsListener : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo&) override { CheckLogForSecrets(); }
  void OnTestProgramEnd(const ::testing::UnitTest& unit) override {
    // A failed run keeps its log for reading.
    if (unit.Passed()) ::unlink(TestLogPath().c_str());
  }
};

std::string ReadFrom(std::streamoff from) {
  std::ifstream in(TestLogPath(), std::ios::binary);
  in.seekg(from);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

const std::string& TestLogPath() {
  static const std::string path = "/tmp/vorla-test-" + std::to_string(::getpid()) + ".log";
  return path;
}

void StartTestLog(bool debug) {
  auto& s = state();
  std::lock_guard lk(s.mu);
  if (s.started) return;
  clog::Options opts;
  opts.debug = debug;
  opts.path = TestLogPath();
  clog::NewLogger(nullptr, opts);
  // NewLogger keeps a logger built before: make sure the lines reach our file.
  const std::string marker = "test log of process " + std::to_string(::getpid());
  clog::Get().Info(marker);
  clog::Flush();
  if (ReadFrom(0).find(marker) == std::string::npos)
    throw std::runtime_error("the process logger was built before testing::StartTestLog: use it instead of "
                             "clog::NewLogger, or secrets in the log go unchecked");
  s.started = true;
  ::testing::UnitTest::GetInstance()->listeners().Append(new SecretsListener);
}

std::string TestLogText() {
  clog::Flush();
  return ReadFrom(0);
}

void AddSecret(const std::string& value) {
  if (value.size() < 6) return;
  auto& s = state();
  std::lock_guard lk(s.mu);
  s.secrets.insert(value);
  // A JSON log line carries the value escaped.
  const std::string quoted = nlohmann::json(value).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  s.secrets.insert(quoted.substr(1, quoted.size() - 2));
}

void CheckLogForSecrets() {
  auto& s = state();
  std::set<std::string> secrets;
  std::string text;
  {
    std::lock_guard lk(s.mu);
    if (!s.started) return;
    clog::Flush();
    text = ReadFrom(s.checked);
    // A line still being written is searched the next time.
    const size_t end = text.rfind('\n');
    text.resize(end == std::string::npos ? 0 : end + 1);
    s.checked += static_cast<std::streamoff>(text.size());
    secrets = s.secrets;
  }
  int reported = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line) && reported < 5;) {
    for (const auto& secret : secrets) {
      if (line.find(secret) == std::string::npos) continue;
      ADD_FAILURE() << "a log line carries the secret \"" << secret << "\":\n" << line.substr(0, 2000);
      ++reported;
      break;
    }
  }
}

}  // namespace vorla::testing
