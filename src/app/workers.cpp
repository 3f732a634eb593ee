/*
 * Keeps named background threads in one list, which stopping takes out under the mutex and joins
 * with it free, so a worker calling Names or Start meanwhile isn't blocked.
 */
#include "app/workers.h"

#include "common/tasks.h"

namespace vorla::app {

bool Sleep(std::stop_token st, std::chrono::milliseconds d) { return tasks::Sleep(st, d); }

void Workers::Start(std::string name, std::function<void(std::stop_token)> fn) {
  std::lock_guard lk(mu_);
  threads_.emplace_back(std::move(name), std::jthread([fn = std::move(fn)](std::stop_token st) { fn(st); }));
}

void Workers::StopAll() {
  std::vector<std::pair<std::string, std::jthread>> ts;
  {
    std::lock_guard lk(mu_);
    ts.swap(threads_);
  }
  // Ask all before joining any, so their shutdowns overlap.
  for (auto& [_, t] : ts) t.request_stop();
  for (auto& [_, t] : ts)
    if (t.joinable()) t.join();
}

std::vector<std::string> Workers::Names() const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& [n, _] : threads_) out.push_back(n);
  return out;
}

}  // namespace vorla::app
