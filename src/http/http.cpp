/*
 * Turns raw request text into usable values and builds plain-text error replies. Header keeps one
 * ordered list and finds names by a linear scan with EqualFold, so a name may occur more than
 * once. Query splits the raw text first, then runs keys and values through PercentDecode.
 * RefuseMethodWith sets one header and leaves the rest of the reply to Error, which sets headers
 * before the status and the status before the body.
 */
#include "http/http.h"

#include <algorithm>

#include "common/strings.h"

namespace vorla::http {

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Whatever out held is dropped first. After false it holds the part decoded so far, so callers
// must not use it.
bool PercentDecode(std::string_view in, std::string& out, bool plusIsSpace) {
  out.clear();
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '+' && plusIsSpace) {
      out.push_back(' ');
    } else if (c == '%') {
      // Both digits must lie inside in: "%4" has size 2 and 0 + 2 >= 2 refuses it, while "%41" has
      // size 3 and goes on.
      if (i + 2 >= in.size()) return false;
      int hi = HexValue(in[i + 1]);
      int lo = HexValue(in[i + 2]);
      if (hi < 0 || lo < 0) return false;
      // "%2F" gives 2 * 16 + 15 = 47, a slash. Any byte value can result, NUL included.
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return true;
}

// The first match keeps its place in the list and the spelling of its name; later matches are
// erased. With A=1, B=2, a=3, setting a to 9 leaves A=9, B=2.
void Header::Set(std::string_view key, std::string_view value) {
  auto it = std::find_if(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, key); });
  if (it == items_.end()) {
    items_.emplace_back(std::string(key), std::string(value));
    return;
  }
  it->second.assign(value);
  auto rest = std::remove_if(it + 1, items_.end(), [&](const auto& kv) { return EqualFold(kv.first, key); });
  items_.erase(rest, items_.end());
}

void Header::Add(std::string_view key, std::string_view value) {
  items_.emplace_back(std::string(key), std::string(value));
}

std::string Header::Get(std::string_view key) const {
  for (const auto& kv : items_) {
    if (EqualFold(kv.first, key)) return kv.second;
  }
  return {};
}

bool Header::Has(std::string_view key) const {
  return std::any_of(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, key); });
}

void Header::Del(std::string_view key) {
  items_.erase(std::remove_if(items_.begin(), items_.end(), [&](const auto& kv) { return EqualFold(kv.first, key); }),
               items_.end());
}

Query::Query(std::string_view raw) {
  std::string key;
  std::string value;
  while (!raw.empty()) {
    std::string_view part = raw;
    if (auto amp = raw.find('&'); amp != std::string_view::npos) {
      part = raw.substr(0, amp);
      raw.remove_prefix(amp + 1);
    } else {
      raw = {};
    }
    // Empty parts and parts holding a semicolon are skipped, as are parts
    // with a malformed escape; the rest of the query still counts.
    if (part.empty() || part.find(';') != std::string_view::npos) continue;
    // Only the first '=' separates: "a=b=c" gives key a and value b=c. Without one the whole part
    // is the key and v stays empty, so "a" is present with an empty value.
    std::string_view k = part;
    std::string_view v;
    if (auto eq = part.find('='); eq != std::string_view::npos) {
      k = part.substr(0, eq);
      v = part.substr(eq + 1);
    }
    // Decoding comes after the split, so an escaped %26 or %3D ends up as data in a key or value
    // and does not act as a separator.
    if (!PercentDecode(k, key, true) || !PercentDecode(v, value, true)) continue;
    auto it = values_.find(key);
    if (it == values_.end()) it = values_.emplace(key, std::vector<std::string>{}).first;
    it->second.push_back(value);
  }
}

// An absent key and one with an empty first value both give ""; Has tells them apart.
std::string Query::Get(std::string_view key) const {
  auto it = values_.find(key);
  if (it == values_.end() || it->second.empty()) return {};
  return it->second.front();
}

bool Query::Has(std::string_view key) const { return values_.find(key) != values_.end(); }

// Null means the key is absent. Otherwise the pointer refers into this Query and must not outlive
// it.
const std::vector<std::string>* Query::Values(std::string_view key) const {
  auto it = values_.find(key);
  return it == values_.end() ? nullptr : &it->second;
}

std::string Request::URL() const {
  if (host.empty()) return target;
  std::string out = tls ? "https://" : "http://";
  out += host;
  if (target.empty() || target[0] != '/') {
    // Absolute-form targets already carry scheme and host.
    if (target.find("://") != std::string::npos) return target;
    out += '/';
  }
  out += target;
  return out;
}

std::string ForLog(std::string_view s) {
  if (s.size() <= kRequestLogLimit) return std::string(s);
  std::string out(s.substr(0, UTF8CutPoint(s, kRequestLogLimit)));
  // The suffix comes on top of the limit, so a cut text can end up longer than kRequestLogLimit.
  // An input of 5000 bytes ends in "(5000 bytes)".
  out += "\u2026(" + std::to_string(s.size()) + " bytes)";
  return out;
}

std::string Request::LogTarget() const { return ForLog(target); }
std::string Request::LogURL() const { return ForLog(URL()); }
std::string Request::LogUserAgent() const { return ForLog(UserAgent()); }

// The views point to string literals, so they stay valid for the whole run. A code without a case
// gives "".
std::string_view StatusText(int status) {
  switch (status) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 102: return "Processing";
    case 103: return "Early Hints";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 207: return "Multi-Status";
    case 208: return "Already Reported";
    case 226: return "IM Used";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

void Error(ResponseWriter& w, std::string_view msg, int status) {
  Header& h = w.header();
  // A length set earlier for another body would not match the message written below.
  h.Del("Content-Length");
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  if (status == 401) h.Set("WWW-Authenticate", kBasicChallenge);
  w.WriteHeader(status);
  std::string body;
  body.reserve(msg.size() + 1);
  body.append(msg).push_back('\n');
  w.Write(body);
}

void RefuseMethodWith(ResponseWriter& w, std::string_view msg, std::string_view allowed) {
  std::string allow;
  for (size_t at = 0; at < allowed.size();) {
    // find gives npos for the last word and min turns that into the end of the text. For "GET
    // POST" end is 3, at becomes 4, end becomes 8, at becomes 9 and the loop stops.
    const size_t end = std::min(allowed.find(' ', at), allowed.size());
    // Leading, trailing or doubled spaces give an empty word, which is skipped and adds no comma.
    if (end > at) {
      if (!allow.empty()) allow += ", ";
      allow.append(allowed.substr(at, end - at));
    }
    at = end + 1;
  }
  // Set before Error, because Error writes the status; it leaves Allow alone.
  w.header().Set("Allow", allow);
  Error(w, msg, 405);
}

}  // namespace vorla::http
