// Fibers on one event loop: waits hand the loop to other fibers, and database
// statements run from fibers through the non-blocking client interface
// against a real MariaDB server, with a slow statement holding up only its
// own fiber.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/fiber.h"
#include "database/database.h"
#include "support/event.h"
#include "support/testdb.h"

namespace {

namespace db = vorla::database;
namespace fiber = vorla::fiber;
namespace net = boost::asio;
using vorla::Context;
using namespace std::chrono_literals;

const vorla::config::Database& Entry() {
  static const vorla::config::Database e =
      vorla::testing::CreateTestDatabase(vorla::testing::UniqueDBName("fiber"));
  return e;
}

// An event loop on a thread of its own, for fibers started with Go.
class Loop {
 public:
  Loop() : guard_(net::make_work_guard(ioc_)), thread_([this] { ioc_.run(); }) {}
  ~Loop() {
    guard_.reset();
    thread_.join();
  }
  void Go(std::function<void()> fn) {
    net::post(ioc_, [this, fn = std::move(fn)]() mutable { fiber::Spawn(ioc_, std::move(fn)); });
  }

 private:
  net::io_context ioc_{1};
  net::executor_work_guard<net::io_context::executor_type> guard_;
  std::thread thread_;
};

using vorla::testing::Event;

TEST(Fiber, WaitsLetOtherFibersRun) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  std::vector<std::string> order;  // touched only on the loop thread
  Event done;
  int ready = -1, stillReady = -1, timedOut = -1;
  bool inFiber = false;
  {
    net::io_context ioc{1};
    net::post(ioc, [&] {
      fiber::Spawn(ioc, [&] {
        inFiber = fiber::Current();
        order.push_back("reader waits");
        ready = fiber::WaitFd(p[0], fiber::kRead, -1ms);
        order.push_back("reader woke");
        stillReady = fiber::WaitFd(p[0], fiber::kRead, 0ms);  // not read yet
        char c;
        ASSERT_EQ(::read(p[0], &c, 1), 1);
        timedOut = fiber::WaitFd(p[0], fiber::kRead, 5ms);  // nothing left: times out
        done.Set();
      });
      fiber::Spawn(ioc, [&] {
        order.push_back("writer sleeps");
        fiber::SleepFor(2ms);
        order.push_back("writer writes");
        ASSERT_EQ(::write(p[1], "x", 1), 1);
      });
    });
    ioc.run();
  }
  ::close(p[0]);
  ::close(p[1]);
  ASSERT_TRUE(done.IsSet());
  EXPECT_TRUE(inFiber);
  EXPECT_FALSE(fiber::Current());
  EXPECT_EQ(ready, fiber::kRead);
  EXPECT_EQ(stillReady, fiber::kRead);
  EXPECT_EQ(timedOut, 0);
  EXPECT_EQ(order, (std::vector<std::string>{"reader waits", "writer sleeps", "writer writes", "reader woke"}));

  // Outside a fiber the same calls block the thread.
  ASSERT_EQ(::pipe(p), 0);
  EXPECT_EQ(fiber::WaitFd(p[0], fiber::kRead, 1ms), 0);
  EXPECT_EQ(fiber::WaitFd(p[1], fiber::kWrite, -1ms), fiber::kWrite);
  ::close(p[0]);
  ::close(p[1]);
}

int OpenDescriptors() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) n += e.path().filename() != "." ? 1 : 0;
  return n;
}

