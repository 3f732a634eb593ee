// The handler pool: a bounded set of threads, started as load needs them,
// that run the requests' handlers off the I/O threads (handlers block on the
// database).
#pragma once

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace vorla::http {

// Work for the handler pool.
class Job {
 public:
  virtual ~Job() = default;
  virtual void RunHandler() = 0;
};

// A bounded pool of handler threads, started as load needs them (up to max)
// and kept until Stop.
class Pool {
 public:
  explicit Pool(int max) : max_(std::max(1, max)) {}
  ~Pool();

  void Submit(std::shared_ptr<Job> job);

  // Stop lets the workers finish the queue and end. Returns false, leaving
  // them running detached, when a handler is still busy: its owner must then
  // stay alive.
  bool Stop();

 private:
  void Work();

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Job>> queue_;
  std::vector<std::thread> threads_;
  const int max_;
  int idle_ = 0;
  int busy_ = 0;
  bool stop_ = false;
};

}  // namespace vorla::http
