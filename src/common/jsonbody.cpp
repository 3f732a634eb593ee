/*
 * Turns a body into a JSON object, then copies its members one at a time into typed variables.
 * Each reader finds its member through Field and writes out only after its checks pass, so callers
 * can preset defaults. Success alone does not tell whether a key was present. When a later field
 * fails, those read before it keep their new values.
 */
#include "common/jsonbody.h"

#include "common/strings.h"

namespace vorla::jsonbody {

std::unexpected<Error> TypeError(std::string_view key, const Json& v, std::string_view want) {
  return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + std::string(key) +
                  "\" of type " + std::string(want),
              ErrorKind::InvalidInput);
}

Result<Json> ParseObject(std::string_view text, JSONInput input) {
  auto parsed = ParseJSON(text, input);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  if (parsed->is_null()) return Json::object();
  if (!parsed->is_object())
    return Fail("json: cannot unmarshal " + std::string(parsed->type_name()) + " into an object",
                ErrorKind::InvalidInput);
  return std::move(*parsed);
}

// The pointer refers into obj and lasts only as long as that member does.
const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  // Json keeps its keys sorted by byte, so the first match is not the first in the body: for
  // "name", {"nAme":1,"NAME":2} yields 2.
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (EqualFold(it.key(), key)) return &it.value();
  }
  return nullptr;
}

Status Text(const Json& obj, std::string_view key, std::string& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "string");
  out = v->get<std::string>();
  return {};
}

Status Flag(const Json& obj, std::string_view key, bool& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return TypeError(key, *v, "bool");
  out = v->get<bool>();
  return {};
}

Status Float(const Json& obj, std::string_view key, double& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  // Integers pass too: 5 is read as 5.0.
  if (!v->is_number()) return TypeError(key, *v, "float64");
  out = v->get<double>();
  return {};
}

Status Int(const Json& obj, std::string_view key, int64_t min, int64_t max, int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  int64_t n = 0;
  // Must come before the is_number_integer test, which is also true for unsigned values. The
  // parser stores non-negative integers as unsigned, and 9223372036854775808 would turn negative
  // in the cast below.
  if (v->is_number_unsigned()) {
    const uint64_t u = v->get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return TypeError(key, *v, "integer");
    n = static_cast<int64_t>(u);
  } else if (v->is_number_integer()) {
    n = v->get<int64_t>();
  } else {
    // Numbers written with a fraction or exponent end here, even 3.0.
    return TypeError(key, *v, "integer");
  }
  if (n < min || n > max)
    return Fail("json: number out of range for field \"" + std::string(key) + "\"", ErrorKind::InvalidInput);
  out = n;
  return {};
}

Status TimeRFC3339(const Json& obj, std::string_view key, timefmt::Time& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return TypeError(key, *v, "time");
  auto t = timefmt::ParseRFC3339(v->get_ref<const std::string&>());
  if (!t) return Fail("json: field \"" + std::string(key) + "\" is not an RFC 3339 time", ErrorKind::InvalidInput);
  out = *t;
  return {};
}

}  // namespace vorla::jsonbody