// A watch stays registered with the loop between waits (one duplicate of the
// descriptor held, the same across them), follows its owner to another loop,
// ends with the loop it was on, and never closes the owner's descriptor.
TEST(Fiber, WatchStaysRegisteredBetweenWaitsAndFollowsItsLoop) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const int before = OpenDescriptors();
  fiber::Watch watch;
  std::vector<int> got;
  std::vector<int> held;  // descriptors open after each wait
  int loopOwn = 0;        // with the loop's own (made at its first wait)
  {
    net::io_context a{1};
    net::post(a, [&] {
      fiber::Spawn(a, [&] {
        fiber::WaitFd(p[1], fiber::kWrite, -1ms);
        loopOwn = OpenDescriptors();
        ASSERT_EQ(::write(p[1], "x", 1), 1);
        got.push_back(watch.Wait(p[0], fiber::kRead, -1ms));
        held.push_back(OpenDescriptors());
        char c;
        ASSERT_EQ(::read(p[0], &c, 1), 1);
        got.push_back(watch.Wait(p[0], fiber::kRead, 2ms));  // nothing to read: times out
        held.push_back(OpenDescriptors());
        got.push_back(watch.Wait(p[0], fiber::kRead, -1ms));  // the other fiber writes
        held.push_back(OpenDescriptors());
        ASSERT_EQ(::read(p[0], &c, 1), 1);
      });
      fiber::Spawn(a, [&] {
        fiber::SleepFor(5ms);
        ASSERT_EQ(::write(p[1], "y", 1), 1);
      });
    });
    a.run();
    EXPECT_TRUE(watch.Attached());
  }
  EXPECT_EQ(got, (std::vector<int>{fiber::kRead, 0, fiber::kRead}));
  EXPECT_EQ(held, (std::vector<int>{loopOwn + 1, loopOwn + 1, loopOwn + 1}));
  // The loop has gone, and its registration with it.
  EXPECT_FALSE(watch.Attached());
  EXPECT_EQ(OpenDescriptors(), before);

  // Another loop: the watch moves there; outside a fiber it polls.
  ASSERT_EQ(::write(p[1], "z", 1), 1);
  {
    net::io_context b{1};
    net::post(b, [&] { fiber::Spawn(b, [&] { got.push_back(watch.Wait(p[1], fiber::kWrite, -1ms)); }); });
    b.run();
    EXPECT_TRUE(watch.Attached());
    watch.Detach();
    EXPECT_FALSE(watch.Attached());
  }
  EXPECT_EQ(got.back(), fiber::kWrite);
  EXPECT_EQ(watch.Wait(p[0], fiber::kRead, 1ms), fiber::kRead);
  EXPECT_EQ(OpenDescriptors(), before);
  char c;
  EXPECT_EQ(::read(p[0], &c, 1), 1) << "the owner's descriptor is open";
  ::close(p[0]);
  ::close(p[1]);
}

TEST(Fiber, DatabaseStatementsFromManyFibersOnOneLoop) {
  vorla::testing::RunSQL(Entry().Name, "DROP TABLE IF EXISTS fibers; CREATE TABLE fibers (id INT PRIMARY KEY, v INT)");
  auto pool = db::Pool::Open(Entry());
  ASSERT_TRUE(pool) << pool.error().msg;
  constexpr int kFibers = 40, kEach = 15;
  std::atomic<int> failures{0}, finished{0};
  std::mutex mu;
  std::vector<std::string> errors;
  Event all;
  {
    Loop loop;
    for (int f = 0; f < kFibers; ++f) {
      loop.Go([&, f] {
        Context ctx;
        auto fail = [&](const std::string& what) {
          failures.fetch_add(1);
          std::lock_guard lk(mu);
          errors.push_back(what);
        };
        // Each fiber's values come back to it alone, whatever ran between.
        for (int i = 0; i < kEach; ++i) {
          auto r = (*pool)->QueryRow(ctx, "SELECT ? * 1000 + ?, CONCAT('f', ?)", f, i, f);
          if (!r) fail(r.error().msg);
          else if (r->Int(0) != f * 1000 + i || r->Str(1) != "f" + std::to_string(f)) fail("wrong row");
        }
        // A transaction per fiber: even ones commit, odd ones roll back.
        auto tx = (*pool)->BeginTx(ctx);
        if (!tx) {
          fail(tx.error().msg);
        } else {
          if (auto e = (*tx)->Exec(ctx, "INSERT INTO fibers VALUES (?, ?)", f, f * 2); !e) fail(e.error().msg);
          auto st = f % 2 == 0 ? (*tx)->Commit() : (*tx)->Rollback();
          if (!st) fail(st.error().msg);
        }
        if (finished.fetch_add(1) + 1 == kFibers) all.Set();
      });
    }
    ASSERT_TRUE(all.Wait(30s));
  }
  EXPECT_EQ(failures.load(), 0) << (errors.empty() ? "" : errors.front());
  Context ctx;
  auto rows = (*pool)->Query(ctx, "SELECT id, v FROM fibers ORDER BY id");
  ASSERT_TRUE(rows) << rows.error().msg;
  ASSERT_EQ(rows->size(), size_t{kFibers / 2});
  for (size_t i = 0; i < rows->size(); ++i) {
    EXPECT_EQ(rows->rows[i].Int(0), static_cast<int64_t>(i * 2));
    EXPECT_EQ(rows->rows[i].Int(1), static_cast<int64_t>(i * 4));
  }
  // The connections opened from fibers serve blocking callers too.
  auto again = (*pool)->QueryRow(ctx, "SELECT COUNT(*) FROM fibers");
  ASSERT_TRUE(again) << again.error().msg;
  EXPECT_EQ(again->Int(0), kFibers / 2);
}

