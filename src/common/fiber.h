// Fibers on an I/O thread's event loop: a handler that only waits on sockets
// (the database's) runs on a small stack of its own on the loop thread, and
// each wait hands the thread back to the loop instead of blocking it. So a
// request costs no hand-over to another thread, and a slow statement holds
// up only its own request.
//
// WaitFd and SleepFor are the waits: inside a fiber they suspend it, anywhere
// else they block the calling thread (poll, sleep), so code that calls them
// runs the same on a pool thread.
//
// Fibers of one thread take turns at their waits: state kept per thread
// (thread_local) must not be held across a wait, and a lock held across one
// must never be wanted by another fiber of the same thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace boost::asio { class io_context; }

namespace vorla::fiber {

inline constexpr int kRead = 1;
inline constexpr int kWrite = 2;

// Spawn starts fn in a new fiber on the calling thread, which must be the
// thread running ioc (an I/O thread inside one of ioc's handlers). fn runs at
// once up to its first wait; its later parts run from ioc's handlers. fn
// must not throw.
void Spawn(boost::asio::io_context& ioc, std::function<void()> fn);

// Current is true inside a fiber.
bool Current();

// WaitFd waits until fd is ready for any of events (kRead, kWrite) or
// timeout has passed (negative: no limit). Returns the events that are
// ready, 0 on time-out.
int WaitFd(int fd, int events, std::chrono::milliseconds timeout);

// Watch keeps a descriptor registered with the loop of the fiber that last
// waited on it, for as long as it is used there: a connection that stays on
// one I/O thread waits on its socket without registering and removing it with
// the loop each time. A wait from another loop's fiber moves it there; a wait
// outside any fiber polls. The registration holds a duplicate of the
// descriptor, so the owner may close its own at any time: the loop never
// watches a number that has been given to something else. Not for waits of
// two threads at once (one owner at a time, as a pooled connection has).
class Watch {
 public:
  Watch();
  ~Watch();
  Watch(const Watch&) = delete;
  Watch& operator=(const Watch&) = delete;

  // Wait is WaitFd on fd through the registration.
  int Wait(int fd, int events, std::chrono::milliseconds timeout);
  // Detach ends the registration (nothing when there is none).
  void Detach();
  // Attached tells whether a loop watches the descriptor now.
  bool Attached() const;

  struct State;

 private:
  std::unique_ptr<State> s_;
};

// SleepFor waits for d.
void SleepFor(std::chrono::milliseconds d);

// OffThread runs fn to its end on a thread of its own: inside a fiber the
// fiber waits for it and its loop goes on meanwhile; anywhere else fn runs
// on the calling thread. For a blocking call that has no sound non-blocking
// form. fn runs outside any fiber, so its waits block; it must not throw.
void OffThread(const std::function<void()>& fn);

}  // namespace vorla::fiber
