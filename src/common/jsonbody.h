// Reading the fields of a record from a JSON request body, as the typed
// bodies of the account, tariff and com-type routes do. A key matches its
// field exactly, or else the first key equal to it without regard to ASCII
// case; an absent key and a null leave the field as it is. A value of the
// wrong type, an integer with a fraction or beyond the range of its field, or
// a time that is not RFC 3339 is an error of the whole body (kind
// InvalidInput). The body is read by common/jsonparse, so its caps on keys and
// nesting hold (kind TooLarge). Error texts name the key, never the value.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonparse.h"
#include "common/timefmt.h"

namespace vorla::jsonbody {

using Json = nlohmann::json;

// ParseObject reads the body as an object, or null (read as an empty object).
// FirstValue reads the first JSON value and not what follows it; Whole
// refuses anything but white space after it.
Result<Json> ParseObject(std::string_view body, JSONInput input = JSONInput::FirstValue);

// The member of obj named key (exactly, else the first without regard to
// ASCII case); nullptr when absent or when obj is no object.
const Json* Field(const Json& obj, std::string_view key);

// The error of a value of the wrong type for the field key:
// json: cannot unmarshal <type> into field "<key>" of type <want>.
std::unexpected<Error> TypeError(std::string_view key, const Json& v, std::string_view want);

Status Text(const Json& obj, std::string_view key, std::string& out);
Status Flag(const Json& obj, std::string_view key, bool& out);
Status Float(const Json& obj, std::string_view key, double& out);
// A whole number within [min, max].
Status Int(const Json& obj, std::string_view key, int64_t min, int64_t max, int64_t& out);
template <class T>
Status Int(const Json& obj, std::string_view key, T& out) {
  int64_t v = out;
  auto st = Int(obj, key, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), v);
  if (st) out = static_cast<T>(v);
  return st;
}
// An RFC 3339 time, fractions of a second dropped.
Status TimeRFC3339(const Json& obj, std::string_view key, timefmt::Time& out);

}  // namespace vorla::jsonbody
