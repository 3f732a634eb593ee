#include "common/fiber.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/context/fiber.hpp>
#include <boost/context/protected_fixedsize_stack.hpp>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#define VORLA_FIBER_ASAN 1
#endif

namespace vorla::fiber {

namespace net = boost::asio;
namespace bctx = boost::context;
using boost::system::error_code;

namespace {

// Handlers format JSON and log lines; deeply nested request bodies are parsed
// recursively. The guard page below each stack turns an overflow into a
// crash instead of corruption; untouched pages cost no memory.
#ifdef VORLA_FIBER_ASAN
constexpr size_t kStackSize = 4u << 20;
#else
constexpr size_t kStackSize = 1u << 20;
#endif
constexpr size_t kStacksKept = 64;  // per I/O thread, for reuse

struct Fiber {
  net::io_context* ioc = nullptr;
  std::function<void()> fn;
  bctx::fiber loop;  // the loop's side while the fiber runs
  bctx::fiber self;  // the fiber while it waits
  const void* stackBottom = nullptr;
  size_t stackSize = 0;
#ifdef VORLA_FIBER_ASAN
  void* fake = nullptr;
  const void* loopBottom = nullptr;
  size_t loopSize = 0;
#endif
};

thread_local Fiber* tCurrent = nullptr;

// Stacks come from a per-thread cache: a fiber ends on the thread it started
// on, so its stack goes back to the cache it came from.
struct StackCache {
  std::vector<bctx::stack_context> free;
  ~StackCache() {
    bctx::protected_fixedsize_stack alloc(kStackSize);
    for (auto& sc : free) alloc.deallocate(sc);
  }
};
thread_local StackCache tStacks;

class CachedStack {
 public:
  explicit CachedStack(Fiber* f) : f_(f) {}
  bctx::stack_context allocate() {
    bctx::stack_context sc;
    if (!tStacks.free.empty()) {
      sc = tStacks.free.back();
      tStacks.free.pop_back();
    } else {
      sc = bctx::protected_fixedsize_stack(kStackSize).allocate();
    }
    f_->stackBottom = static_cast<char*>(sc.sp) - sc.size;
    f_->stackSize = sc.size;
    return sc;
  }
  void deallocate(bctx::stack_context& sc) noexcept {
#ifdef VORLA_FIBER_ASAN
    ASAN_UNPOISON_MEMORY_REGION(static_cast<char*>(sc.sp) - sc.size, sc.size);
#endif
    if (tStacks.free.size() < kStacksKept) {
      tStacks.free.push_back(sc);
      return;
    }
    bctx::protected_fixedsize_stack(kStackSize).deallocate(sc);
  }

 private:
  Fiber* f_;
};

// Switches into f (from the loop) until it waits or ends.
void Enter(Fiber* f, bctx::fiber&& fb) {
#ifdef VORLA_FIBER_ASAN
  void* fake = nullptr;
  __sanitizer_start_switch_fiber(&fake, f->stackBottom, f->stackSize);
#endif
  bctx::fiber back = std::move(fb).resume();
#ifdef VORLA_FIBER_ASAN
  __sanitizer_finish_switch_fiber(fake, nullptr, nullptr);
#endif
  tCurrent = nullptr;
  if (back) {
    f->self = std::move(back);
  } else {
    delete f;  // ended; its stack is back in the cache
  }
}

// Called on the fiber after a switch into it.
void Arrived(Fiber* f) {
#ifdef VORLA_FIBER_ASAN
  __sanitizer_finish_switch_fiber(f->fake, &f->loopBottom, &f->loopSize);
#endif
  tCurrent = f;
}

// Hands the thread back to the loop until something resumes the fiber.
void Suspend(Fiber* f) {
#ifdef VORLA_FIBER_ASAN
  __sanitizer_start_switch_fiber(&f->fake, f->loopBottom, f->loopSize);
#endif
  f->loop = std::move(f->loop).resume();
  Arrived(f);
}

void Resume(Fiber* f) { Enter(f, std::move(f->self)); }

int PollFd(int fd, int events, std::chrono::milliseconds timeout) {
  pollfd p{};
  p.fd = fd;
  if (events & kRead) p.events |= POLLIN;
  if (events & kWrite) p.events |= POLLOUT;
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int ms = -1;
    if (timeout.count() >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      ms = static_cast<int>(std::max<std::chrono::milliseconds::rep>(0, left.count()));
    }
    int n = ::poll(&p, 1, ms);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return 0;
    int ready = 0;
    // An error or hang-up reads as ready: the next call on the socket
    // reports it.
    if (p.revents & (POLLIN | POLLERR | POLLHUP)) ready |= kRead;
    if (p.revents & (POLLOUT | POLLERR | POLLHUP)) ready |= kWrite;
    return ready & events ? ready & events : events;
  }
}

}  // namespace

