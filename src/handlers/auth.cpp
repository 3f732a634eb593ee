// The authentication check in front of every route but the open ones: HTTP
// Basic credentials (login and password), or "token login:token" with a
// user's API token or the configured token of the built-in "system" user.
// The acting user is the row that authenticated; only the system token makes
// the built-in "system" user. Wrong passwords are throttled per login and
// client address. A credential lookup that fails (the database is down) is
// answered 500, not as wrong credentials.
// Nothing secret reaches a log line: not the header, the password or a token.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "database/systemusers.h"
#include "handlers/common.h"
#include "handlers/handlers.h"
#include "systemusers/password.h"
#include "systemusers/systemuser.h"
#include "systemusers/throttle.h"

namespace vorla::handlers {

namespace {

using systemusers::SystemUser;

struct AuthResult {
  bool ok = false;
  SystemUser user;
  std::optional<Error> err;
  bool unavailable = false;  // the credentials could not be checked (not a mismatch)
};

// The reply to a request whose credentials could not be checked.
constexpr const char* kCredentialsUnchecked = "failed to check credentials";

// Unavailable tells a lookup that failed from one that found no match.
bool Unavailable(const Error& e) { return e.kind != ErrorKind::NotFound && e.kind != ErrorKind::Unauthorized; }

int Base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Standard Base64 with padding: whole quanta of four, "=" only at the end.
std::optional<std::string> DecodeBase64(std::string_view in) {
  if (in.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(in.size() / 4 * 3);
  for (size_t i = 0; i < in.size(); i += 4) {
    const bool last = i + 4 == in.size();
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(in[i + k]);
      if (c == '=' && last && k >= 2) {
        v[k] = 0;
        ++pad;
        continue;
      }
      if (pad > 0) return std::nullopt;  // data after padding
      v[k] = Base64Value(c);
      if (v[k] < 0) return std::nullopt;
    }
    if (pad == 2 && static_cast<unsigned char>(in[i + 2]) != '=') return std::nullopt;
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(static_cast<char>((n >> 16) & 0xff));
    if (pad < 2) out.push_back(static_cast<char>((n >> 8) & 0xff));
    if (pad < 1) out.push_back(static_cast<char>(n & 0xff));
  }
  return out;
}

// ParseBasicAuth reads RFC 7617 credentials: "Basic" in any letter case, one
// space, Base64 of login ":" password, split at the first colon.
std::optional<std::pair<std::string, std::string>> ParseBasicAuth(std::string_view header) {
  constexpr std::string_view kPrefix = "basic ";
  if (header.size() < kPrefix.size()) return std::nullopt;
  for (size_t i = 0; i < kPrefix.size(); ++i) {
    char c = header[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kPrefix[i]) return std::nullopt;
  }
  auto decoded = DecodeBase64(header.substr(kPrefix.size()));
  if (!decoded) return std::nullopt;
  auto colon = decoded->find(':');
  if (colon == std::string::npos) return std::nullopt;
  return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

// Length of the white-space character at s[i] (ASCII and the Unicode space
// separators, in UTF-8), or 0.
size_t SpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
  if (c == 0xc2 && (at(1) == 0x85 || at(1) == 0xa0)) return 2;                   // U+0085, U+00A0
  if (c == 0xe1 && at(1) == 0x9a && at(2) == 0x80) return 3;                     // U+1680
  if (c == 0xe2 && at(1) == 0x80) {  // U+2000-200A, U+2028, U+2029, U+202F
    unsigned char b = at(2);
    if ((b >= 0x80 && b <= 0x8a) || b == 0xa8 || b == 0xa9 || b == 0xaf) return 3;
  }
  if (c == 0xe2 && at(1) == 0x81 && at(2) == 0x9f) return 3;                     // U+205F
  if (c == 0xe3 && at(1) == 0x80 && at(2) == 0x80) return 3;                     // U+3000
  return 0;
}

// Fields splits at runs of white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0, start = std::string_view::npos;
  while (i < s.size()) {
    size_t n = SpaceAt(s, i);
    if (n > 0) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
      i += n;
    } else {
      if (start == std::string_view::npos) start = i;
      ++i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

AuthResult checkBasicAuth(const Env& env, const Context& ctx, const clog::Logger& log, const std::string& login,
                          const std::string& password, const std::string& remoteAddr) {
  AuthResult res;
  std::string account;
  auto user = systemusers::SearchUser(ctx, *env.db, login, password, "", &account);
  if (!user && Unavailable(user.error())) {
    log.Error("search user failed", {{"user", login}, {"error", user.error().msg}});
    res.err = user.error().Wrap("failed to search for user account: ");
    res.unavailable = true;
    return res;
  }
  // The verdict on the pair of the client address and the account the login
  // names (its stored form, so other spellings of it count together).
  if (env.loginThrottle) {
    const auto key = systemusers::ThrottleKey(remoteAddr, account.empty() ? login : account);
    auto verdict = env.loginThrottle->Check(key, user.has_value(), systemusers::LoginThrottle::Clock::now(),
                                            systemusers::ThrottleSettingsOf(env.cfg.Svc));
    if (verdict == systemusers::Verdict::Locked) {
      log.Warn("too many failed logins, attempt refused", {{"user", login}, {"IP", remoteAddr}});
      res.err = Error("too many failed logins", ErrorKind::Unauthorized);
      return res;
    }
  }
  if (!user) {
    log.Error("search user failed", {{"user", login}, {"error", user.error().msg}});
    res.err = user.error().Wrap("failed to search for user account: ");
    return res;
  }
  log.Info("got back from SearchUser", {{"user", systemusers::LogObject(*user)}});
  if (user->Login.empty()) {
    log.Error("auth check failed with error", {{"error", ""}});
    return res;
  }
  res.ok = true;
  res.user = std::move(*user);
  return res;
}

AuthResult checkTokenAuth(const Env& env, const Context& ctx, const clog::Logger& log, std::string_view header) {
  AuthResult res;
  log.Debug("authentication header line");
  auto fields = Fields(header);
  if (fields.size() < 2 || fields[0] != "token" || fields[1].find(':') == std::string_view::npos) return res;
  // The second field split at every colon: login, token, and parts ignored.
  std::string_view cred = fields[1];
  size_t c1 = cred.find(':');
  std::string login(cred.substr(0, c1));
  std::string_view rest = cred.substr(c1 + 1);
  std::string token(rest.substr(0, rest.find(':')));
  if (log.Enabled(clog::Level::Debug)) log.Debug("parts slice", {{"login", login}});

  Result<SystemUser> user = std::unexpected(Error());
  if (login == "system") {
    log.Debug("logging in as \"system\" user");
    const std::string& configured = env.cfg.SystemUserToken;
    if (!configured.empty() && systemusers::SecretEqual(configured, token)) {
      SystemUser u;
      u.Login = "system";
      u.Name = "Vorla System User";
      u.Token = token;
      u.IsSystem = true;
      user = std::move(u);
    } else {
      user = std::unexpected(Error(database::kInvalidCredentials, ErrorKind::Unauthorized));
    }
  } else {
    user = systemusers::SearchUser(ctx, *env.db, login, "", token);
  }
  if (!user || user->Login.empty()) {
    log.Error("auth check failed with error", {{"error", user ? std::string() : user.error().msg}});
    if (!user) {
      res.err = user.error();
      res.unavailable = Unavailable(user.error());
    }
    return res;
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("got back from SearchUser", {{"user", systemusers::LogObject(*user)}, {"error", ""}});
  res.ok = true;
  res.user = std::move(*user);
  return res;
}

}  // namespace

bool authenticate(const Env& env, http::ResponseWriter& w, http::Request& r) {
  enterRequest(env, r);
  auto [ctx, log] = getLogger(env, r);
  // Fields of debug lines are built only when debug lines are written.
  const bool debug = log.Enabled(clog::Level::Debug);
  if (debug) log.Debug("checking user authentication", {{"UserAgent", r.LogUserAgent()}, {"IP", r.remoteAddr}});

  const std::string header = r.header.Get("Authorization");
  AuthResult res;
  if (auto basic = ParseBasicAuth(header)) {
    if (debug) log.Debug("got from header", {{"user", basic->first}, {"OK", true}});
    res = checkBasicAuth(env, ctx, log, basic->first, basic->second, r.remoteAddr);
  } else {
    res = checkTokenAuth(env, ctx, log, header);
  }

  if (res.unavailable) {
    log.Error("authentication failed: credentials could not be checked",
              {{"error", res.err ? res.err->msg : std::string()}});
    http::writeResponse(ctx, w, r, 500, http::kFailed, kCredentialsUnchecked, std::nullopt);
    return false;
  }
  if (!res.ok) {
    log.Warn("authentication failed");
    http::writeResponse(ctx, w, r, 401, http::kInvalidCredentials, "Invalid credentials", std::nullopt);
    return false;
  }
  auto user = std::make_shared<const SystemUser>(std::move(res.user));
  if (debug) log.Debug("authentication successful", {{"user", systemusers::LogObject(*user)}});
  // The handler gets the request with its user.
  r.ctx.user = std::move(user);
  return true;
}

bool authorize(const Env& env, http::ResponseWriter& w, http::Request& r, std::string_view permission) {
  if (!authenticate(env, w, r)) return false;
  if (permission.empty()) return true;
  if (database::CheckUserPerms(r.ctx, *env.db, *r.ctx.user, std::string(permission))) return true;
  auto [ctx, log] = getLogger(env, r);
  const std::string msg = "user " + r.ctx.user->Login + " not authorized to use this method";
  log.Error(msg, {{"permission", permission}});
  http::writeResponse(ctx, w, r, 401, http::kNotPermitted, msg, std::nullopt);
  return false;
}

http::Handler authCheck(const Env& env, http::Handler next, std::string_view permission) {
  return [&env, next = std::move(next), permission](http::ResponseWriter& w, http::Request& r) {
    // A request authorized before its body was read carries its user
    // already: it is not checked twice.
    if (r.ctx.user || authorize(env, w, r, permission)) next(w, r);
  };
}

void authTestHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  log.LogLazy(clog::Level::Info, "handling request for /auth-test", [&] { return clog::Fields{{"user", UserLogForm(ctx)}}; });
  http::writeResponse(ctx, w, r, 200, http::kOK, "", Json{{"status", "OK"}});
}

}  // namespace vorla::handlers
