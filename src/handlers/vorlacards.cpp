/*
 * Serves the prepaid card route by reading the query into a cardOpts, choosing the operation from
 * the path and answering with its result. Control runs in a fixed order: method, permission,
 * parameters, then mode, and the first failure ends the request. The permission can be established
 * before the body is read by vorlaCardsPermitted or else in the handler; both use the same check
 * and the same refusal. Parameter errors come back as a Status whose text is sent to the client as
 * it stands.
 */
#include "handlers/vorlacards.h"

#include <charconv>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include <date/date.h>

#include "common/timefmt.h"
#include "currency/currency.h"
#include "database/systemusers.h"
#include "handlers/common.h"
#include "systemusers/perms.h"
#include "systemusers/tenancy.h"
#include "vorlacards/generator.h"
#include "vorlacards/quote.h"
#include "vorlacards/vorlacards.h"

namespace vorla::handlers {

namespace {

using vorlacards::Quote;

constexpr std::string_view kPrefix = "/vorlacards/";
constexpr const char* kModeVerify = "verify";
constexpr const char* kModeActivate = "activate";
constexpr const char* kModeGenerate = "generate";

// The route's options, read from the query.
struct cardOpts {
  // login and activatedBy both hold the login named in the query; the card operations are given
  // the authenticated user's login instead.
  std::string portal, option, activatedBy, soldTo, charset, login, exportoption;
  std::vector<int64_t> cards;
  currency::Money value;  // without a currency: the portal's is set when cards are made
  // Stays the zero time when the query names no expiry.
  database::Time expires = database::ZeroTime();
  int64_t qty = 0, batch = 0, length = 0;

