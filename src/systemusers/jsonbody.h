// Reading the JSON bodies of the account routes: one JSON value, unknown keys
// ignored, a key matched exactly or else without regard to ASCII case, a null
// leaving the field as it is, and any value of the wrong type or out of its
// field's range failing the whole body.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "currency/currency.h"

namespace vorla::systemusers::jsonbody {

using Json = nlohmann::json;

// ParseObject reads the body as one JSON value: an object, or null (read as
// an empty object).
Result<Json> ParseObject(std::string_view body);

// Field finds a key of obj: exactly, else the first key equal to it without
// regard to ASCII case; nullptr when absent.
const Json* Field(const Json& obj, std::string_view key);

Status Text(const Json& obj, std::string_view key, std::string& out);
Status Flag(const Json& obj, std::string_view key, bool& out);
Status Int(const Json& obj, std::string_view key, int64_t& out);

// Money reads {"amount": number, "currency": text}; either key may be left
// out, and an amount with a fraction is cut to whole minor units. A key left
// out, null, or an object with neither key leaves out absent.
Status Money(const Json& obj, std::string_view key, std::optional<currency::Money>& out);

}  // namespace vorla::systemusers::jsonbody