TEST(Fiber, StatementWaitingOnALockHoldsUpOnlyItsFiber) {
  vorla::testing::RunSQL(Entry().Name,
                         "DROP TABLE IF EXISTS locked; CREATE TABLE locked (id INT PRIMARY KEY, v INT);"
                         "INSERT INTO locked VALUES (1, 0)");
  auto pool = db::Pool::Open(Entry());
  ASSERT_TRUE(pool) << pool.error().msg;
  Context ctx;
  // The row is locked by a transaction of this thread's.
  auto holder = (*pool)->BeginTx(ctx);
  ASSERT_TRUE(holder) << holder.error().msg;
  ASSERT_TRUE((*holder)->Query(ctx, "SELECT v FROM locked WHERE id = 1 FOR UPDATE"));

  Event updated, other;
  std::string updateErr, otherErr = "not run";
  {
    Loop loop;
    loop.Go([&] {
      auto r = (*pool)->Exec(Context(), "UPDATE locked SET v = v + 1 WHERE id = 1");
      if (!r) updateErr = r.error().msg;
      updated.Set();
    });
    loop.Go([&] {
      Context c;
      otherErr.clear();
      for (int i = 0; i < 5; ++i) {
        auto r = (*pool)->QueryRow(c, "SELECT v FROM locked WHERE id = 1");
        if (!r) otherErr = r.error().msg;
      }
      other.Set();
    });
    // The second fiber finishes on the same loop while the first waits for
    // the lock.
    ASSERT_TRUE(other.Wait(30s));
    EXPECT_EQ(otherErr, "");
    EXPECT_FALSE(updated.IsSet());
    ASSERT_TRUE((*holder)->Commit());
    ASSERT_TRUE(updated.Wait(30s));
  }
  EXPECT_EQ(updateErr, "");
  auto v = (*pool)->QueryRow(ctx, "SELECT v FROM locked WHERE id = 1");
  ASSERT_TRUE(v) << v.error().msg;
  EXPECT_EQ(v->Int(0), 1);
}

// A server that is not there: every connection attempt from a fiber fails,
// and closes its own socket only. Another thread opens descriptors all the
// while; one of them closed under it (a stray close of a number the attempt
// had used) shows as a failed write, read or close.
TEST(Fiber, FailedConnectsCloseNoOtherDescriptor) {
  char dir[] = "/tmp/fiber-absent-XXXXXX";
  ASSERT_NE(::mkdtemp(dir), nullptr);
  vorla::config::Database entry = Entry();
  entry.Host = std::string(dir) + "/mysqld.sock";
  entry.Port = 0;
  auto pool = db::Pool::Open(entry);
  ASSERT_TRUE(pool) << pool.error().msg;

  std::atomic<bool> stop{false};
  std::atomic<int> stray{0}, pipes{0};
  std::thread racer([&] {
    while (!stop.load()) {
      int p[2];
      if (::pipe2(p, O_CLOEXEC) != 0) continue;
      char c = 'x';
      bool ok = ::write(p[1], &c, 1) == 1;
      ok = ::read(p[0], &c, 1) == 1 && c == 'x' && ok;
      ok = ::close(p[0]) == 0 && ok;
      ok = ::close(p[1]) == 0 && ok;
      if (!ok) stray.fetch_add(1);
      pipes.fetch_add(1);
    }
  });
  constexpr int kFibers = 4, kEach = 400;
  std::atomic<int> finished{0}, succeeded{0};
  Event all;
  {
    Loop loop;
    for (int f = 0; f < kFibers; ++f) {
      loop.Go([&] {
        for (int i = 0; i < kEach; ++i) {
          if ((*pool)->QueryRow(Context(), "SELECT 1")) succeeded.fetch_add(1);
        }
        if (finished.fetch_add(1) + 1 == kFibers) all.Set();
      });
    }
    EXPECT_TRUE(all.Wait(60s));
  }
  stop.store(true);
  racer.join();
  ::rmdir(dir);
  EXPECT_EQ(succeeded.load(), 0);
  EXPECT_GT(pipes.load(), 0);
  EXPECT_EQ(stray.load(), 0) << "descriptors closed under another thread, of " << pipes.load();
}

}  // namespace
