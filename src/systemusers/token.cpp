/*
 * Makes, stores and reads the API token of a user. GenerateToken opens the transaction and runs
 * storeNewToken in it, which draws the token with NewAPIToken, writes it to the user's row and
 * then adds an audit note. GetToken only reads the stored token back.
 */
#include "systemusers/token.h"

#include <openssl/err.h>
#include <openssl/rand.h>

#include <array>
#include <optional>

#include "clog/clog.h"
#include "database/systemusers.h"
#include "life/life.h"
#include "systemusers/systemuser.h"

namespace vorla::systemusers {

nlohmann::ordered_json ToJSON(const Data& d) { return {{"portal", d.Portal}, {"user", d.User}, {"token", d.Token}}; }

Result<std::string> NewAPIToken() {
  std::array<unsigned char, 16> b{};
  // RAND_bytes returns 1 on success only; with any other result the buffer must not become a
  // token, so the OpenSSL error text is returned instead.
  if (RAND_bytes(b.data(), static_cast<int>(b.size())) != 1) {
    char buf[256];
    ERR_error_string_n(ERR_get_error(), buf, sizeof buf);
    return Fail(std::string("random source failed: ") + buf);
  }
  // The upper half of byte 6 is replaced: 0xab becomes 0x4b, so the third group starts with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
  // Only the top two bits of byte 8 are fixed: 0xff becomes 0xbf, so the fourth group starts with
  // 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10: 32 digits and 4 dashes fill the 36 characters
    // reserved.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[b[i] >> 4]);
    out.push_back(kHex[b[i] & 0x0f]);
  }
  return out;
}

namespace {

// storeNewToken is GenerateToken's unit of work, on the handle it is given.
Result<Data> storeNewToken(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& login) {
  auto log = clog::Get(&ctx);
  log.Debug("User token to generate", {{"portal", portal}, {"user", login}});
  auto token = NewAPIToken();
  if (!token) return Fail(token.error(), "failed to generate oauth token for user: ");
  log.Debug("user object", {{"portal", portal}, {"login", login}});
  if (auto st = database::SetAPIToken(ctx, db, portal, login, *token); !st)
    return Fail(st.error(), "failed to generate oauth token for user: ");

  auto note = life::NewNote(portal, login, "", "", "update");
  if (!note) {
    log.Error("failed to create new life note", {{"error", note.error().msg}});
  } else {
    // The acting user replaces the target's login, which the description still names.
    note->Login = Get(ctx).Login;
    note->Description = "New API token generated for user " + login;
    (void)life::RecordLifeNote(ctx, db, *note);
  }
  return Data{portal, login, std::move(*token)};
}

}  // namespace

Result<Data> GenerateToken(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& login) {
  // The unit can return only a Status, so the result leaves through this variable. It is set just
  // before success, so it holds a value once WithTx succeeds; a repeated run overwrites it with
  // the newer token.
  std::optional<Data> out;
  auto st = database::WithTx(ctx, db, [&](database::Tx& tx) -> Status {
    auto d = storeNewToken(ctx, tx, portal, login);
    if (!d) return std::unexpected(d.error());
    out = std::move(*d);
    return {};
  });
  if (!st) return std::unexpected(st.error());
  return std::move(*out);
}

Result<std::string> GetToken(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& login) {
  auto log = clog::Get(&ctx);
  log.Info("fetching API token for user", {{"portal", portal}, {"login", login}});
  auto token = database::GetAPIToken(ctx, db, portal, login);
  if (!token) {
    log.Error("failed to fetch API token for user", {{"error", token.error().msg}});
    // The caller gets this fixed text; the cause goes to the log only.
    return Fail("failed to get API token for user");
  }
  return token;
}

}  // namespace vorla::systemusers
