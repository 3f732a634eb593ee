// Request bodies in log lines: a body goes into a line up to a fixed size, so
// a large request cannot make a larger log.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "clog/clog.h"
#include "common/strings.h"

namespace vorla::clog {

// At most this much of a body goes into one log field.
inline constexpr size_t kBodyLogLimit = 64 * 1024;

// AddBody sets f[key] to body. A body over kBodyLogLimit is cut there (on a
// character boundary) and the line also carries key_size (the full size in
// bytes) and key_truncated (true).
inline void AddBody(Fields& f, const std::string& key, std::string_view body) {
  if (body.size() <= kBodyLogLimit) {
    f[key] = body;
    return;
  }
  f[key] = body.substr(0, UTF8CutPoint(body, kBodyLogLimit));
  f[key + "_size"] = body.size();
  f[key + "_truncated"] = true;
}

// BodyFields is {key: body} as AddBody writes it.
inline Fields BodyFields(const std::string& key, std::string_view body) {
  Fields f = Fields::object();
  AddBody(f, key, body);
  return f;
}

}  // namespace vorla::clog
