// How a system user's password is stored and checked. The stored form is the
// unsalted SHA-1 hex digest other programs sharing the systemusers table read
// and write; rows written before that hold the password itself.
#pragma once

#include <string>
#include <string_view>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "database/systemusers.h"

namespace vorla::systemusers {

// EncryptPass gives the stored form of a password: its SHA-1 digest as 40
// lower-case hex digits, no salt.
std::string EncryptPass(std::string_view password);

// IsPasswordDigest tells whether a stored passwd is a SHA-1 hex digest (40
// hex digits) rather than a legacy plain-text password.
bool IsPasswordDigest(std::string_view stored);

// SecretEqual compares two secrets in time independent of their contents and
// lengths.
bool SecretEqual(std::string_view a, std::string_view b);

// PasswordMatches tells whether password opens a row whose passwd is stored:
// a digest matches the password whose digest it is (a stored digest sent as
// the password never matches); a row whose passwd is not a digest matches
// the password itself. Constant time.
bool PasswordMatches(std::string_view stored, std::string_view password);

// SearchUser finds the active user a login's password or token belongs to
// (exactly one of them non-empty) and loads that row, as
// database::SearchUser does, comparing in constant time. When account is
// given, it receives the stored login of the active row the login names,
// matched or not (empty when there is none).
// Errors: "no such system user found" (kind NotFound), "failed to lookup
// user: ...", or the load's (as database::GetSystemUser's).
Result<database::SystemUser> SearchUser(const Context& ctx, database::Database& db, const std::string& login,
                                        const std::string& password, const std::string& token,
                                        std::string* account = nullptr);

}  // namespace vorla::systemusers
