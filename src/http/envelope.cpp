#include "http/envelope.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <stdexcept>
#include <string_view>

#include "common/strings.h"

namespace vorla::http {

namespace {

constexpr char kHexLower[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when the byte there does
// not start one.
size_t UTF8SeqLen(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = at(i);
  if (c < 0x80) return 1;
  auto cont = [&](size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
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

// Appends s as a JSON string. <, > and & are written as \u003c, \u003e and
// \u0026, U+2028 and U+2029 escaped too (they end lines in JavaScript). Each
// byte that is not part of a valid UTF-8 sequence is written as \ufffd, the
// replacement character: text from outside can hold any bytes.
void AppendString(std::string& out, std::string_view s) {
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      size_t n = UTF8SeqLen(s, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      if (n == 3 && c == 0xE2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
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
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(kHexLower[c >> 4]);
          out.push_back(kHexLower[c & 15]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

// Appends a real in the shortest form that reads back: plain digits, or an
// exponent below 1e-6 and from 1e21 on ("1e-7", "1e+21").
void AppendReal(std::string& out, double v) {
  if (std::isnan(v)) throw std::domain_error("json: unsupported value: NaN");
  if (std::isinf(v)) throw std::domain_error(v > 0 ? "json: unsupported value: +Inf" : "json: unsupported value: -Inf");
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto res = std::to_chars(buf, buf + sizeof buf, v, sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string_view text(buf, static_cast<size_t>(res.ptr - buf));
  if (sci) {
    // "e-07" reads better as "e-7".
    size_t n = text.size();
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0') {
      out.append(text.substr(0, n - 2));
      out.push_back(text[n - 1]);
      return;
    }
  }
  out.append(text);
}

void AppendJSON(std::string& out, const Json& j) {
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
    case Json::value_t::number_unsigned: {
      auto res = std::to_chars(buf, buf + sizeof buf, j.get<std::uint64_t>());
      out.append(buf, res.ptr);
      break;
    }
    case Json::value_t::number_float:
      AppendReal(out, j.get<double>());
      break;
    case Json::value_t::string:
      AppendString(out, j.get_ref<const std::string&>());
      break;
    case Json::value_t::array: {
      out.push_back('[');
      bool first = true;
      for (const auto& v : j) {
        if (!first) out.push_back(',');
        first = false;
        AppendJSON(out, v);
      }
      out.push_back(']');
      break;
    }
    case Json::value_t::object: {
      out.push_back('{');
      bool first = true;
      for (auto it = j.begin(); it != j.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        AppendString(out, it.key());
        out.push_back(':');
        AppendJSON(out, it.value());
      }
      out.push_back('}');
      break;
    }
    default:
      throw std::domain_error("json: unsupported type: " + std::string(j.type_name()));
  }
}

std::string Encode(int16_t code, const std::string& msg, const Json* data) {
  std::string out;
  out.reserve(64 + std::min(msg.size(), kMaxErrorMessage));
  out += "{\"error\":";
  out += std::to_string(code);
  if (!msg.empty()) {
    out += ",\"error_message\":";
    if (msg.size() <= kMaxErrorMessage) {
      AppendString(out, msg);
    } else {
      // Messages quote input; a long one is cut, and says so.
      std::string cut = msg.substr(0, UTF8CutPoint(msg, kMaxErrorMessage));
      cut += "...";
      AppendString(out, cut);
    }
  }
  if (data) {
    out += ",\"data\":";
    AppendJSON(out, *data);
  }
  out += '}';
  return out;
}

}  // namespace

Result<std::string> EncodeJSON(const Json& j) {
  std::string out;
  try {
    AppendJSON(out, j);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  return out;
}

std::string HTMLEscapeJSON(std::string_view encoded) {
  // In encoded JSON these bytes only occur inside strings, so a plain
  // replacement is exact.
  std::string out;
  out.reserve(encoded.size());
  for (size_t i = 0; i < encoded.size(); ++i) {
    char c = encoded[i];
    switch (c) {
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      case '\xE2':
        if (i + 2 < encoded.size() && encoded[i + 1] == '\x80' && (encoded[i + 2] == '\xA8' || encoded[i + 2] == '\xA9')) {
          out += encoded[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
          i += 2;
          break;
        }
        out.push_back(c);
        break;
      default: out.push_back(c);
    }
  }
  return out;
}

std::string EncodeResponse(const Response& resp) {
  return Encode(resp.Error, resp.ErrorMsg, resp.Data ? &*resp.Data : nullptr);
}

void writeResponse(const Context& ctx, ResponseWriter& w, const Request& r, int status, int16_t code,
                   const std::string& msg, std::optional<Json> data, WriteOptions opts) {
  clog::Logger log = clog::Get(&ctx);
  std::string body;
  try {
    body = Encode(code, msg, data ? &*data : nullptr);
  } catch (const std::exception& e) {
    log.Error("error writing response to client", {{"error", e.what()}});
    Error(w, e.what(), 500);
    return;
  }

  Header& h = w.header();
  h.Set("Content-Type", "application/json; charset=utf-8");
  h.Set("Connection", "keep-alive");
  h.Set("X-Vorla-Media-Type", "vorla." VORLA_API_VERSION);
  h.Set("Cache-Control", "max-age=0, private, must-revalidate");
  h.Set("X-Content-Type-Options", "nosniff");
  std::string statusLine = std::to_string(status);
  statusLine.push_back(' ');
  statusLine.append(StatusText(status));
  h.Set("Status", statusLine);
  w.WriteHeader(status);

  if (r.method == "HEAD") return;
  if (opts.credential) {
    log.Info("returning to caller");
  } else {
    // The copy of the body is made only for a line that is written.
    log.LogLazy(clog::Level::Info, "returning to caller", [&] { return clog::Fields{{"response", body}}; });
  }
  if (!w.Write(body)) {
    log.Error("error writing response to client",
              {{"error", "failed writing response to client: connection closed"}});
  }
}

bool checkRequestMethod(const clog::Logger& log, ResponseWriter& w, const std::string& method,
                        const std::string& want) {
  if (method == want) return true;
  RefuseMethod(log, w, method, want);
  return false;
}

void RefuseMethod(const clog::Logger& log, ResponseWriter& w, const std::string& method, std::string_view want) {
  log.Error("method not allowed", {{"got", method}, {"want", want}});
  Error(w, "Method " + method + " is not allowed for this endpoint", 405);
}

void RefuseMethodShort(const clog::Logger& log, ResponseWriter& w, const std::string& method, std::string_view) {
  log.Error("method not allowed", {{"method", method}});
  Error(w, "Method " + method + " is not allowed", 405);
}

namespace {

// RFC 4180 reader: comma separated, fields optionally quoted with doubled
// quotes inside, leading spaces kept, LF or CRLF line ends, blank lines
// skipped, every record as wide as the first.
class CSVReader {
 public:
  explicit CSVReader(std::string_view in) : in_(in) {}

  // Reads the next record into rec. Returns false at the end of the input;
  // err is set on a malformed record.
  bool Next(std::vector<std::string>& rec, std::string& err) {
    rec.clear();
    Line line;
    bool eof = false;
    for (;;) {
      eof = !ReadLine(line);
      if (!eof && line.text.empty()) continue;  // blank line
      break;
    }
    if (eof) return false;

    const int recLine = numLine_;
    int posLine = numLine_;
    int col = 1;
    std::string field;
    for (;;) {
      if (line.text.empty() || line.text[0] != '"') {
        // Unquoted field.
        size_t comma = line.text.find(',');
        std::string_view f = comma == std::string_view::npos ? line.text : line.text.substr(0, comma);
        if (size_t q = f.find('"'); q != std::string_view::npos) {
          err = PosError(recLine, numLine_, col + static_cast<int>(q), "bare \" in non-quoted-field");
          return true;
        }
        rec.emplace_back(f);
        if (comma == std::string_view::npos) break;
        line.text.remove_prefix(comma + 1);
        col += static_cast<int>(comma) + 1;
        continue;
      }
      // Quoted field.
      field.clear();
      line.text.remove_prefix(1);
      col += 1;
      bool endRecord = false;
      for (;;) {
        size_t q = line.text.find('"');
        if (q != std::string_view::npos) {
          field.append(line.text.substr(0, q));
          line.text.remove_prefix(q + 1);
          col += static_cast<int>(q) + 1;
          if (!line.text.empty() && line.text[0] == '"') {
            field.push_back('"');  // doubled quote
            line.text.remove_prefix(1);
            col += 1;
          } else if (!line.text.empty() && line.text[0] == ',') {
            line.text.remove_prefix(1);
            col += 1;
            break;
          } else if (line.text.empty()) {
            endRecord = true;
            break;
          } else {
            err = PosError(recLine, numLine_, col - 1, "extraneous or missing \" in quoted-field");
            return true;
          }
        } else if (!line.text.empty() || line.nl) {
          // The field goes on past the end of this line.
          field.append(line.text);
          if (line.nl) field.push_back('\n');
          col += static_cast<int>(line.text.size()) + (line.nl ? 1 : 0);
          ReadLine(line);
          if (!line.text.empty() || line.nl) {
            ++posLine;
            col = 1;
          }
        } else {
          // Input ended inside the quotes.
          err = PosError(recLine, posLine, col, "extraneous or missing \" in quoted-field");
          return true;
        }
      }
      rec.push_back(field);
      if (endRecord) break;
    }
    if (fieldsPerRecord_ == 0) {
      fieldsPerRecord_ = rec.size();
    } else if (rec.size() != fieldsPerRecord_) {
      err = "record on line " + std::to_string(recLine) + ": wrong number of fields";
    }
    return true;
  }

 private:
  struct Line {
    std::string_view text;  // without its line end
    bool nl = false;        // the line ended with LF or CRLF
  };

  // Reads one line; false once the input is used up.
  bool ReadLine(Line& line) {
    ++numLine_;
    if (off_ >= in_.size()) {
      line = Line{};
      return false;
    }
    size_t lf = in_.find('\n', off_);
    if (lf == std::string_view::npos) {
      line.text = in_.substr(off_);
      line.nl = false;
      off_ = in_.size();
      // A carriage return right before the end of input is dropped.
      if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
      return true;
    }
    line.text = in_.substr(off_, lf - off_);
    line.nl = true;
    off_ = lf + 1;
    if (!line.text.empty() && line.text.back() == '\r') line.text.remove_suffix(1);
    return true;
  }

  static std::string PosError(int recLine, int line, int col, std::string_view what) {
    std::string out;
    if (recLine != line) out = "record on line " + std::to_string(recLine) + "; ";
    out += "parse error on line " + std::to_string(line) + ", column " + std::to_string(col) + ": ";
    out += what;
    return out;
  }

  std::string_view in_;
  size_t off_ = 0;
  int numLine_ = 0;
  size_t fieldsPerRecord_ = 0;
};

}  // namespace

Result<std::vector<std::vector<std::string>>> ReadCSV(std::string_view text) {
  CSVReader reader(text);
  std::vector<std::vector<std::string>> records;
  std::vector<std::string> rec;
  std::string err;
  while (reader.Next(rec, err)) {
    if (!err.empty()) return Fail("failed to read CSV: " + err, ErrorKind::InvalidInput);
    records.push_back(std::move(rec));
  }
  if (records.empty()) return Fail("empty file or no file given", ErrorKind::InvalidInput);
  return records;
}

Result<std::vector<std::vector<std::string>>> readCSVFromPost(const Request& r) { return ReadCSV(r.body); }

}  // namespace vorla::http
