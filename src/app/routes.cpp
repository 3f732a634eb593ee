#include "app/routes.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include "airbrake/airbrake.h"
#include "handlers/amicallback.h"
#include "handlers/balanceadj.h"
#include "handlers/amicontrol.h"
#include "handlers/customers.h"
#include "handlers/handlers.h"
#include "handlers/import.h"
#include "handlers/location.h"
#include "handlers/meterreads.h"
#include "handlers/messaging.h"
#include "handlers/meters.h"
#include "handlers/sts.h"
#include "handlers/systemuser.h"
#include "handlers/tariff.h"
#include "handlers/transactions.h"
#include "handlers/units.h"
#include "handlers/vorlacards.h"
#include "handlers/walletroutes.h"
#include "handlers/vendorbatch.h"
#include "handlers/vendorreports.h"
#include "handlers/vendormgmt.h"
#include "systemusers/systemuser.h"
#include "systemusers/tenancy.h"

namespace vorla::app {

namespace {

using http::RunOn;
using namespace handlers;

// The routers: how the routes of one resource log their request line and
// refuse a wrong method.
constexpr Router kStandard{LogRequest, http::RefuseMethod};
constexpr Router kCustomers{logCustomersRequest, http::RefuseMethod};
constexpr Router kSts{logStsRequest, http::RefuseMethod};
constexpr Router kAmiControl{logAmiControlRequest, http::RefuseMethodShort};
constexpr Router kUnits{logUnitsRequest, http::RefuseMethodShort};
constexpr Router kMessaging{logMessagingRequest, http::RefuseMethod};

// Every route, one row each. A subtree row (path ending in "/") answers the
// paths below it that no longer row serves.
constexpr Route kRoutes[] = {
    // methods  path                        handler             access  router  runs on
    {"", "/health-check", healthCheckHandler, kOpen, nullptr, RunOn::IOThread},
    {"", "/auth-test", authTestHandler, kAuth, nullptr, RunOn::Fiber},
    {"GET", "/units/list", unitListHandler, kAuth, &kUnits},

    // /systemuser/: accounts, permissions and API tokens.
    {"GET", "/systemuser/get", getUserInfo, kAuth, &kStandard},
    {"POST", "/systemuser/create", createSystemUser, kAuth, &kStandard},
    {"POST", "/systemuser/update", updateUserInfo, kAuth, &kStandard},
    {"POST", "/systemuser/password/update", updateUserPass, kAuth, &kStandard},
    {"GET", "/systemuser/perms/get", getUserPermsList, kAuth, &kStandard},
    {"GET", "/systemuser/get-perms", getUserPermsList, kAuth, &kStandard, RunOn::Pool, Body::Small,
     "depricated URL called for getUserPermsList"},
    {"POST", "/systemuser/perms/update", updateUserPerms, kAuth, &kStandard},
    {"GET", "/systemuser/token/get", getUserAPIToken, kAuth, &kStandard},
    {"GET", "/systemuser/token/generate", generateAuthToken, kAuth, &kStandard},
    {"GET", "/systemuser/generate-token", generateAuthToken, kAuth, &kStandard, RunOn::Pool, Body::Small,
     "depricated URL called for generateAuthToken"},
    {"", "/systemuser/", unknownSystemUserEndpoint, kAuth, &kStandard},

    // /meters/: the registry, com types, reads, the connectors' call-back.
    {"GET", "/meters/get-meter", getMeter, kAuth, &kStandard},
    {"GET", "/meters/com-types/get-supported", getSupportedComs, kOpen, &kStandard},
    {"POST", "/meters/ami-control/callback", amiMeterCallback, kOpen, &kStandard},
    {"GET", "/meters/ami-control/is-holiday", amiHoliday, kOpen, &kStandard},
    {"GET", "/meters/get-last-sts-token", getLastSTSToken, kAuth, &kStandard},
    {"GET", "/meters/avg-usage", getMeterUsageInfo, kAuth, &kStandard},
    {"GET", "/meters/get-meters", getMetersHandler, kOpen, &kStandard},
    {"POST", "/meters/com-types/update-meter-coms", updateMeterComType, kAuth, &kStandard},
    {"POST", "/meters/com-types/validate-mlpp", validateMLPPStatus, kAuth, &kStandard},
    {"POST", "/meters/reads/insert", insertMeterReads, kAuth, &kStandard, RunOn::Pool, Body::File},
    {"GET", "/meters/reads/get", getMeterReads, kAuth, &kStandard},
    {"", "/meters/", unknownMeterPath, kAuth, &kStandard},
    // The command is the path element after the prefix.
    {"POST", "/meters/ami-control/", amiControlHandler, kAuth, &kAmiControl},
    {"POST", "/meters/coms/sts/", stsCommandHandler, kAuth, &kSts},
    {"POST", "/sts/", stsCommandHandler, kAuth, &kSts},

    // /customers/ and /location/.
    {"GET", "/customers/get-customer", getCustomerDetails, kAuth, &kCustomers},
    {"POST", "/customers/set-customer-pin", updateEmailOrPin, kAuth, &kCustomers},
    {"POST", "/customers/set-customer-email", updateEmailOrPin, kAuth, &kCustomers},
    {"POST", "/customers/set-customer-lumo5", updateLumo5, kAuth, &kCustomers},
    // The wallet and unit views, the unit-wallet reconciliation and the
    // arrears reports ("viewunit" and the tenancy checked by the handlers).
    {"GET", "/customers/units", customerUnitDetails, kAuth, &kCustomers},
    {"GET", "/customers/wallet/get-value", customersGetWalletValue, kAuth, &kCustomers},
    {"GET", "/customers/wallet/get-values", customersGetWalletValues, kAuth, &kCustomers},
    {"GET", "/customers/get-accounts-with-positive-wallets", customersWithPositiveCurrencyWall, kAuth, &kCustomers},
    {"POST", "/customers/reconcile-unit-wallet", unitWalletReconcile, PermittedBy(unitWalletReconcilePermitted),
     &kCustomers},
    {"GET", "/customers/arrears/all-owed-arrears", customersArrearsHandler, kAuth, &kCustomers},
    {"GET", "/customers/arrears/get-arrears/by-type", customersArrearsByType, kAuth, &kCustomers},
    {"GET", "/customers/arrears/get-arrears/for-customer", customersArrearsForCustomer, kAuth, &kCustomers},
    {"", "/customers/", unknownEndpoint, kAuth, &kCustomers},
    {"GET", "/location/get-location", getLocation, kAuth, &kStandard},
    {"POST", "/location/move-customer", moveCustomer, kAuth, &kStandard},
    {"POST", "/location/swap-meter", swapMeter, kAuth, &kStandard},
    {"POST", "/location/add-meter", addMeter, kAuth, &kStandard},
    {"POST", "/location/remove-meter", removeMeter, kAuth, &kStandard},
    {"", "/location/", unknownEndpoint, kAuth, &kStandard},

    {"POST", "/tariff/create", createTariff, kAuth, &kStandard},
    {"GET", "/tariff/all/get", tariffListHandler, kAuth, &kStandard},
    {"GET", "/tariff/current/get", getCurrentTariff, kAuth, &kStandard},
    {"GET", "/tariff/historical/get", getHistoricalTariff, kAuth, &kStandard},
    {"GET", "/tariff/future/get", getFutureTariff, kAuth, &kStandard},
    {"GET", "/tariff/all/by-start-date/get", getTariffByStartDate, kAuth, &kStandard},
    {"DELETE", "/tariff/delete-empty", deleteEmptyTariff, kAuth, &kStandard},
    {"POST", "/tariff/move-meters", moveMetersToTariff, kAuth, &kStandard},
    {"POST", "/tariff/fixed/update", updateFixedCharge, kAuth, &kStandard},
    {"POST", "/tariff/kva-fixed/update", updateKVAFixedCharge, kAuth, &kStandard},
    {"POST", "/tariff/future/create", createFutureRatePlans, kAuth, &kStandard},
    {"POST", "/tariff/current/update", updateCurrentRatePlan, kAuth, &kStandard},
    {"DELETE", "/tariff/historical/delete", deleteRatePlan, kAuth, &kStandard},
    {"DELETE", "/tariff/future/delete", deleteFutureRatePlans, kAuth, &kStandard},
    {"GET", "/tariff/fuel-charge/all-tariffs-avg", getAllTariffFuelChargeAvg, kAuth, &kStandard},
    {"POST", "/tariff/fuel-charge/update-all-tariffs", updateAllTariffFuelCharge, kAuth, &kStandard},
    {"", "/tariff/", unknownEndpoint, kAuth, &kStandard},

    // /transactions/: the permissions are the handlers' ("transdump" for the
    // dump, "bulkadj" for the reversal and the adjustments), checked after the
    // method and before the body (PermittedBy).
    {"GET", "/transactions/dump", dumpTransactonDetails, PermittedBy(transactionsPermitted), &kStandard},
    {"GET", "/transactions/receipt", transactionReceipt, kAuth, &kStandard, RunOn::Fiber},
    {"POST", "/transactions/reverse", transactionReversal, PermittedBy(transactionsPermitted), &kStandard},
    {"POST", "/transactions/adjust", transactionAdj, PermittedBy(transactionsPermitted), &kStandard, RunOn::Pool,
     Body::File},
    {"", "/transactions/", unknownTransactionsPath, kAuth, &kStandard},

    // /vorlacards/: verify, activate and generate prepaid cards (the mode is
    // the path element after the prefix). The handler logs its request line,
    // checks the method and then the permission "vcactivate" (a GET's also
    // before its body).
    {"", "/vorlacards/", vorlaCardsHandler, PermittedBy(vorlaCardsPermitted), nullptr},
    // /wallet/ and /arrears/ ("bulkadj" for apply-to-arrears, checked by the
    // handler after the method, and before the body).
    {"GET", "/wallet/apply-to-arrears", applyWalletToArrears, PermittedBy(applyWalletToArrearsPermitted), &kStandard},
    {"GET", "/wallet/get-all-wallet-balances", accountsWithPositiveWallet, kAuth, &kStandard},
    {"", "/wallet/", unknownEndpoint, kAuth, &kStandard},
    {"GET", "/arrears/list-types", listArrearsTypes, kAuth, &kStandard},
    {"", "/arrears/", unknownEndpoint, kAuth, &kStandard},
    // /vendormgmt/: vendor groups. Intake is open to the portal's users; the
    // return checks "mgvendor" or "selfmgvend" itself (a user with neither is
    // refused before the body).
    {"POST", "/vendormgmt/payment/receive", receiveVendorPayment, kAuth, &kStandard},
    {"POST", "/vendormgmt/payment/return", returnVendorPayment, PermittedBy(vendorReturnPermitted), &kStandard},
    // /vendormgmt/: cashier batches, the vend-mode change and the available
    // balances. The old balances path warns and checks its method itself;
    // so does the scheduled batch close, with its own request line.
    {"GET", "/vendormgmt/batch/get", vendorBatchInfo, kAuth, &kStandard},
    {"GET", "/vendormgmt/batch/close", closeVendorBatch, kAuth, &kStandard},
    {"POST", "/vendormgmt/change-vend-mode", changeVendorVendMode, PermittedBy(vendorManagerPermitted), &kStandard},
    {"GET", "/vendormgmt/get-balances-group", getBalancesForVendorGroup, kAuth, &kStandard},
    {"GET", "/vendormgmt/get-balances-vendors", getBalancesForVendors, kAuth, &kStandard},
    {"", "/vendormgmt/get-balances", getBalancesDeprecated, kAuth, &kStandard},
    {"", "/vendormgmt/batch-close", vendorBatchClose, PermittedBy(vendorBatchClosePermitted), nullptr},
    {"GET", "/vendor/report", vendorReportHandler, kAuth, &kStandard},
    {"", "/vendormgmt/", unknownEndpoint, kAuth, &kStandard},

    {"GET", "/messaging/sms/send", sendSMS, kAuth, &kMessaging},
    {"GET", "/messaging/sms/validate", validateSMSNum, kAuth, &kMessaging},
    {"GET", "/messaging/email/send", sendEmail, kAuth, &kMessaging},
    {"GET", "/messaging/email/validate", validateEmailAddr, kAuth, &kMessaging},
    {"POST", "/messaging/fcm/register", registerFCMDevice, kAuth, &kMessaging},
    {"POST", "/messaging/fcm/send", sendFCMMessage, kAuth, &kMessaging},
    {"POST", "/messaging/format/tokens", formatTokenedMessage, kAuth, &kMessaging},
    {"POST", "/messaging/format", formatCustomerMessages, kAuth, &kMessaging},
    {"", "/messaging/", unknownMessagingPath, kAuth, &kMessaging},

    // /file-importer/trinity/: CSV files of customers, locations and meters
    // (the mode is the path element after the prefix) and the key lists.
    // Both handlers log their request line and check the method themselves.
    {"", "/file-importer/trinity/", trinityFileImportHandler, Permission("trinity"), nullptr, RunOn::Pool,
     Body::File},
    {"", "/file-importer/trinity/get-keys", getImportKeyMappings, Permission("trinity"), nullptr},
    // /file-importer/balance-adj/<target>[/<type>]: arrears and wallet
    // adjustment files; the handler logs its request line and checks the method.
    {"", "/file-importer/balance-adj/", balanceAdjFileImportHandler, Permission("trinity"), nullptr, RunOn::Pool,
     Body::File},

    // Every path no other row matches: 501.
    {"", "/", rootHandler, kOpen},
};

// True when method is one of the space-separated methods.
bool Takes(std::string_view methods, std::string_view method) {
  while (!methods.empty()) {
    const size_t sp = methods.find(' ');
    if (methods.substr(0, sp) == method) return true;
    if (sp == std::string_view::npos) break;
    methods.remove_prefix(sp + 1);
  }
  return false;
}

// The route's own part: the router's request line, the deprecation warning,
// the method check, then the handler.
http::Handler Serve(const Env& env, const Route& route) {
  return [&env, &route](http::ResponseWriter& w, http::Request& r) {
    if (route.router || !route.deprecated.empty() || !route.methods.empty()) {
      auto [ctx, log] = getLogger(env, r);
      if (route.router) route.router->requestLine(ctx, log, r);
      if (!route.deprecated.empty()) log.Warn(route.deprecated);
      if (!route.methods.empty() && !Takes(route.methods, r.method)) {
        (route.router ? route.router->refuseMethod : http::RefuseMethod)(log, w, r.method, route.methods);
        return;
      }
    }
    route.handler(env, w, r);
  };
}

}  // namespace

std::span<const Route> Routes() { return kRoutes; }

namespace {

// The file imports running at once: a request of a file route takes a slot
// once its credentials pass and before its body is read, and holds it until
// its handler is done (or the connection ends; a read import until its
// background task ends); with every slot taken, or every slot of its
// portal's share, it is answered 503 and its body is never read.
class ImportSlots {
 public:
  ImportSlots(int max, int perPortal) : max_(max), perPortal_(perPortal) {}
  // Take gives the slot as a hold for the request, or null when all are
  // taken (share false) or all of the portal's share (share true).
  std::shared_ptr<void> Take(const std::string& portal, bool& share) {
    share = false;
    if (max_ <= 0 && perPortal_ <= 0) return std::make_shared<int>(0);
    std::lock_guard lk(st_->mu);
    if (max_ > 0 && st_->used >= max_) return nullptr;
    auto [it, fresh] = st_->byPortal.try_emplace(portal, 0);
    if (perPortal_ > 0 && it->second >= perPortal_) {
      share = true;
      return nullptr;
    }
    ++st_->used;
    ++it->second;
    // The hold keeps the counts alive: a request may end after the routes.
    return std::shared_ptr<void>(st_.get(), [st = st_, portal](void*) {
      std::lock_guard lk(st->mu);
      --st->used;
      if (auto it = st->byPortal.find(portal); it != st->byPortal.end() && --it->second <= 0) st->byPortal.erase(it);
    });
  }

