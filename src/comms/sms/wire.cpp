/*
 * Gives the gateways strict JSON reading and the text escaping their requests and errors need. A
 * reply goes through Parse, then a Fields view is laid over the result: Object checks its shape
 * once, and each typed reader finds its member through Member and reports a wrong type through
 * Mismatch. Fields holds a reference, so the parsed value must outlive it.
 */
#include "comms/sms/wire.h"

#include <limits>

#include "common/jsontext.h"
#include "common/strings.h"

namespace vorla::sms::wire {

namespace {

// A number is shown with its value because it can fail on range or fraction as well as type; other
// values are named by type only.
std::string Describe(const nlohmann::json& v) {
  if (v.is_number()) return "number " + v.dump();
  return std::string(v.type_name());
}

}  // namespace

std::string EncodeJSON(const nlohmann::ordered_json& j) {
  std::string out;
  json::Append(out, j);
  return out;
}

Result<nlohmann::json> Parse(std::string_view text, JSONInput input) {
  auto v = ParseJSON(text, input);
  if (!v) return Fail(v.error().msg);
  return std::move(*v);
}

// Null passes because Member then finds nothing, which leaves the record at its defaults.
Status Fields::Object() const {
  if (v_.is_object() || v_.is_null()) return {};
  return Fail("json: cannot read " + Describe(v_) + " into " + record_ + " (an object)");
}

const nlohmann::json* Fields::Member(std::string_view key) const {
  if (!v_.is_object()) return nullptr;
  const nlohmann::json* found = nullptr;
  if (auto it = v_.find(key); it != v_.end()) found = &*it;
  // Another spelling of the key counts too; the last one in key order wins.
  for (auto it = v_.begin(); it != v_.end(); ++it) {
    // For "status", an object holding "STATUS":"a" and "status":"b" gives "a": the exact match is
    // found first, then replaced by the other spelling.
    if (it.key() != key && EqualFold(it.key(), key)) found = &it.value();
  }
  // Tested after the scan, so a null in the winning spelling hides a value under another one.
  if (found != nullptr && found->is_null()) return nullptr;
  return found;
}

// For example: json: cannot read number 7 into tovinData.status (text).
Error Fields::Mismatch(std::string_view key, const nlohmann::json& got, std::string_view want) const {
  return Error("json: cannot read " + Describe(got) + " into " + record_ + "." + std::string(key) + " (" +
               std::string(want) + ")");
}

Status Fields::Text(std::string_view key, std::string& out) const {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return {};
  if (!m->is_string()) return Fail(Mismatch(key, *m, "text"));
  out = m->get<std::string>();
  return {};
}

Status Fields::Int(std::string_view key, int64_t& out) const {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return {};
  // The parser stores non-negative whole numbers as unsigned, so -3 is taken here and 7 below. 1.0
  // is a floating value and fails.
  if (m->is_number_integer() && !m->is_number_unsigned()) {
    out = m->get<int64_t>();
    return {};
  }
  if (m->is_number_unsigned() && m->get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    out = static_cast<int64_t>(m->get<uint64_t>());
    return {};
  }
  return Fail(Mismatch(key, *m, "whole number"));
}

Status Fields::Bool(std::string_view key, bool& out) const {
  const nlohmann::json* m = Member(key);
  if (m == nullptr) return {};
  if (!m->is_boolean()) return Fail(Mismatch(key, *m, "true or false"));
  out = m->get<bool>();
  return {};
}

std::string PathEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  // Unsigned bytes keep the table index within 0 to 15. "a/b c" becomes "a%2Fb%20c".
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string Quote(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\r': out += "\\r"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += "\\x";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0x0F]);
        } else {
          // Bytes from 0x80 up pass unchanged, which leaves UTF-8 text readable.
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace vorla::sms::wire
