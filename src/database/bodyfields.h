// Reading the typed JSON request bodies of records: the first JSON value of
// the body (what follows it is not read), an object or null (read as an empty
// object). A key matches its field exactly, or else without regard to ASCII
// case; unknown keys are ignored and a null leaves the field as it is. A
// value of the wrong type, an integer with a fraction or beyond the range of
// its field, or a time that is not RFC 3339 fails the whole body (kind
// InvalidInput; kind TooLarge for a body beyond the reader's limits). Error
// texts never quote the input.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "database/database.h"

namespace vorla::database::body {

using Json = nlohmann::json;

Result<Json> ParseObject(std::string_view body);

// The member of obj named key (exactly, else the first without regard to
// case); nullptr when absent.
const Json* Field(const Json& obj, std::string_view key);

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
Status TimeRFC3339(const Json& obj, std::string_view key, Time& out);

}  // namespace vorla::database::body
