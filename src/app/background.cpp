#include "app/background.h"

#include <algorithm>
#include <cstdlib>

#include "clog/clog.h"
#include "comms/email/email.h"
#include "comms/fcm/fcm.h"
#include "comms/sms/sender.h"
#include "connector/ami.h"
#include "connector/pipes.h"
#include "database/database.h"
#include "meter/coms.h"
#include "meter/meter.h"
#include "meter/scheduler.h"
#include "wallet/sync.h"

namespace vorla::app {

Status createSocketFiles(const Env& env) {
  auto [ctx, log] = clog::getBgLogger(env.BgContext());
  std::string dir = connector::PipeDir(&env.cfg);
  if (auto st = connector::CreatePipeDir(dir); !st) {
    log.Error("failed creating directory for socket files", {{"error", st.error().msg}});
    return st;
  }
  if (!env.db) return Fail("failed fetching list of supported com types: no database");
  auto coms = meter::SupportedComs(ctx, *env.db);
  if (!coms) {
    log.Error("failed fetching list of supported com types", {{"error", coms.error().msg}});
    return Fail(coms.error(), "failed fetching list of supported com types: ");
  }
  auto managed = connector::ami::ManagedComs(ctx, *env.db);
  std::vector<std::string> names;
  for (const auto& [_, com] : *coms) {
    if (std::find(managed.begin(), managed.end(), com.Com) == managed.end()) continue;
    // A name from the catalogue that cannot be a file name gets no pipe.
    if (auto st = connector::CheckComTypeName(com.Com); !st) {
      log.Error("refused com type name for a connector pipe", {{"com-type", com.Com}, {"error", st.error().msg}});
      continue;
    }
    names.push_back(com.Com);
  }
  if (auto st = connector::CreatePipes(dir, names); !st) {
    clog::PlainLog(st.error().msg);
    return st;
  }
  return {};
}

void runBackgroundTasks(const Env& env, Workers& workers) {
  // The pipes come first: senders rely on them. Without them the service
  // cannot command meters, so it ends here (the failure is logged above).
  // The pending-disconnection and request time-out loops start only once the
  // pipes exist, not beside their creation: their first pass runs at once,
  // and a disconnection sent into a pipe not yet made would fail and be
  // recorded as failed although nothing was wrong with the meter.
  if (auto st = createSocketFiles(env); !st) {
    clog::Flush();
    std::_Exit(1);
  }
  workers.Start("meterPending",
                [&env](std::stop_token st) { meter::meterPending(env.BgContext(), env.db.get(), st); });
  workers.Start("timeoutRequests",
                [&env](std::stop_token st) { meter::timeoutRequests(env.BgContext(), env.db.get(), st); });
  // Delayed MLPP credits stored by this or an earlier run (or another instance).
  workers.Start("pendingCredits",
                [&env](std::stop_token st) { meter::pendingCredits(env.BgContext(), env.db.get(), st); });
  // The kWh wallets of ForcePortal, rewritten from their journals once a day.
  workers.Start("syncUnitWallets",
                [&env](std::stop_token st) { wallet::syncUnitWallets(env.BgContext(), env.db.get(), st); });
  if (env.cfg.Coms.SendSms) {
    workers.Start("smsProcesses", [&env](std::stop_token st) { sms::smsProcesses(env, st); });
  }
  if (env.cfg.Coms.SendEmail) {
    workers.Start("emailProcesses",
                  [&env](std::stop_token st) { email::emailProcesses(env.BgContext(), env.db.get(), st); });
  }
  if (!env.cfg.FcmToken.empty()) {
    workers.Start("fcmProcesses", [&env](std::stop_token st) { fcm::fcmProcesses(env.BgContext(), env.db.get(), st); });
  }
}

}  // namespace vorla::app
