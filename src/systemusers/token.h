// API tokens: the secret a user authenticates with in the token form. A token
// is the text of a random version-4 UUID drawn from OpenSSL's RAND_bytes; a
// user has one, and generating a new one replaces it. Tokens never reach a
// log line.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::systemusers {

// Data is the reply of token generation.
struct Data {
  std::string Portal;
  std::string User;
  std::string Token;
};

// {"portal", "user", "token"}; a credential: never logged.
nlohmann::ordered_json ToJSON(const Data& d);

// NewAPIToken draws a new token: 36 characters, lower-case hex digits in
// groups of 8-4-4-4-12, version 4 and the RFC 4122 variant.
Result<std::string> NewAPIToken();

// GenerateToken stores a new token on the user's row and writes an audit
// note with it (a failed note is only logged), in one transaction: the
// caller's when db is one, else one of its own. It does not check that the
// user exists. Failure: "failed to generate oauth token for user: ...", or
// the transaction's own failure.
Result<Data> GenerateToken(const Context& ctx, database::Database& db, const std::string& portal,
                           const std::string& login);

// GetToken reads the user's token. Failure: "failed to get API token for user".
Result<std::string> GetToken(const Context& ctx, database::Database& db, const std::string& portal,
                             const std::string& login);

}  // namespace vorla::systemusers
