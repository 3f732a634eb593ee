// A one-shot event that tests, handlers and fibers wait on with a deadline.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace vorla::testing {

class Event {
 public:
  void Set() {
    std::lock_guard lk(mu_);
    set_ = true;
    cv_.notify_all();
  }
  bool Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, timeout, [&] { return set_; });
  }
  bool IsSet() {
    std::lock_guard lk(mu_);
    return set_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool set_ = false;
};

}  // namespace vorla::testing
