/*
 * Imports a CSV file of balance changes for one portal, handing the parsed rows to the arrears
 * import or to the currency or unit wallet adjustment. The path picks the target and, for the
 * wallets, the direction; the query string gives the portal and, for arrears, the two accounts and
 * the foreign-key flag. Method and portal are checked before the body is parsed, target and
 * adjustment type only after it, so a malformed file is reported ahead of an unsupported target.
 */
#include "handlers/balanceadj.h"

#include <string>
#include <string_view>
#include <vector>

#include "arrears/import.h"
#include "balanceadj/adjust.h"
#include "common/strings.h"
#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

// Serves the log line only; TargetAndType finds its segments by position, not from this text.
constexpr std::string_view kRoute = "/file-importer/balance-adj/";

// The path's segments after "file-importer" and "balance-adj": the target
// and the adjustment type (empty when absent).
std::pair<std::string, std::string> TargetAndType(const std::string& path) {
  // The indexes below count the empty segment before the leading slash:
  // "/file-importer/balance-adj/units/fund" gives "units" at 3 and "fund" at 4. A route prefix of
  // another depth would need other indexes.
  std::vector<std::string> segs;
  size_t start = 0;
  while (true) {
    const size_t slash = path.find('/', start);
    segs.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  // "", "file-importer", "balance-adj", target, type
  return {segs.size() > 3 ? segs[3] : "", segs.size() > 4 ? segs[4] : ""};
}

}  // namespace

void balanceAdjFileImportHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  log.LogLazy(clog::Level::Info, "handling request for " + std::string(kRoute), [&] {
    return clog::Fields{{"User", UserLogForm(ctx)},
                        {"Method", r.method},
                        {"URI", r.LogURL()},
                        {"IP", r.remoteAddr},
                        {"UserAgent", r.LogUserAgent()}};
  });
  if (r.method != "POST") return http::RefuseMethod(log, w, r.method, "POST");

  const auto [target, adjType] = TargetAndType(r.path);
  log.Debug("wallet adjustment target", {{"target", target}});
  const std::string portal = r.query.Get("portal");
  // Left non-const because the arrears branch fills in defaults; the wallet targets do not use
  // either account.
  std::string debit = r.query.Get("debit");
  std::string credit = r.query.Get("credit");
  const std::string fkeysText = r.query.Get("foreignkeys");
  log.Debug("query params", {{"portal", portal}, {"debit", debit}, {"credit", credit}, {"foreignkeys", fkeysText}});
  // Another tenant's portal is answered like one that does not exist.
  if (portal.empty() || !systemusers::CheckPortal(ctx, *env.db, portal))
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  const bool fkeys = IsTrueWord(fkeysText);

  // The file is held once from here on: its records take over the body.
  auto records = http::ReadCSVTable(std::move(r.body));
  if (!records) {
    // The reader's error is told apart by its text, so this string must match the reader's wording
    // exactly, or an empty file would get the general CSV reply below.
    if (records.error().msg == "empty file or no file given")
      return answer.Fail(400, http::kInvalidInput, "empty file or no file given", "empty file or no file given");
    return answer.Fail(400, http::kInvalidInput, "failed parsing request body, contents not valid CSV?",
                       "failed parsing request body, contents not valid CSV?", {{"error", records.error().msg}});
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("parsed params", {{"portal", portal},
                                {"target", target},
                                {"debit COA", debit},
                                {"credit COA", credit},
                                {"foreign keys", fkeys},
                                {"rows", records->size()}});
  const std::string login = ctx.user ? ctx.user->Login : std::string();

  // Arrears returns before the adjustment type is looked at, so "arrears/fund" behaves like
  // "arrears".
  if (target == "arrears") {
    if (debit.empty()) {
      log.Debug("no debit COA given, falling back to default COA");
      // Each account falls back on its own: debit "1200" with no credit is imported as 1200 and
      // 9100.
      debit = "1100";
    }
    if (credit.empty()) {
      log.Debug("no credit COA given, falling back to default COA");
      credit = "9100";
    }
    auto data = arrears::Import(ctx, *env.db, arrears::ImportRequest{portal, login, debit, credit, fkeys}, *records);
    if (!data)
      return answer.Fail(400, http::kFailed, "failed importing new arrears, error: " + data.error().msg,
                         "error while importing new arrears", {{"error", "failed to process arrears: " + data.error().msg}});
    log.Debug("writing response");
    return answer.OK(arrears::ToJSON(*data, env.db->Zone()));
  }
  if (target != "currency" && target != "units" && target != "unitwallet")
    return answer.Fail(400, http::kUnreadable, "target \"" + target + "\" is not supported", "unsupported target given",
                       {{"target", target}});
  // Still accepted: it takes the same path as "units" from here on.
  if (target == "unitwallet") log.Warn("deprecated wallet adjustment target specified", {{"target", target}});
  // An absent type arrives as an empty string and is refused here too.
  if (adjType != "fund" && adjType != "debit") {
    log.Warn("invalid adjustment type given by user", {{"adj_type", adjType}});
    return answer.Fail(400, http::kInvalidInput, "invalid adjustment type given, only 'fund' and 'debit' allowed",
                       "invalid adjustment type given, only 'fund' and 'debit' allowed", {{"adj_type", adjType}});
  }
  // Only "fund" and "debit" get this far, so anything but "fund" means Debit. The rows are moved
  // into adj, and records must not be read afterwards.
  balanceadj::Adjustment adj{portal, login, adjType == "fund" ? balanceadj::AdjType::Credit : balanceadj::AdjType::Debit,
                         std::move(*records)};
  if (target == "currency") {
    auto data = balanceadj::CurrencyWalletAdj(ctx, *env.db, adj);
    if (!data)
      return answer.Fail(400, http::kFailed, "failed importing currency wallet adjustments, error: " + data.error().msg,
                         "error while importing currency wallet adjustments",
                         {{"error", "failed to process currency wallet adjustment: " + data.error().msg}});
    log.Debug("writing response");
    return answer.OK(wallet::ToJSON(*data));
  }
  // Currency has returned above, so only "units" and "unitwallet" reach this call.
  auto data = balanceadj::UnitWalletAdj(ctx, *env.db, adj);
  if (!data)
    return answer.Fail(400, http::kFailed, "failed importing unit wallet credit adjustments, error: " + data.error().msg,
                       "error while importing unit wallet adjustments",
                       {{"error", "failed to process unit wallet adjustment: " + data.error().msg}});
  log.Debug("writing response");
  answer.OK(wallet::ToJSON(*data));
}

}  // namespace vorla::handlers
