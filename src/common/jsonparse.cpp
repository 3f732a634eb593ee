#include "common/jsonparse.h"

#include <optional>
#include <utility>
#include <vector>

#include "common/strings.h"

namespace vorla {

namespace {

using Json = nlohmann::json;

// Builds the value from the parser's events, counting keys and levels; an
// event past a limit stops the parser. A member of a record whose key the
// options' keep refuses is read to its end but not kept.
class Builder {
 public:
  Builder(Json& root, const JSONOptions& opts) : root_(root), opts_(opts) {}

  bool null() { return Scalar(nullptr); }
  bool boolean(bool v) { return Scalar(v); }
  bool number_integer(Json::number_integer_t v) { return Scalar(v); }
  bool number_unsigned(Json::number_unsigned_t v) { return Scalar(v); }
  bool number_float(Json::number_float_t v, const Json::string_t&) { return Scalar(v); }
  bool string(Json::string_t& v) { return Scalar(std::move(v)); }
  bool binary(Json::binary_t& v) { return Scalar(Json::binary(std::move(v))); }

  bool start_object(std::size_t) { return Open(Json::object()); }
  bool key(Json::string_t& k) {
    if (++keys_ > opts_.limits.maxKeys) {
      Stop(JSONError::Kind::TooManyKeys, "more than " + std::to_string(opts_.limits.maxKeys) + " keys in the body");
      return false;
    }
    if (skipping_) return true;
    if (opts_.keep && InRecord() && !opts_.keep(k)) {
      skipping_ = true;  // the member's value, whatever its size
      return true;
    }
    // A repeated key keeps its last value.
    member_ = &(*stack_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return Close(); }
  bool start_array(std::size_t) { return Open(Json::array()); }
  bool end_array() { return Close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (failure_) return false;  // a limit stopped the parser: that is the error
    JSONError e;
    e.byte = position;
    if (ex.id == 406) {  // number overflow
      e.kind = JSONError::Kind::Range;
      e.msg = "number out of range at byte " + std::to_string(position);
    } else {
      e.kind = JSONError::Kind::Syntax;
      e.msg = "invalid JSON at byte " + std::to_string(position);
    }
    failure_ = std::move(e);
    return false;
  }

  std::optional<JSONError>& failure() { return failure_; }

 private:
  // A record: the top-level object, or an object directly in a top-level array.
  bool InRecord() const {
    if (stack_.size() == 1) return stack_[0]->is_object();
    return stack_.size() == 2 && stack_[0]->is_array() && stack_[1]->is_object();
  }

  template <class V>
  bool Scalar(V&& v) {
    if (skipping_) {
      if (skipDepth_ == 0) skipping_ = false;
      return true;
    }
    Put(std::forward<V>(v));
    return true;
  }

  template <class V>
  Json* Put(V&& v) {
    if (stack_.empty()) {
      root_ = Json(std::forward<V>(v));
      return &root_;
    }
    Json& top = *stack_.back();
    if (top.is_array()) {
      auto& arr = top.get_ref<Json::array_t&>();
      arr.emplace_back(std::forward<V>(v));
      return &arr.back();
    }
    *member_ = Json(std::forward<V>(v));
    return member_;
  }

  bool Open(Json&& empty) {
    if (stack_.size() + skipDepth_ >= opts_.limits.maxDepth) {
      Stop(JSONError::Kind::TooDeep, "nested deeper than " + std::to_string(opts_.limits.maxDepth) + " levels");
      return false;
    }
    if (skipping_) {
      ++skipDepth_;
      return true;
    }
    stack_.push_back(Put(std::move(empty)));
    return true;
  }

  bool Close() {
    if (skipping_) {
      if (--skipDepth_ == 0) skipping_ = false;
      return true;
    }
    stack_.pop_back();
    return true;
  }

  void Stop(JSONError::Kind kind, std::string msg) {
    JSONError e;
    e.kind = kind;
    e.msg = std::move(msg);
    failure_ = std::move(e);
  }

  Json& root_;
  const JSONOptions& opts_;
  std::vector<Json*> stack_;  // the open objects and arrays that are kept, innermost last
  Json* member_ = nullptr;    // the member whose key was read last
  bool skipping_ = false;     // reading a member's value that is not kept
  size_t skipDepth_ = 0;      // open objects and arrays inside that value
  size_t keys_ = 0;
  std::optional<JSONError> failure_;
};

}  // namespace

std::expected<Json, JSONError> ParseJSON(std::string_view text, const JSONOptions& opts) {
  Json root;
  Builder b(root, opts);
  // Errors come through the builder's parse_error, not as exceptions.
  if (Json::sax_parse(text.begin(), text.end(), &b, Json::input_format_t::json, opts.input == JSONInput::Whole))
    return root;
  if (!b.failure()) b.failure() = JSONError{JSONError::Kind::Syntax, 0, "invalid JSON"};
  return std::unexpected(std::move(*b.failure()));
}

std::expected<Json, JSONError> ParseJSON(std::string_view text, JSONInput input) {
  JSONOptions opts;
  opts.input = input;
  return ParseJSON(text, opts);
}

std::string EchoJSON(const Json& v, size_t max) {
  std::string text;
  try {
    text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  } catch (const std::exception&) {
    return "(value)";
  }
  if (text.size() <= max) return text;
  text.resize(UTF8CutPoint(text, max));
  text += "...";
  return text;
}

}  // namespace vorla
