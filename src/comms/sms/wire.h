// What the gateway adapters share beyond the HTTP client: request bodies as
// compact JSON, replies read into their records the way the providers' own
// client libraries read them (members matched by key, exact or with ASCII
// case ignored; a member of the wrong JSON type fails the whole reply; null
// and absent members leave the field empty), and the escaping of a path
// segment.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonparse.h"

namespace vorla::sms::wire {

// EncodeJSON is j as compact JSON text, members in their order, with <, >
// and & escaped as \u003c, \u003e and \u0026.
std::string EncodeJSON(const nlohmann::ordered_json& j);

// Parse reads a reply as JSON: the whole text (Whole) or its first value
// (FirstValue, for replies read straight from the stream).
Result<nlohmann::json> Parse(std::string_view text, JSONInput input);

// Fields reads the members of one JSON object (or null, which reads as an
// object without members) into a record named record (for error texts).
class Fields {
 public:
  Fields(const nlohmann::json& v, std::string_view record) : v_(v), record_(record) {}

  // Object fails when the value is neither an object nor null.
  Status Object() const;
  // Each reader leaves out untouched when the member is absent or null, and
  // fails when it is of another JSON type (Int: not a whole number that fits
  // 64 bits).
  Status Text(std::string_view key, std::string& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Bool(std::string_view key, bool& out) const;
  // Member is the member under key (the last match), nullptr when absent or null.
  const nlohmann::json* Member(std::string_view key) const;
  // Mismatch is the error for the member under key holding the wrong type.
  Error Mismatch(std::string_view key, const nlohmann::json& got, std::string_view want) const;

 private:
  const nlohmann::json& v_;
  std::string record_;
};

// PathEscape escapes text as one path segment: ASCII letters, digits and
// "-_.~$&+:=@" stay, every other byte becomes "%XX" (upper-case hexadecimal).
std::string PathEscape(std::string_view text);

// Quote is text in double quotes with quotes, backslashes and control
// characters escaped (\n, \t, \r, \xXX), as a record's values are printed in
// an error text.
std::string Quote(std::string_view text);

}  // namespace vorla::sms::wire
