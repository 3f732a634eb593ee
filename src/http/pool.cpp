/*
 * Runs queued jobs on worker threads: Submit queues and may add a worker, Work takes jobs in
 * order, and Stop ends the loops.
 */
#include "http/pool.h"

#include <exception>
#include <system_error>

#include "clog/clog.h"

namespace vorla::http {

Pool::~Pool() {
  for (auto& t : threads_) {
    if (t.joinable()) t.detach();
  }
}

void Pool::Submit(std::shared_ptr<Job> job) {
  std::lock_guard lk(mu_);
  queue_.push_back(std::move(job));
  if (idle_ > 0) cv_.notify_one();
  // A notified worker counts as idle until it wakes, hence the comparison with the queue length:
  // idle_ 1 with two jobs queued starts another thread.
  if (static_cast<size_t>(idle_) < queue_.size() && static_cast<int>(threads_.size()) < max_) {
    try {
      threads_.emplace_back([this] { Work(); });
    } catch (const std::system_error&) {
      // No more threads for now: the queued job waits for a free worker.
    }
  }
}

bool Pool::Stop() {
  std::unique_lock lk(mu_);
  stop_ = true;
  cv_.notify_all();
  if (busy_ > 0 || !queue_.empty()) {
    for (auto& t : threads_) t.detach();
    threads_.clear();
    return false;
  }
  std::vector<std::thread> threads = std::move(threads_);
  // Waiting workers need mu_ to wake and return; joining with it held would deadlock.
  lk.unlock();
  for (auto& t : threads) t.join();
  return true;
}

void Pool::Work() {
  std::unique_lock lk(mu_);
  for (;;) {
    while (queue_.empty() && !stop_) {
      ++idle_;
      cv_.wait(lk);
      --idle_;
    }
    if (queue_.empty()) return;
    std::shared_ptr<Job> job = std::move(queue_.front());
    queue_.pop_front();
    ++busy_;
    lk.unlock();
    try {
      job->RunHandler();
    } catch (const std::exception& e) {
      clog::Get().Error("handler pool: a request failed", {{"error", e.what()}});
    } catch (...) {
      clog::Get().Error("handler pool: a request failed", {{"error", "unknown exception"}});
    }
    // Released outside mu_ but before busy_ drops, so Stop still counts a job whose destructor
    // runs here.
    job.reset();
    lk.lock();
    --busy_;
  }
}

}  // namespace vorla::http
