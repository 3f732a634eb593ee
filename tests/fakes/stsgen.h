// An STS token generator for tests: serves the token queue table stsmq the
// way the real generator does. It takes every new request row (status "REQ0",
// empty token1), records it, and answers it as the test scripts: tokens
// (one or two), a refusal ("Error: " and digits in token1), silence, or any
// of these late. By default it answers one token at once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/error.h"
#include "config/config.h"

namespace vorla::database { class Pool; }

namespace vorla::fakes {

// One request row as the generator found it.
struct StsRequest {
  int64_t uniq = 0;
  std::string portal;
  std::string status;
  std::string command;
  std::string sgc;
  std::string edsn;
  std::string kwh;
  int64_t timeoffset = 0;
  std::string requestdatetime;
  std::string newsgc;
  std::string ti;
};

// How the generator answers one row.
struct StsAnswer {
  bool silent = false;
  std::string token1;  // a token, or a refusal ("Error: 12 ...")
  std::string token2;  // left empty for a single token
  std::string status = "COMPLETE";
  std::chrono::milliseconds delay{0};  // written this long after the row was found

  static StsAnswer Tokens(std::string t1, std::string t2 = "") {
    StsAnswer a;
    a.token1 = std::move(t1);
    a.token2 = std::move(t2);
    return a;
  }
  static StsAnswer Refuse(std::string text) {
    StsAnswer a;
    a.token1 = std::move(text);
    a.status = "ERROR";
    return a;
  }
  static StsAnswer Silent() {
    StsAnswer a;
    a.silent = true;
    return a;
  }
  StsAnswer Late(std::chrono::milliseconds d) const {
    StsAnswer a = *this;
    a.delay = d;
    return a;
  }
};

class FakeStsGen {
 public:
  struct Options {
    config::Database db;                         // the database whose queue it serves
    std::chrono::milliseconds interval{10};      // between looks at the queue
  };
  struct State {
    std::vector<StsRequest> requests;  // every row found, in order
    std::vector<int64_t> served;       // uniq of every row answered
  };
  using Script = std::function<StsAnswer(const StsRequest&)>;

  explicit FakeStsGen(Options opts);
  ~FakeStsGen();
  FakeStsGen(const FakeStsGen&) = delete;
  FakeStsGen& operator=(const FakeStsGen&) = delete;

  // Start connects and serves rows inserted from now on.
  Status Start();
  void Stop();

  // The answer to each row from now on.
  void SetScript(Script s);

  // WaitFor waits until pred(state) holds or timeout passes.
  bool WaitFor(const std::function<bool(const State&)>& pred,
               std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  bool WaitForServed(int64_t uniq, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
  State Snapshot() const;
  // The last row found for a meter; an empty request when none.
  StsRequest LastFor(const std::string& edsn) const;

  // A token as the generator makes them: 20 digits.
  static std::string NewToken();

 private:
  struct Pending {
    std::chrono::steady_clock::time_point due;
    int64_t uniq;
    StsAnswer answer;
  };
  void Loop();
  void Poll();
  void Answer(int64_t uniq, const StsAnswer& a);

  Options opts_;
  std::shared_ptr<database::Pool> pool_;
  std::thread thread_;
  int64_t lastUniq_ = 0;          // rows before Start are not served
  std::set<int64_t> seen_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stop_ = false;
  State state_;
  std::deque<Pending> pending_;
  Script script_;
};

}  // namespace vorla::fakes