  Status parseURLParams(const Context& ctx, const clog::Logger& log, database::Database& db,
                        const http::Query& q, const std::string& mode);
};

nlohmann::ordered_json LogObject(const cardOpts& o) {
  return {{"portal", o.portal},
          {"option", o.option},
          {"activated by", o.activatedBy},
          {"sold to", o.soldTo},
          {"charset", o.charset},
          {"login", o.login},
          {"export option", o.exportoption},
          {"cards", o.cards},
          {"value", o.value.AsMajorUnits()},
          {"expires", timefmt::FormatRFC3339(o.expires, nullptr)},
          {"qty", o.qty},
          {"batch", o.batch},
          {"length", o.length}};
}

// A decimal integer with an optional sign, nothing else.
std::optional<int64_t> ParseInt(std::string_view s) {
  // std::from_chars reads a minus sign but not a plus, so one plus is taken off by hand. "+12"
  // gives 12, while "+" and "++12" are refused by the next test.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Parsing stops at the first character that is no digit, so the end pointer must have reached
  // the end of the text: "12a" yields 12 but is refused. A number too large for 64 bits is
  // reported through ec.
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// A decimal amount, exponent allowed, read from its text exactly (never
// through a double) and rounded to cents; nothing beyond the range of Money.
std::optional<currency::Money> ParseValue(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  // The currency is left blank because the query does not name one.
  auto m = currency::FromNumberText("", s);
  if (!m) return std::nullopt;
  return *m;
}

// "YYYY-MM-DD hh:mm:ss" in UTC, every field of its width and the date a
// real one.
std::optional<database::Time> ParseUTCDateTime(std::string_view s) {
  // The length is tested first, so that the fixed positions here and in the digit reads below lie
  // within the text.
  if (s.size() != 19 || s[4] != '-' || s[7] != '-' || s[10] != ' ' || s[13] != ':' || s[16] != ':')
    return std::nullopt;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, se = 0;
  if (!timefmt::ParseDigits(s, 0, 4, y) || !timefmt::ParseDigits(s, 5, 2, mo) || !timefmt::ParseDigits(s, 8, 2, d) ||
      !timefmt::ParseDigits(s, 11, 2, h) || !timefmt::ParseDigits(s, 14, 2, mi) || !timefmt::ParseDigits(s, 17, 2, se))
    return std::nullopt;
  const date::year_month_day ymd{date::year{y}, date::month{static_cast<unsigned>(mo)},
                                 date::day{static_cast<unsigned>(d)}};
  // The calendar check refuses days that do not exist: 2023-02-29 fails and 2024-02-29 passes.
  // Hour 24 and second 60 are refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  return date::sys_days{ymd} + std::chrono::hours{h} + std::chrono::minutes{mi} + std::chrono::seconds{se};
}

// Fills the options in a fixed order and returns at the first bad parameter, so after a failure
// the object may be half filled and must not be used. The log is needed just for card numbers that
// are skipped; other problems are returned as InvalidInput.
Status cardOpts::parseURLParams(const Context& ctx, const clog::Logger& log, database::Database& db,
                                const http::Query& q, const std::string& mode) {
  // An unknown mode is not refused here. It counts as one that names no cards, and the handler
  // rejects it after the parameters have passed.
  const bool namesCards = mode == kModeVerify || mode == kModeActivate;
  auto invalid = [](std::string msg) { return Fail(std::move(msg), ErrorKind::InvalidInput); };

  portal = q.Get("portal");
  // Another tenant's portal is answered like one that does not exist.
  if (!systemusers::CheckPortal(ctx, db, portal)) return invalid("invalid portal name given: " + Quote(portal));

  option = q.Get("option");
  if (!option.empty() && option != vorlacards::kOptionBatch && option != vorlacards::kOptionRange)
    return invalid("invalid option given, only 'batch', 'range', or blank is supported, got " + Quote(option) +
                   " instead");

  login = q.Get("login");
  activatedBy = login;
  // Applies to every mode except verify, so generating cards needs a login in the query as well.
  if (mode != kModeVerify && login.empty()) return invalid("login is required to activate cards, login: " + Quote(login));

  soldTo = q.Get("soldto");
  if (!soldTo.empty()) {
    auto n = database::CheckValidSystemUser(ctx, db, portal, soldTo);
    // A failed lookup and a count of zero are answered alike: without a confirmed user there is no
    // sale.
    if (!n || *n < 1) {
      return invalid("no system user found with login " + Quote(soldTo) + " for portal " + Quote(portal) +
                     " sale not valid");
    }
  }

  // Null when the parameter is absent, hence the pointer tests before each use.
  const std::vector<std::string>* given = q.Values("card");
  if (namesCards && (!given || given->empty())) return invalid("vorla cards field cannot be left blank");
  cards.clear();
  if (given) {
    for (const auto& v : *given) {
      // An unreadable number is logged and dropped without failing the request: card=12&card=x
      // leaves just 12 in the list.
      if (auto n = ParseInt(v)) {
        cards.push_back(*n);
      } else {
        log.Warn("ignoring invalid vorla card", {{"invalid card", v}});
      }
    }
  }
  // Needed besides the earlier test, which looks at the raw parameters: card=x passes that one yet
  // leaves the list empty. A range cannot be formed from no numbers.
  if (namesCards && option == vorlacards::kOptionRange && cards.empty())
    return invalid("vorla cards field cannot be left blank");

  charset = q.Get("charset");

  if (const std::string v = q.Get("value"); !v.empty()) {
    auto f = ParseValue(v);
    if (!f) return invalid("invalid value given: " + Quote(v));
    value = *f;
  }
  if (const std::string v = q.Get("expires"); !v.empty()) {
    // The named day counts up to its last second in UTC: 2030-01-31 becomes 2030-01-31 23:59:59.
    // The added text is nine characters long and the parser wants nineteen, so the date must have
    // exactly ten; a value that brings its own time is refused.
    const std::string at = v + " 23:59:59";
    auto t = ParseUTCDateTime(at);
    if (!t) return invalid("invalid expires time given: " + Quote(at));
    expires = *t;
  }
  // Pairs each parameter name with the field it fills. An absent or empty one leaves the field at
  // 0, while an unreadable one fails the request, unlike an unreadable card number.
  for (auto [name, field] : {std::pair{"qty", &qty}, std::pair{"batch", &batch}, std::pair{"length", &length}}) {
    const std::string v = q.Get(name);
    if (v.empty()) continue;
    auto n = ParseInt(v);
    if (!n) return invalid("invalid " + std::string(name) + " given: " + Quote(v));
    *field = *n;
  }
  if (const std::string v = q.Get("exportoption"); !v.empty()) exportoption = v;
  return {};
}

// The mode: the path segment after the prefix.
std::string modeOf(const std::string& path) {
  // For "/vorlacards/verify/x" the rest is "verify/x" and the mode "verify"; without a further
  // slash the whole rest is taken. A path no longer than the prefix gives an empty mode, which the
  // handler refuses. The prefix is not compared here, so the path must already have been matched
  // to the route.
  if (path.size() <= kPrefix.size()) return "";
  const std::string rest = path.substr(kPrefix.size());
  return rest.substr(0, rest.find('/'));
}

void logCardsRequest(const Context& ctx, const clog::Logger& log, const http::Request& r,
                     const clog::Fields& extra = clog::Fields::object()) {
  log.LogLazy(clog::Level::Info, "handling request for /vorlacards", [&] {
    clog::Fields f{{"user", UserLogForm(ctx)},
                   {"method", r.method},
                   {"URI", r.LogURL()},
                   {"IP", r.remoteAddr},
                   {"UserAgent", r.LogUserAgent()}};
    // An extra field replaces a standard one of the same name.
    for (const auto& [k, v] : extra.items()) f[k] = v;
    return f;
  });
}

// The refusal of a user without "vcactivate".
void refuseCards(const Context& ctx, const Answer& answer, const http::Request& r) {
  // The user can be null here, since this also answers requests without one; the login is then
  // blank.
  const std::string actor = ctx.user ? ctx.user->Login : std::string();
  answer.Fail(401, http::kNotPermitted, "user " + actor + " not authorized to use this method",
              "user not authorized to verify/activate Vorla Cards",
              {{"portal", r.query.Get("portal")}, {"user", UserLogForm(ctx)}, {"perm", systemusers::perm::kVCActivate}});
}

bool holdsCardPermission(const Env& env, const Context& ctx) {
  // Without a user the answer is false and the database is not asked.
  return ctx.user && database::CheckUserPerms(ctx, *env.db, *ctx.user, systemusers::perm::kVCActivate);
}

}  // namespace

bool vorlaCardsPermitted(const Env& env, http::ResponseWriter& w, http::Request& r) {
  if (r.method != "GET") return true;  // the handler refuses the method first
  return permitBeforeBody(
      env, w, r, true, [&](const Context& ctx) { return holdsCardPermission(env, ctx); },
      [](const Context& ctx, const clog::Logger& log, const http::Request& req) { logCardsRequest(ctx, log, req); },
      [&](const Context& ctx, const Answer& a) { refuseCards(ctx, a, r); });
}

void vorlaCardsHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  // Logged ahead of the method and permission checks, so that refused requests leave a line too.
  logCardsRequest(ctx, log, r);
  if (r.method != "GET") {
    log.Error("method not allowed", {{"got", r.method}, {"want", "GET"}});
    http::RefuseMethodWith(w, "Method " + r.method + " is not Allowed", "GET");
    return;
  }
  const std::string actor = ctx.user ? ctx.user->Login : std::string();
  // When the permission was already established before the body was read, the lookup is not made a
  // second time.
  if (!r.permissionChecked && !holdsCardPermission(env, ctx)) return refuseCards(ctx, answer, r);

