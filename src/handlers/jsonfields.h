// Reading a small JSON request body of text fields: the first JSON value of
// the body must be an object (or null); each key goes to the field of the
// same name, or failing that of the same name in other letter case; unknown
// keys and null values are ignored; a value that is not text fails the whole
// body.
#pragma once

#include <initializer_list>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/error.h"
#include "common/strings.h"

namespace vorla::handlers {

using TextField = std::pair<std::string_view, std::string*>;

inline Status DecodeTextFields(const std::string& body, std::initializer_list<TextField> fields) {
  nlohmann::ordered_json j;
  try {
    std::istringstream in(body);
    in >> j;  // the first value only; what follows it is not read
  } catch (const nlohmann::json::parse_error& e) {
    // The parser's own text quotes the input, which may hold a secret.
    return Fail("invalid JSON at byte " + std::to_string(e.byte), ErrorKind::InvalidInput);
  } catch (const nlohmann::json::exception&) {
    return Fail("invalid JSON", ErrorKind::InvalidInput);
  }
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
