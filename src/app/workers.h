// Background workers: each runs on a thread of its own until the service
// stops. A worker sleeps through Sleep, which wakes early when the stop is
// asked, so every loop ends at its next wake-up.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace vorla::app {

// Sleep waits for d or until a stop is requested; false when stopping.
bool Sleep(std::stop_token st, std::chrono::milliseconds d);

class Workers {
 public:
  ~Workers() { StopAll(); }
  // Start runs fn on a thread of its own.
  void Start(std::string name, std::function<void(std::stop_token)> fn);
  // StopAll asks every worker to stop and waits for them.
  void StopAll();
  std::vector<std::string> Names() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, std::jthread>> threads_;
};

}  // namespace vorla::app
