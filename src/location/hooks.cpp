#include "location/hooks.h"

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "clog/clog.h"
#include "config/config.h"
#include "connector/connector.h"
#include "database/customers.h"
#include "database/mq.h"
#include "database/wallets.h"

namespace vorla::location {

namespace {

// The threads of the delayed credit commands. Each waits for its delay (or
// a stop), runs its command, and ends; the process-wide instance waits at
// exit for those still sending.
class CreditTasks {
 public:
  static CreditTasks& Instance() {
    static CreditTasks tasks;
    return tasks;
  }

  void Start(std::chrono::minutes delay, std::function<void()> fn) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) return;
      ++busy_;
    }
    std::thread([this, delay, fn = std::move(fn)]() mutable {
      bool run;
      {
        std::unique_lock lock(mu_);
        if (delay > std::chrono::minutes::zero()) cv_.wait_for(lock, delay, [this] { return stopping_; });
        run = !stopping_;
      }
      if (run) fn();
      fn = nullptr;  // the copies it holds go before the task counts as done
      std::lock_guard lock(mu_);
      --busy_;
      cv_.notify_all();  // under the lock: the instance may be gone once it is released
    }).detach();
  }

  void Stop() {
    std::unique_lock lock(mu_);
    stopping_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return busy_ == 0; });
  }

  bool Wait(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [this] { return busy_ == 0; });
  }

 private:
  ~CreditTasks() { Stop(); }

  std::mutex mu_;
  std::condition_variable cv_;
  bool stopping_ = false;
  int busy_ = 0;
};

}  // namespace

void StopCreditTasks() { CreditTasks::Instance().Stop(); }

bool WaitCreditTasks(std::chrono::milliseconds timeout) { return CreditTasks::Instance().Wait(timeout); }

void sendCmd(const Context& ctx, database::Pool& pool, const std::string& portal, std::string_view cmd,
             const database::Meter& meter) {
  auto log = clog::Get(&ctx);
  auto req = connector::New();
  req.AddMeter(meter);
  req.Cmd = std::string(cmd);
  if (log.Enabled(clog::Level::Debug)) log.Debug("request to send to connector", {{"req", connector::LogObject(req)}});

  if (cmd == connector::kSetCredit) {
    // A balance that cannot be read leaves units out of the command.
    if (auto customer = database::GetCustomer(ctx, pool, portal, meter.Account)) {
      if (auto wallet = database::GetUnitWalletOfCustomer(ctx, pool, *customer, meter.Units))
        req.Units = static_cast<float>(wallet->Balance);
    }
  }

  if (auto st = database::AddToMQ(ctx, pool, req, meter); !st) {
    log.Error("failed to write to the MQ table", {{"cmd", connector::LogObject(req)}, {"error", st.error().msg}});
    return;
  }
  // A failed send is logged by the sender; the queue row times out.
  (void)req.Send(ctx, meter.Com);
}

void postMoveHooks(const Context& ctx, const std::shared_ptr<database::Pool>& pool, const std::string& portal,
                   LinkMode mode, const database::Meter& meter) {
  if (meter.Com != kMLPPComType) return;
  // The change is committed: its commands go out even when the request ends now.
  Context c = ctx;
  c.cancelled.reset();
  c.deadline.reset();

  switch (mode) {
    case LinkMode::MoveOut:
    case LinkMode::Remove:
      sendCmd(c, *pool, portal, connector::kUnenrollPPM, meter);
      return;
    case LinkMode::MoveIn:
    case LinkMode::Add: {
      sendCmd(c, *pool, portal, connector::kEnrollPPM, meter);
      // The credit task keeps copies of all it needs: it outlives the request.
      auto cfg = std::make_shared<const config::Config>(ctx.cfg ? *ctx.cfg : config::Config{});
      int minutes = 0;
      if (auto it = cfg->AmiConfig.find(portal); it != cfg->AmiConfig.end()) minutes = it->second.MlppSetcreditDelay;
      Context taskCtx;
      taskCtx.rqID = ctx.rqID;
      taskCtx.user = ctx.user;
      CreditTasks::Instance().Start(std::chrono::minutes(std::max(minutes, 0)),
                                    [taskCtx, cfg, pool, portal, meter]() mutable {
                                      taskCtx.cfg = cfg.get();
                                      sendCmd(taskCtx, *pool, portal, connector::kSetCredit, meter);
                                    });
      return;
    }
  }
}

}  // namespace vorla::location
