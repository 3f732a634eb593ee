// A head-end connector for tests: holds the pipes of some com types open for
// reading, parses every line the service writes, records it, and answers
// through the service's AMI call-back the way each test scripts it (success,
// failure, silence, delay). By default it records and stays silent.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vorla::fakes {

// One line read from a pipe.
struct ReceivedLine {
  std::string comType;
  std::string line;     // as written, without the line feed
  nlohmann::json json;  // the parsed line; discarded when it is not JSON
  bool parsed = false;

  std::string ReqID() const;
  std::string Command() const;
  std::vector<std::string> Serials() const;  // serial_number of each meter entry
};

// What the connector answers to one line.
struct Reply {
  enum class Kind { Silent, Success, Fail };
  Kind kind = Kind::Silent;
  std::chrono::milliseconds delay{0};  // the call-back leaves this long after the line
  // Meter entries of the call-back ("data"); empty: {"serial_number": ...}
  // for each meter of the line.
  std::vector<nlohmann::ordered_json> data;
  std::string source = "fakeconnector";  // query parameter source
  std::string portal;                    // query parameter portal, left out when empty
  std::optional<std::string> rawBody;    // sent as is instead of the built body

  static Reply Silent() { return {}; }
  static Reply Success(std::vector<nlohmann::ordered_json> data = {}) {
    Reply r;
    r.kind = Kind::Success;
    r.data = std::move(data);
    return r;
  }
  static Reply Failure(std::vector<nlohmann::ordered_json> data = {}) {
    Reply r;
    r.kind = Kind::Fail;
    r.data = std::move(data);
    return r;
  }
};

// One call-back sent: the HTTP status and body of the service's answer, or
// the error that kept it from being answered.
struct CallbackResult {
  std::string reqID;
  std::string body;  // what was sent
  int status = 0;
  std::string answer;
  std::string error;
};

class FakeConnector {
 public:
  struct Options {
    std::string dir;                    // the pipe directory
    std::vector<std::string> comTypes;  // one pipe each: "<com type>.fifo"
    bool createPipes = true;            // make missing pipes (and the directory, 0700)
    std::string callbackHost = "127.0.0.1";
    uint16_t callbackPort = 0;          // 0: no call-backs, whatever the script says
    int pipeSize = 0;                   // F_SETPIPE_SZ for each pipe; 0 keeps the system's
  };
  // What WaitFor's predicate sees.
  struct State {
    std::vector<ReceivedLine> lines;
    std::vector<CallbackResult> callbacks;
  };
  using Script = std::function<Reply(const ReceivedLine&)>;

  explicit FakeConnector(Options opts);
  ~FakeConnector();
  FakeConnector(const FakeConnector&) = delete;
  FakeConnector& operator=(const FakeConnector&) = delete;

  // Start opens every pipe for reading and starts reading; once it returns
  // the service's open of these pipes succeeds.
  Status Start();
  // Stop closes the pipes and ends the threads; call-backs not yet due are
  // dropped.
  void Stop();

  // The reply to each line from now on (default: silence).
  void SetScript(Script s);
  // Runs on the reader thread for each line, before it is recorded and
  // answered: a test can look at the database as the connector sees it.
  void SetOnLine(std::function<void(const ReceivedLine&)> f);

  // WaitFor waits until pred(state) holds or timeout passes; pred runs under
  // the connector's lock and must not call back into it.
  bool WaitFor(const std::function<bool(const State&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForLines(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForCallbacks(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

  std::vector<ReceivedLine> Lines() const;
  std::vector<CallbackResult> Callbacks() const;

  // The call-back body for a line and a reply.
  static std::string CallbackBody(const ReceivedLine& line, const Reply& reply);

 private:
  struct Pipe {
    std::string comType;
    int readFd = -1;
    int holdFd = -1;  // our own writer, so the reader never sees end of file
    std::string partial;
  };
  struct Pending {
    std::chrono::steady_clock::time_point due;
    ReceivedLine line;
    Reply reply;
  };

  void ReadLoop();
  void SendLoop();
  void HandleLine(const std::string& comType, std::string text);
  CallbackResult Post(const ReceivedLine& line, const Reply& reply) const;
  void ClosePipes();

  Options opts_;
  std::vector<Pipe> pipes_;
  int wake_[2] = {-1, -1};
  std::thread reader_;
  std::thread sender_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;  // state changed
  std::condition_variable sendCv_;      // a call-back was queued, or stop
  bool stop_ = false;
  bool started_ = false;
  State state_;
  std::deque<Pending> pending_;
  Script script_;
  std::function<void(const ReceivedLine&)> onLine_;
};

}  // namespace vorla::fakes
