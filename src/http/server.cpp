// The server's own calls: its state made and released, the I/O threads run
// (Serve) and the shutdown. The listener (Listen, the accept loop) is in
// listener.cpp, a connection in session.cpp, the handler pool in pool.cpp.
#include "http/server.h"

#include <chrono>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "http/session.h"
#include "http/state.h"

namespace vorla::http {

namespace {

std::vector<std::shared_ptr<SessionBase>> Snapshot(State& st) {
  std::vector<std::shared_ptr<SessionBase>> out;
  std::lock_guard lk(st.mu);
  out.reserve(st.sessions.size());
  for (SessionBase* s : st.sessions) {
    if (auto sp = s->weak_from_this().lock()) out.push_back(std::move(sp));
  }
  return out;
}

}  // namespace

Server::Server(ServerOptions opts, Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->st = std::make_unique<State>(std::move(opts), std::move(handler));
}

Server::~Server() {
  State& st = *impl_->st;
  if (st.listening && !st.shutting.load()) (void)Shutdown(std::chrono::steady_clock::now());
  for (auto& c : st.iocs) c->stop();
  {
    std::unique_lock lk(st.mu);
    st.serveDone.wait(lk, [&] { return !st.serving; });
  }
  bool detached;
  {
    std::lock_guard lk(st.mu);
    detached = st.ioDetached;
  }
  if (!st.pool.Stop() || detached) {
    // A handler outlived the shutdown deadline and still uses the state:
    // leave the state to it (the process is on its way out).
    static std::mutex mu;
    static auto* abandoned = new std::vector<std::unique_ptr<State>>();
    std::lock_guard lk(mu);
    abandoned->push_back(std::move(impl_->st));
  }
}

int Server::Port() const { return impl_->st->port; }

void Server::Serve() {
  State& st = *impl_->st;
  int n = static_cast<int>(st.iocs.size());
  {
    std::lock_guard lk(st.mu);
    if (!st.listening || st.serving) return;
    st.serving = true;
    st.ioRunning = n;
    st.ioEnded.assign(static_cast<size_t>(n), 0);
  }
  std::vector<std::thread> threads;
  threads.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) {
    threads.emplace_back([&st, i] {
      // A throw out of a completion ends the connection it belonged to (its
      // handler, which holds the connection, is gone); the loop goes on.
      for (;;) {
        try {
          st.iocs[static_cast<size_t>(i)]->run();
          break;
        } catch (const std::exception& e) {
          clog::Get().Error("connection failed", {{"error", e.what()}});
        } catch (...) {
          clog::Get().Error("connection failed", {{"error", "unknown exception"}});
        }
      }
      std::lock_guard lk(st.mu);
      --st.ioRunning;
      st.ioEnded[static_cast<size_t>(i)] = 1;
      st.ioCv.notify_all();
    });
  }
  std::unique_lock lk(st.mu);
  st.ioCv.wait(lk, [&] { return st.ioRunning == 0 || st.abandon; });
  std::vector<char> ended = st.ioEnded;
  lk.unlock();
  bool detached = false;
  for (size_t i = 0; i < threads.size(); ++i) {
    if (ended[i]) {
      threads[i].join();
    } else {
      threads[i].detach();  // still in a handler past the shutdown deadline
      detached = true;
    }
  }
  lk.lock();
  st.ioDetached = st.ioDetached || detached;
  st.serving = false;
  st.serveDone.notify_all();
}

Status Server::Shutdown(std::chrono::steady_clock::time_point deadline) {
  State& st = *impl_->st;
  st.shutting.store(true);
  net::post(st.acceptor.get_executor(), [&st] {
    error_code ignored;
    st.acceptor.close(ignored);
    st.acceptRetry.cancel();
  });
  for (auto& s : Snapshot(st)) s->OnServerShutdown(false);

  Status result;
  {
    std::unique_lock lk(st.mu);
    if (!st.cv.wait_until(lk, deadline, [&] { return st.active.load() == 0; })) {
      result = Fail("context deadline exceeded");
    }
  }
  if (!result) {
    for (auto& s : Snapshot(st)) s->OnServerShutdown(true);
  }
  for (auto& g : st.guards) g.reset();
  if (!result) {
    // Serve returns now; the I/O threads end once what is left has run.
    std::lock_guard lk(st.mu);
    st.abandon = true;
    st.ioCv.notify_all();
  }
  return result;
}

}  // namespace vorla::http
