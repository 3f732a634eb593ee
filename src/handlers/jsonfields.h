// Reading a small JSON request body of text fields: the first JSON value of
// the body must be an object (or null); each key goes to the field of the
// same name, or failing that of the same name in other letter case; unknown
// keys and null values are ignored; a value that is not text fails the whole
// body, as does a body beyond the reader's limits (kind TooLarge).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/jsonparse.h"
#include "common/strings.h"

namespace vorla::handlers {

using TextField = std::pair<std::string_view, std::string*>;

inline Status DecodeTextFields(const std::string& body, std::initializer_list<TextField> fields) {
  // The first value only; what follows it is not read. Members that name no
  // field are read past. The reader's errors never quote the input, which may
  // hold a secret.
  JSONOptions opts;
  opts.input = JSONInput::FirstValue;
  opts.keep = [&](std::string_view key) {
    for (const auto& f : fields)
      if (EqualFold(f.first, key)) return true;
    return false;
  };
  auto parsed = ParseJSON(body, opts);
  if (!parsed) return std::unexpected(parsed.error().AsError());
  const nlohmann::json& j = *parsed;
  if (j.is_null()) return {};
  if (!j.is_object()) return Fail(std::string("cannot read JSON ") + j.type_name() + " as an object", ErrorKind::InvalidInput);

  for (const auto& [key, value] : j.items()) {
    const TextField* target = nullptr;
    for (const auto& f : fields)
      if (f.first == key) target = &f;
    if (!target)
      for (const auto& f : fields)
        if (EqualFold(f.first, key)) {
          target = &f;
          break;
        }
    if (!target || value.is_null()) continue;
    if (!value.is_string())
      return Fail("cannot read JSON " + std::string(value.type_name()) + " into text field " + std::string(target->first),
                  ErrorKind::InvalidInput);
    *target->second = value.get<std::string>();
  }
  return {};
}

}  // namespace vorla::handlers