 private:
  struct State {
    std::mutex mu;
    int used = 0;
    std::unordered_map<std::string, int> byPortal;  // only portals holding a slot
  };
  const int max_;
  const int perPortal_;
  std::shared_ptr<State> st_ = std::make_shared<State>();
};

// The portal a file import is counted for: the one it names when that is a
// portal the acting user may act in; otherwise (none, a portal that does not
// exist or is another tenant's) the user's own, "*" for a user of every
// portal. So no parameter takes a user's imports past its own share.
std::string importPortal(const Env& env, http::Request& r) {
  const std::string named = r.query.Get("portal");
  if (!named.empty() && systemusers::CheckPortal(r.ctx, *env.db, named)) return named;
  const auto& u = systemusers::Get(r.ctx);
  return u.IsSystem || u.Portal.empty() ? std::string("*") : u.Portal;
}

bool takeImportSlot(ImportSlots& slots, const Env& env, http::ResponseWriter& w, http::Request& r) {
  const std::string portal = importPortal(env, r);
  bool share = false;
  r.hold = slots.Take(portal, share);
  if (r.hold) return true;
  auto [ctx, log] = getLogger(env, r);
  if (share) {
    log.Warn("file import refused: the most file imports of one portal at once are running",
             {{"URI", r.path}, {"portal", portal}, {"MaxFileImportsPerPortal", env.cfg.Svc.FileImportsPerPortal()}});
  } else {
    log.Warn("file import refused: the most file imports at once are running",
             {{"URI", r.path}, {"MaxFileImports", env.cfg.Svc.MaxFileImports}});
  }
  w.header().Set("Retry-After", "5");
  http::Error(w, "too many file imports are running at once; try again later", 503);
  return false;
}

}  // namespace

void routes(http::ServeMux& mux, const Env& env) {
  // One set of slots for every file route, alive as long as the routes.
  auto slots = std::make_shared<ImportSlots>(env.cfg.Svc.MaxFileImports, env.cfg.Svc.FileImportsPerPortal());
  for (const Route& route : kRoutes) {
    http::Handler h = Serve(env, route);
    http::RouteOptions opts;
    opts.largeBody = route.body == Body::File;
    opts.runOn = route.runOn;
    if (route.body == Body::File) {
      // Released once the handler is done.
      h = [next = std::move(h)](http::ResponseWriter& w, http::Request& r) {
        next(w, r);
        r.hold.reset();
      };
    }
    if (route.access.authenticated) {
      // The credentials and the permission are checked before the body is
      // read: a refused request's body is never taken in, and the user found
      // goes on to authCheck, which then does not check again. A handler's
      // own permission check runs there too, for the methods the route
      // takes (another method gets the router's refusal as before).
      const std::string_view perm = route.access.permission;
      const bool file = route.body == Body::File;
      opts.precheck = [&env, file, slots = slots,
                       check = airbrake::PerformanceOfRefusals([&env, &route, perm](http::ResponseWriter& w,
                                                                                    http::Request& r) {
                         if (!authorize(env, w, r, perm)) return false;
                         if (!route.access.permit || (!route.methods.empty() && !Takes(route.methods, r.method)))
                           return true;
                         return route.access.permit(env, w, r);
                       })](http::ResponseWriter& w, http::Request& r) {
        enterRequest(env, r);
        if (!check(w, r)) return false;
        return !file || takeImportSlot(*slots, env, w, r);
      };
      h = authCheck(env, std::move(h), perm);
    }
    mux.Handle(std::string(route.path),
               [&env, next = airbrake::Performance(std::move(h))](http::ResponseWriter& w, http::Request& r) {
                 enterRequest(env, r);
                 next(w, r);
               },
               std::move(opts));
  }
}

void dispatch(http::ServerOptions& so, const http::ServeMux& mux, const config::Service& svc) {
  so.admission = [&mux](const http::Request& r) { return mux.Admit(r); };
  so.bodyTimeout = std::chrono::milliseconds(std::max(0, svc.BodyReadTimeoutMs));
  so.writeTimeout = std::chrono::milliseconds(std::max(0, svc.WriteTimeoutMs));
  so.maxConnections = std::max(0, svc.MaxConnections);
  so.bodyLimit = static_cast<std::uint64_t>(std::max<int64_t>(0, svc.MaxBodyBytes));
  so.largeBodyLimit = static_cast<std::uint64_t>(std::max<int64_t>(0, svc.MaxImportBodyBytes));
}

}  // namespace vorla::app
