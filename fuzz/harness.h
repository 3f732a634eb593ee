// What the fuzz targets share: a service environment whose database cannot be
// reached (every statement fails at once, so a handler runs its input checks
// and then its database-failure path), the real route table on it, and a log
// that goes nowhere.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "env/env.h"
#include "http/http.h"
#include "http/mux.h"

namespace vorla::fuzz {

struct Service {
  Env env;
  http::ServeMux mux;
};

// The one service of the process, built on first use.
Service& Shared();

// The input as text.
inline std::string_view Text(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A request as the server hands it to the mux: method, target (path and
// query), headers left to the caller.
http::Request NewRequest(const Service& s, std::string_view method, std::string_view target, std::string body);

}  // namespace vorla::fuzz