void Spawn(net::io_context& ioc, std::function<void()> fn) {
  auto* f = new Fiber;
  f->ioc = &ioc;
  f->fn = std::move(fn);
  bctx::fiber fb(std::allocator_arg, CachedStack(f), [f](bctx::fiber&& loop) -> bctx::fiber {
    f->loop = std::move(loop);
    Arrived(f);
    f->fn();
    f->fn = nullptr;  // what it holds goes while the stack is still there
    tCurrent = nullptr;
#ifdef VORLA_FIBER_ASAN
    __sanitizer_start_switch_fiber(nullptr, f->loopBottom, f->loopSize);
#endif
    return std::move(f->loop);
  });
  Enter(f, std::move(fb));
}

bool Current() { return tCurrent != nullptr; }

namespace {

// WaitOn waits on sd, registered with f's loop, for events or the time-out.
int WaitOn(Fiber* f, net::posix::stream_descriptor& sd, int events, std::chrono::milliseconds timeout) {
  error_code ec;
  std::optional<net::steady_timer> timer;
  int pending = 0;
  int ready = 0;
  bool timedOut = false;
  auto done = [&] {
    if (--pending == 0) Resume(f);
  };
  auto on = [&](int ev) {
    return [&, ev](error_code e) {
      if (!e && ready == 0 && !timedOut) {
        ready = ev;
        sd.cancel(ec);
        if (timer) timer->cancel();
      }
      done();
    };
  };
  if (events & kRead) {
    ++pending;
    sd.async_wait(net::posix::stream_descriptor::wait_read, on(kRead));
  }
  if (events & kWrite) {
    ++pending;
    sd.async_wait(net::posix::stream_descriptor::wait_write, on(kWrite));
  }
  if (timeout.count() >= 0) {
    ++pending;
    timer.emplace(*f->ioc);
    timer->expires_after(timeout);
    timer->async_wait([&](error_code e) {
      if (!e && ready == 0) {
        timedOut = true;
        sd.cancel(ec);
      }
      done();
    });
  }
  if (pending > 0) Suspend(f);
  return ready;
}

}  // namespace

int WaitFd(int fd, int events, std::chrono::milliseconds timeout) {
  Fiber* f = tCurrent;
  if (!f) return PollFd(fd, events, timeout);

  // The descriptor is watched by this fiber's loop only for the wait and
  // released (not closed) after it.
  net::posix::stream_descriptor sd(*f->ioc);
  error_code ec;
  sd.assign(fd, ec);
  if (ec) return PollFd(fd, events, timeout);
  int ready = WaitOn(f, sd, events, timeout);
  sd.release();
  return ready;
}

// The registrations of one loop, ended when the loop's io_context goes (its
// shutdown comes before the descriptor service's: it is made after it).
class WatchService final : public net::execution_context::service {
 public:
  static net::execution_context::id id;
  explicit WatchService(net::execution_context& ctx) : net::execution_context::service(ctx) {}
  void shutdown() override;
  std::unordered_set<Watch::State*> states;  // under WatchMu()
};
net::execution_context::id WatchService::id;

