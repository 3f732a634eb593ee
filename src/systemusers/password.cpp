/*
 * Checks a typed password or token against what a systemusers row stores. SearchUser picks the
 * kind of credential and gives database::SearchUser a callback that judges one stored value. For a
 * token the callback is SecretEqual alone; for a password it is PasswordMatches, which first
 * decides from the shape of the stored value whether the typed text must be hashed.
 */
#include "systemusers/password.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>

namespace vorla::systemusers {

namespace {

std::array<unsigned char, 32> Sha256(std::string_view s) {
  std::array<unsigned char, 32> out{};
  unsigned int n = 0;
  EVP_Digest(s.data(), s.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::string EncryptPass(std::string_view password) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(password.data(), password.size(), md, &n, EVP_sha1(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned int i = 0; i < n; ++i) {
    // High half first: byte 0x3f gives "3", then "f". The 20 bytes of a SHA-1 digest so become the
    // 40 digits IsPasswordDigest looks for.
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0x0f]);
  }
  return out;
}

bool IsPasswordDigest(std::string_view stored) {
  if (stored.size() != 40) return false;
  for (char c : stored)
    if (!IsHex(c)) return false;
  return true;
}

bool SecretEqual(std::string_view a, std::string_view b) {
  // Equal-length digests, so neither the contents nor the lengths show in
  // the time taken.
  auto da = Sha256(a);
  auto db = Sha256(b);
  return CRYPTO_memcmp(da.data(), db.data(), da.size()) == 0;
}

bool PasswordMatches(std::string_view stored, std::string_view password) {
  // EncryptPass writes lower case only, so a digest stored in upper case is lowered first; it
  // would not match its own password otherwise.
  if (IsPasswordDigest(stored)) return SecretEqual(AsciiLower(stored), EncryptPass(password));
  return SecretEqual(stored, password);
}


Result<database::SystemUser> SearchUser(const Context& ctx, database::Database& db, const std::string& login,
                                        const std::string& password, const std::string& token,
                                        std::string* account) {
  if (account) account->clear();
  // Refused before any lookup, so an empty stored value is not compared with an empty input. When
  // both are given, the password decides and the token is ignored.
  if (password.empty() && token.empty()) return Fail("no such system user found", ErrorKind::NotFound);
  if (!password.empty())
    return database::SearchUser(
        ctx, db, login, database::Credential::Password,
        [&](std::string_view stored) { return PasswordMatches(stored, password); }, account);
  return database::SearchUser(
      ctx, db, login, database::Credential::Token, [&](std::string_view stored) { return SecretEqual(stored, token); },
      account);
}

}  // namespace vorla::systemusers
