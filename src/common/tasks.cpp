/*
 * Runs each task on a detached thread and tracks them all in one registry, whose mutex guards the
 * flag, the count and the stop source. Go raises the count and the thread lowers it once the
 * function is done; StopAll and WaitIdle wait for zero.
 */
#include "common/tasks.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace vorla::tasks {

namespace {

struct Registry {
  std::mutex mu;
  std::condition_variable cv;
  std::stop_source stop;
  bool stopping = false;
  int busy = 0;
};

// Never destroyed: detached tasks may still touch it while the process exits.
Registry& registry() {
  static auto* r = new Registry;
  return *r;
}

}  // namespace

bool Go(std::function<void(std::stop_token)> fn) {
  auto& r = registry();
  std::stop_token st;
  {
    std::lock_guard lk(r.mu);
    if (r.stopping) return false;
    // Counted under the same lock as the check of stopping, before the thread exists, so StopAll
    // cannot overlook a task about to start.
    ++r.busy;
    st = r.stop.get_token();
  }
  std::thread([&r, st, fn = std::move(fn)]() mutable {
    fn(st);
    fn = nullptr;  // what it holds goes before the task counts as ended
    std::lock_guard lk(r.mu);
    --r.busy;
    r.cv.notify_all();
  }).detach();
  return true;
}

bool Sleep(std::stop_token st, std::chrono::milliseconds d) {
  std::mutex m;
  std::condition_variable_any cv;
  std::unique_lock lk(m);
  // The predicate is never true, so only the time or a stop request ends the wait, not a spurious
  // wakeup.
  cv.wait_for(lk, st, d, [] { return false; });
  return !st.stop_requested();
}

void StopAll() {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  r.stopping = true;
  r.stop.request_stop();
  r.cv.wait(lk, [&r] { return r.busy == 0; });
}

void Resume() {
  auto& r = registry();
  std::lock_guard lk(r.mu);
  r.stopping = false;
  // A stop request cannot be withdrawn, so new tasks need a new source.
  r.stop = std::stop_source();
}

bool WaitIdle(std::chrono::milliseconds timeout) {
  auto& r = registry();
  std::unique_lock lk(r.mu);
  return r.cv.wait_for(lk, timeout, [&r] { return r.busy == 0; });
}

}  // namespace vorla::tasks
