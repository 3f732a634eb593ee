// The one JSON writer of the service: how a string is escaped and how a real
// is formatted, for the reply envelope, the connector lines and the log.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vorla::json {

struct Style {
  // <, > and & written as \u003c, \u003e, \u0026, and U+2028 and U+2029
  // escaped too (they end lines in JavaScript): the replies and the connector
  // lines. The log leaves them as they are.
  bool htmlSafe = true;
  // A value JSON cannot carry (NaN, an infinity, binary) is written as null
  // (the log, which never fails its caller) instead of throwing.
  bool lenient = false;
};

// AppendString appends s as a JSON string, quotes included: quotes,
// backslashes and control characters escaped, and each byte that is not part
// of a valid UTF-8 sequence written as \ufffd (text from outside can hold
// any bytes).
void AppendString(std::string& out, std::string_view s, Style style = {});

// AppendReal appends the shortest text that reads back as the same value:
// plain digits for 1e-6 <= |v| < 1e21 ("100", "0.1", "-12.75"), exponent
// form otherwise ("1e-7", "1e+21"). The float form is the float's own
// shortest text. Throws std::domain_error "json: unsupported value: NaN"
// (or "+Inf", "-Inf") for a value that is no number.
void AppendReal(std::string& out, double v);
void AppendReal(std::string& out, float v);

// Append appends a whole value: compact, object keys in their order.
// Throws std::domain_error for what JSON cannot carry, unless style.lenient.
void Append(std::string& out, const nlohmann::ordered_json& j, Style style = {});

// AppendMembers appends an object's members without its braces
// ("\"k\":v,\"k2\":v2"); nothing for an empty object or null.
void AppendMembers(std::string& out, const nlohmann::ordered_json& j, Style style = {});

}  // namespace vorla::json
