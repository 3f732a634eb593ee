/*
 * Keeps one long-lived thread per configured portal, each repeating a pass that claims queued
 * messages and delivers them on short-lived threads. smsProcesses starts the loops and joins them,
 * PortalLoop starts over after an exception, and SendPortalPass finishes claiming before it
 * delivers. The threads borrow the environment, context and database by reference, which holds
 * because each level joins its threads before it returns. The stop travels twice: as the stop
 * token for the loops and as a shared flag for the contexts.
 */
#include "comms/sms/sender.h"

#include <atomic>
#include <chrono>
#include <exception>
#include <memory>
#include <system_error>
#include <thread>
#include <vector>

#include "clog/clog.h"
#include "comms/sms/sms.h"
#include "common/tasks.h"
#include "database/sms.h"

namespace vorla::sms {

namespace {

constexpr std::chrono::seconds kPassInterval{1};

database::ClaimRule RuleOf(const config::Config& cfg, const config::SMSConfig& sms) {
  database::ClaimRule rule;
  rule.retryWindow = sms.SMSRetryWindow;
  // The cast cuts fractions off, so 1500 ms gives 1 s; the floor of 1000 keeps 0 or 400 from
  // becoming a time-out of zero.
  rule.claimTimeout = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::milliseconds(std::max(1000, cfg.Svc.SmsClaimTimeoutMs)));
  return rule;
}

void PortalLoop(const Env& env, std::stop_token st, const std::string& portal,
                const std::shared_ptr<std::atomic<bool>>& stopping) {
  for (;;) {
    auto [ctx, log] = clog::getBgLogger(env.BgContext());
    ctx.cancelled = stopping;
    try {
      while (!st.stop_requested()) {
        if (env.db) SendPortalPass(ctx, *env.db, env.cfg, portal);
        if (!tasks::Sleep(st, kPassInterval)) return;
      }
      return;
    } catch (const std::exception& e) {
      log.Error("outbound processors paniced, will need to be restarted to resume", {{"error", e.what()}});
    } catch (...) {
      log.Error("outbound processors paniced, will need to be restarted to resume");
    }
    if (!tasks::Sleep(st, kPassInterval)) return;
  }
}

}  // namespace

int SendPortalPass(const Context& ctx, database::Database& db, const config::Config& cfg, const std::string& portal) {
  const clog::Logger log = clog::Get(&ctx);
  auto it = cfg.Coms.SMS.find(portal);
  const config::SMSConfig sms = it == cfg.Coms.SMS.end() ? config::SMSConfig{} : it->second;
  const database::ClaimRule rule = RuleOf(cfg, sms);
  log.Debug("running outbound SMS processors for portal", {{"portal", portal}});

  std::vector<SMS> claimed;
  for (int i = 0; i < kClaimsPerPass && !ctx.Done(); ++i) {
    auto m = database::GetQueuedMessageForSending(ctx, db, portal, rule);
    // A failed claim still uses up one of the ten tries, so three failures leave at most seven
    // messages.
    if (!m) continue;              // this claim takes nothing; the next may
    if (m->Uniq == 0) break;       // nothing left to claim
    claimed.push_back(std::move(*m));
  }

  std::vector<std::thread> tasks;
  tasks.reserve(claimed.size());
  for (auto& m : claimed) {
    log.Debug("prepairng to send message",
              {{"portal", portal}, {"sms config", config::LogObject(sms)}, {"message", database::LogObject(m)}});
    // Holds its own message and catches everything, as an exception leaving a thread's function
    // would end the process.
    auto deliver = [&ctx, &db, &portal, m = std::move(m)]() mutable {
      try {
        RunOutboundProcessor(ctx, db, portal, std::move(m));
      } catch (const std::exception& e) {
        // The row stays claimed and is taken again after the claim time-out.
        clog::Get(&ctx).Error("failed processing SMS message", {{"error", e.what()}});
      } catch (...) {
        clog::Get(&ctx).Error("failed processing SMS message");
      }
    };
    try {
      // Passed as an lvalue, so the thread gets a copy and deliver still owns the message if no
      // thread can be started.
      tasks.emplace_back(deliver);
    } catch (const std::system_error&) {
      deliver();  // no thread to be had: deliver it here
    }
  }
  for (auto& t : tasks) t.join();
  return static_cast<int>(tasks.size());
}

void smsProcesses(const Env& env, std::stop_token st) {
  // Set at the stop: claims end, and a gateway call under way is cut short.
  auto stopping = std::make_shared<std::atomic<bool>>(false);
  // Runs at once when the stop was already requested, so the flag is set before the first loop
  // starts.
  std::stop_callback onStop(st, [stopping] { stopping->store(true); });
  std::vector<std::thread> loops;
  for (const auto& [portal, _] : env.cfg.Coms.SMS) {
    loops.emplace_back([&env, st, portal, stopping] { PortalLoop(env, st, portal, stopping); });
  }
  for (auto& t : loops) t.join();
}

}  // namespace vorla::sms
