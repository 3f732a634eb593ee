// Reading the JSON bodies of the account routes: the common field reader
// (common/jsonbody.h) with the whole body one JSON value, and the money
// limits of an account.
#pragma once

#include <optional>
#include <string_view>

#include "common/jsonbody.h"
#include "currency/currency.h"

namespace vorla::systemusers::jsonbody {

using vorla::jsonbody::Field;
using vorla::jsonbody::Flag;
using vorla::jsonbody::Int;
using vorla::jsonbody::Json;
using vorla::jsonbody::Text;
using vorla::jsonbody::TypeError;

// ParseObject reads the body as one JSON value (nothing but white space may
// follow it): an object, or null (read as an empty object).
inline Result<Json> ParseObject(std::string_view body) { return vorla::jsonbody::ParseObject(body, JSONInput::Whole); }

// Money reads {"amount": number, "currency": text}; either key may be left
// out, and an amount with a fraction is cut to whole minor units. A key left
// out, null, or an object with neither key leaves out absent.
Status Money(const Json& obj, std::string_view key, std::optional<currency::Money>& out);

}  // namespace vorla::systemusers::jsonbody