  if (log.Enabled(clog::Level::Debug)) log.Debug("query params", {{"query", http::ForLog(r.rawQuery)}});
  const std::string mode = modeOf(r.path);
  cardOpts opts;
  // Parameters are judged before the mode, so an unknown mode with no login is answered with the
  // login error and not the mode error.
  if (auto st = opts.parseURLParams(ctx, log, *env.db, r.query, mode); !st) {
    return answer.Fail(400, http::kInvalidInput, st.error().msg, "error while parsing URL parameters",
                       {{"error", st.error().msg}});
  }
  if (log.Enabled(clog::Level::Debug)) log.Debug("parsed params", {{"mode", mode}, {"vorla cards", LogObject(opts)}});

  // The seller and the creator are the authenticated user, whichever login
  // the query names.
  Result<vorlacards::Data> data = std::unexpected(Error());
  // Each branch sets the log text for its own operation next to the call, because the failure
  // reply at the end is shared by all three.
  const char* failure = "";
  if (mode == kModeVerify) {
    failure = "error while verifying Vorla Cards";
    data = vorlacards::Verify(ctx, *env.db, opts.portal, opts.option, opts.cards);
  } else if (mode == kModeActivate) {
    failure = "error while activating Vorla Cards";
    data = vorlacards::Activate(ctx, *env.db, opts.portal, opts.option, actor, opts.soldTo, opts.cards);
  } else if (mode == kModeGenerate) {
    failure = "error while generating Vorla Cards";
    // A second request line for this mode, adding the charset and quantity once they are parsed.
    logCardsRequest(ctx, log, r, {{"Charset", opts.charset}, {"qty", opts.qty}});
    vorlacards::GenerateRequest req;
    req.Portal = opts.portal;
    req.Login = actor;
    req.Qty = opts.qty;
    req.Value = opts.value;
    req.Charset = opts.charset;
    req.Length = opts.length;
    req.Batch = opts.batch;
    req.Expires = opts.expires;
    req.ExportOption = opts.exportoption;
    // The directory comes from the service's configuration; the query can choose the export option
    // but not where files go.
    req.ExportDir = env.cfg.Svc.CardExportDir;
    data = vorlacards::VorlacardGenerator(ctx, *env.db, req);
  } else {
    return answer.Fail(400, http::kUnreadable,
                       "invalid mode given, only 'verify', 'activate', and 'generate' are supported",
                       "invalid mode given", {{"mode", mode}});
  }
  if (!data) {
    return answer.Fail(400, http::kFailed, "an error occurred while processing VorlaCards:  " + data.error().msg,
                       failure, {{"error", data.error().msg}});
  }
  // The reply carries the card numbers: its log line counts them instead.
  log.Info("writing response", {{"response", {{"error", 0}, {"data", vorlacards::LogObject(*data)}}}});
  answer.OK(vorlacards::ToJSON(*data), http::WriteOptions{.credential = true});
}

}  // namespace vorla::handlers
