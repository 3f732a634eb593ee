/*
 * Writes JSON text onto the end of a caller's string and keeps no state between calls. Append
 * picks the form by the value's type and, for an object, hands over to AppendMembers, which calls
 * Append again for each value, so the recursion goes as deep as the value is nested. Keys and
 * string values both pass through AppendString, and reals through AppendShortest, so one set of
 * rules holds at each level. When a value is refused by a throw, the text appended before it stays
 * in the string.
 */
#include "common/jsontext.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <stdexcept>

namespace vorla::json {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one (overlong forms, surrogates and values beyond U+10FFFF are
// not valid).
size_t UTF8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
    // The bound is tested first, so a sequence cut off by the end of the text gives 0 and nothing
    // is read past it.
    return k < s.size() && at(k) >= lo && at(k) <= hi;
  };
  if (c >= 0xC2 && c <= 0xDF) return cont(i + 1) ? 2 : 0;
  if (c == 0xE0) return cont(i + 1, 0xA0) && cont(i + 2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(i + 1) && cont(i + 2) ? 3 : 0;
  if (c == 0xED) return cont(i + 1, 0x80, 0x9F) && cont(i + 2) ? 3 : 0;
  if (c == 0xF0) return cont(i + 1, 0x90) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(i + 1) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  if (c == 0xF4) return cont(i + 1, 0x80, 0x8F) && cont(i + 2) && cont(i + 3) ? 4 : 0;
  return 0;
}

// True for a byte that can be copied as it stands. Each byte refused here must have a branch in
// AppendString, either the UTF-8 part or the switch.
bool Plain(unsigned char c, bool htmlSafe) {
  if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  return !htmlSafe || (c != '<' && c != '>' && c != '&');
}

template <class T>
void AppendShortest(std::string& out, T v, T lo, T hi) {
  if (std::isnan(v)) throw std::domain_error("json: unsupported value: NaN");
  if (std::isinf(v)) throw std::domain_error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  const T a = std::fabs(v);
  // Zero lies below lo but has to stay in plain form, hence the test for it.
  const bool sci = a != 0 && (a < lo || a >= hi);
  // Without a precision to_chars gives the fewest digits that read back as v. The limits keep the
  // plain form short enough for buf: below 1e21 there are at most 21 digits before the point.
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (sci) {
    // "e-07" reads better as "e-7".
    const size_t e = text.find('e');
    // to_chars writes at least two exponent digits. For "1e-07" e is 1 and text[3] is '0', so
    // "1e-" and "7" are appended; "1e+21" has '2' there and goes out unchanged.
    if (e != std::string_view::npos && e + 3 < text.size() && text[e + 2] == '0') {
      out.append(text.substr(0, e + 2));
      out.append(text.substr(e + 3));
      return;
    }
  }
  out.append(text);
}

}  // namespace

void AppendString(std::string& out, std::string_view s, Style style) {
  out.push_back('"');
  size_t i = 0;
  // At the top of each round everything before i has been written, and each path below moves i
  // forward.
  while (i < s.size()) {
    // Runs of plain characters are copied at once.
    size_t j = i;
    while (j < s.size() && Plain(static_cast<unsigned char>(s[j]), style.htmlSafe)) ++j;
    out.append(s.data() + i, j - i);
    i = j;
    if (i == s.size()) break;

    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      const size_t n = UTF8SeqLen(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8. The test n == 3 comes before s[i +
      // 1] and s[i + 2] are read and guarantees that both exist.
      if (style.htmlSafe && n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
          (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
        out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
      } else {
        out.append(s.substr(i, n));
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      // These three cases are reached only with htmlSafe set; otherwise Plain has let the
      // characters through in a run.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        out += "\\u00";
        out.push_back(kHexLower[c >> 4]);
        out.push_back(kHexLower[c & 15]);
    }
    ++i;
  }
  out.push_back('"');
}

void AppendReal(std::string& out, double v) { AppendShortest(out, v, 1e-6, 1e21); }

// Kept apart from the double form because widening would show digits the float never had: 0.1f is
// "0.1" here, but "0.10000000149011612" as a double.
void AppendReal(std::string& out, float v) { AppendShortest(out, v, 1e-6f, 1e21f); }

void Append(std::string& out, const nlohmann::ordered_json& j, Style style) {
  using Json = nlohmann::ordered_json;
  char buf[32];
  switch (j.type()) {
    case Json::value_t::null:
      out += "null";
      break;
    case Json::value_t::boolean:
      out += j.get<bool>() ? "true" : "false";
      break;
    case Json::value_t::number_integer: {
      auto res = std::to_chars(buf, buf + sizeof buf, j.get<std::int64_t>());
      out.append(buf, res.ptr);
      break;
    }
    // Read as unsigned, since a value above the int64_t maximum would come out negative in the
    // branch above.
    case Json::value_t::number_unsigned: {
      auto res = std::to_chars(buf, buf + sizeof buf, j.get<std::uint64_t>());
      out.append(buf, res.ptr);
      break;
    }
    case Json::value_t::number_float: {
      const double v = j.get<double>();
      // Tested before the call because AppendReal throws for these values whatever the style.
      if (style.lenient && !std::isfinite(v)) {
        out += "null";
      } else {
        AppendReal(out, v);
      }
      break;
    }
    case Json::value_t::string:
      AppendString(out, j.get_ref<const std::string&>(), style);
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j) {
        if (!first) out.push_back(',');
        first = false;
        Append(out, v, style);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object:
      out.push_back('{');
      AppendMembers(out, j, style);
      out.push_back('}');
      break;
    default:
      if (style.lenient) {
        out += "null";
        break;
      }
      throw std::domain_error("json: unsupported type: " + std::string(j.type_name()));
  }
}

void AppendMembers(std::string& out, const nlohmann::ordered_json& j, Style style) {
  // Anything but an object adds nothing and raises no error. A caller that puts other members
  // beside these writes the separating comma itself, and only if there are members.
  if (!j.is_object()) return;
  bool first = true;
  for (auto it = j.begin(); it != j.end(); ++it) {
    if (!first) out.push_back(',');
    first = false;
    AppendString(out, it.key(), style);
    out.push_back(':');
    Append(out, it.value(), style);
  }
}

}  // namespace vorla::json
