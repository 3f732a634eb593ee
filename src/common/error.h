// Errors are values: fallible functions return Result<T>. Each layer that passes
// an error up wraps it with a lower-case prefix saying what failed, so the text
// that reaches a reply or a log reads as one chain.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace vorla {

enum class ErrorKind {
  Internal,      // anything unexpected: database failure, I/O
  NotFound,      // the record asked for does not exist
  InvalidInput,  // the caller's input is wrong
  Conflict,      // the state of the data forbids the change
  Unauthorized,  // the acting user may not do this
  TooLarge,      // the input is beyond a limit of the service (keys, nesting)
};

struct Error {
  ErrorKind kind = ErrorKind::Internal;
  std::string msg;
  int dbCode = 0;  // server error number of a failed statement (1213 deadlock, 1205 lock wait)

  Error() = default;
  explicit Error(std::string m, ErrorKind k = ErrorKind::Internal) : kind(k), msg(std::move(m)) {}

  const std::string& what() const { return msg; }

  // Wrap returns a new error "prefix + msg" of the same kind.
  Error Wrap(std::string_view prefix) const {
    Error e;
    e.kind = kind;
    e.dbCode = dbCode;
    e.msg.reserve(prefix.size() + msg.size());
    e.msg.append(prefix).append(msg);
    return e;
  }
  bool operator==(const Error&) const = default;
};

template <typename T>
using Result = std::expected<T, Error>;

// Status is the result of a fallible operation without a value.
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string msg, ErrorKind k = ErrorKind::Internal) {
  return std::unexpected<Error>(Error(std::move(msg), k));
}
inline std::unexpected<Error> Fail(const Error& e) { return std::unexpected<Error>(e); }
inline std::unexpected<Error> Fail(const Error& e, std::string_view prefix) {
  return std::unexpected<Error>(e.Wrap(prefix));
}

}  // namespace vorla
