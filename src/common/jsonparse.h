// Reading JSON that comes from outside (request bodies): into nlohmann::json,
// whose objects are sorted maps, so each key costs a logarithmic insertion
// and a body of n keys is read in n log n time (the ordered type makes every
// insertion a scan of the keys already read). A decoder that names the keys
// it reads has every other member of a record read past without being kept,
// so unknown keys cost no memory and no insertion. The reader never throws; a
// number beyond the range of a double is an error rather than an exception,
// and the number of keys and the nesting depth are capped.
//
// Keys of an object come back sorted, not in the order of the text. Where
// several keys of a body name one field regardless of letter case, decoders
// that walk the keys and let the last one win thereby take the exact key when
// the field's name is in lower case (every upper-case letter sorts before its
// lower-case form). A repeated key keeps its last value.
#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace vorla {

// Keys over all objects of one body, and levels of nested objects and arrays
// (a flat object is one level). A body beyond either is refused whole.
inline constexpr size_t kMaxBodyKeys = 100000;
inline constexpr size_t kMaxBodyDepth = 64;

struct JSONLimits {
  size_t maxKeys = kMaxBodyKeys;
  size_t maxDepth = kMaxBodyDepth;
};

enum class JSONInput {
  Whole,       // the text is one value, with nothing but white space after it
  FirstValue,  // the first value of the text; what follows it is not read
};

struct JSONError {
  enum class Kind {
    Syntax,       // not JSON (an empty text included)
    Range,        // a number beyond the range of a double (1e400)
    TooManyKeys,  // more keys than JSONLimits::maxKeys
    TooDeep,      // nested deeper than JSONLimits::maxDepth
  };
  Kind kind = Kind::Syntax;
  size_t byte = 0;  // position where reading stopped (1-based); 0 for a limit
  std::string msg;  // "invalid JSON at byte 7", "more than 100000 keys in the body", ...

  // A limit of the service rather than a fault of the text.
  bool Limit() const { return kind == Kind::TooManyKeys || kind == Kind::TooDeep; }
  // The error as a value: kind TooLarge for a limit, else InvalidInput.
  Error AsError() const { return Error(msg, Limit() ? ErrorKind::TooLarge : ErrorKind::InvalidInput); }
};

struct JSONOptions {
  JSONInput input = JSONInput::Whole;
  JSONLimits limits;
  // When set, a member of a record (the top-level object, or an object
  // directly in a top-level array) whose key keep refuses is read and counted
  // against the limits, but left out of the value.
  std::function<bool(std::string_view key)> keep;
};

// ParseJSON reads text as JSON. Error texts never quote the input.
std::expected<nlohmann::json, JSONError> ParseJSON(std::string_view text, const JSONOptions& opts);
std::expected<nlohmann::json, JSONError> ParseJSON(std::string_view text, JSONInput input = JSONInput::Whole);

// EchoJSON is v as compact JSON text for an error message, cut after max
// bytes (at a character boundary, "..." marking the cut); invalid UTF-8 is
// replaced by U+FFFD. Never throws.
std::string EchoJSON(const nlohmann::json& v, size_t max = 64);

}  // namespace vorla
