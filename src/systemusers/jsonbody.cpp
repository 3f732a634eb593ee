#include "systemusers/jsonbody.h"

#include <cmath>
#include <limits>

#include "common/strings.h"

namespace vorla::systemusers::jsonbody {

namespace {

std::unexpected<Error> TypeError(std::string_view key, const Json& v, std::string_view want) {
  return Fail("json: cannot unmarshal " + std::string(v.type_name()) + " into field \"" + std::string(key) +
                  "\" of type " + std::string(want),
              ErrorKind::InvalidInput);
}

// A JSON number as whole minor units: integers as they are, fractions cut
// toward zero; nullopt beyond the 64-bit range.
std::optional<int64_t> WholeNumber(const Json& v, bool allowFraction) {
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_unsigned()) {
    uint64_t u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_float() && allowFraction) {
    double d = std::trunc(v.get<double>());
    // 2^63 is the first double past the range.
    if (!std::isfinite(d) || d >= 9223372036854775808.0 || d < -9223372036854775808.0) return std::nullopt;
    return static_cast<int64_t>(d);
  }
  return std::nullopt;
}

}  // namespace

Result<Json> ParseObject(std::string_view body) {
  Json j = Json::parse(body.begin(), body.end(), nullptr, false);
  if (j.is_discarded()) return Fail("invalid JSON", ErrorKind::InvalidInput);
  if (j.is_null()) return Json::object();
  if (!j.is_object()) return Fail("json: cannot unmarshal " + std::string(j.type_name()) + " into an object",
                                  ErrorKind::InvalidInput);
  return j;
}

const Json* Field(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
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

Status Int(const Json& obj, std::string_view key, int64_t& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  auto n = WholeNumber(*v, false);
  if (!n) return TypeError(key, *v, "int64");
  out = *n;
  return {};
}

Status Money(const Json& obj, std::string_view key, std::optional<currency::Money>& out) {
  const Json* v = Field(obj, key);
  if (!v || v->is_null()) return {};
  if (!v->is_object()) return TypeError(key, *v, "money");
  const Json* amount = Field(*v, "amount");
  const Json* code = Field(*v, "currency");
  if (amount && amount->is_null()) amount = nullptr;
  if (code && code->is_null()) code = nullptr;
  if (!amount && !code) return {};
  int64_t minor = 0;
  if (amount) {
    if (!amount->is_number()) return TypeError("amount", *amount, "number");
    auto n = WholeNumber(*amount, true);
    if (!n) return Fail("json: amount of \"" + std::string(key) + "\" out of range", ErrorKind::InvalidInput);
    minor = *n;
  }
  std::string currencyCode;
  if (code) {
    if (!code->is_string()) return TypeError("currency", *code, "string");
    currencyCode = code->get<std::string>();
  }
  out = currency::Money(minor, currencyCode);
  return {};
}

}  // namespace vorla::systemusers::jsonbody