// Guards every registration's attach and detach (rare: a connection's first
// wait on a loop, its move to another, its end) and the services' lists.
std::mutex& WatchMu() {
  static std::mutex mu;
  return mu;
}

struct Watch::State {
  // The loop that watches the descriptor; read without the lock by the
  // owner's waits (a loop's end, on another thread, clears it).
  std::atomic<net::io_context*> ioc{nullptr};
  WatchService* svc = nullptr;
  std::optional<net::posix::stream_descriptor> sd;
  int fd = -1;     // the owner's descriptor
  int dupFd = -1;  // the duplicate the loop watches

  // Under WatchMu().
  void DetachLocked() {
    if (sd) {
      sd->release();  // removed from the loop, not closed
      sd.reset();
    }
    if (dupFd >= 0) ::close(dupFd);
    dupFd = -1;
    fd = -1;
    ioc.store(nullptr, std::memory_order_relaxed);
    if (svc) svc->states.erase(this);
    svc = nullptr;
  }

  bool Attach(net::io_context& loop, int ownerFd) {
    {
      std::lock_guard lk(WatchMu());
      DetachLocked();
    }
    int dup = ::fcntl(ownerFd, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return false;
    std::optional<net::posix::stream_descriptor> d;
    d.emplace(loop);
    error_code ec;
    d->assign(dup, ec);
    if (ec) {
      d.reset();
      ::close(dup);
      return false;
    }
    WatchService& service = net::use_service<WatchService>(loop);
    std::lock_guard lk(WatchMu());
    sd = std::move(d);
    dupFd = dup;
    fd = ownerFd;
    ioc.store(&loop, std::memory_order_relaxed);
    svc = &service;
    svc->states.insert(this);
    return true;
  }
};

void WatchService::shutdown() {
  std::lock_guard lk(WatchMu());
  auto all = std::move(states);
  states.clear();
  for (Watch::State* s : all) {
    s->svc = nullptr;
    s->DetachLocked();
  }
}

Watch::Watch() : s_(std::make_unique<State>()) {}

Watch::~Watch() { Detach(); }

void Watch::Detach() {
  std::lock_guard lk(WatchMu());
  s_->DetachLocked();
}

bool Watch::Attached() const { return s_->ioc.load(std::memory_order_relaxed) != nullptr; }

int Watch::Wait(int fd, int events, std::chrono::milliseconds timeout) {
  Fiber* f = tCurrent;
  if (!f) return PollFd(fd, events, timeout);
  State& s = *s_;
  if (s.ioc.load(std::memory_order_relaxed) != f->ioc || s.fd != fd) {
    if (!s.Attach(*f->ioc, fd)) return WaitFd(fd, events, timeout);
  }
  return WaitOn(f, *s.sd, events, timeout);
}

void SleepFor(std::chrono::milliseconds d) {
  Fiber* f = tCurrent;
  if (!f) {
    std::this_thread::sleep_for(d);
    return;
  }
  net::steady_timer timer(*f->ioc, d);
  timer.async_wait([f](error_code) { Resume(f); });
  Suspend(f);
}

void OffThread(const std::function<void()>& fn) {
  if (!tCurrent) return fn();
  int efd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (efd < 0) return fn();
  std::thread t;
  try {
    t = std::thread([&fn, efd] {
      fn();
      uint64_t one = 1;
      while (::write(efd, &one, sizeof one) < 0 && errno == EINTR) {
      }
    });
  } catch (const std::system_error&) {
    ::close(efd);
    return fn();
  }
  uint64_t n = 0;
  while (::read(efd, &n, sizeof n) != sizeof n) WaitFd(efd, kRead, std::chrono::milliseconds(-1));
  t.join();
  ::close(efd);
}

}  // namespace vorla::fiber
