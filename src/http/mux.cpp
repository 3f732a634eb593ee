/*
 * Routes a request path to a registered handler and answers the requests that have none. Handle
 * fills two tables: one sorted by pattern for binary search, and one, longest pattern first, for
 * patterns ending in a slash, which match by prefix. Resolve turns a request into a bad target, a
 * redirect, a table entry or nothing. Admit and ServeHTTP both go through it, so the options used
 * before the body is read belong to the route that later runs.
 */
#include "http/mux.h"

#include <algorithm>
#include <stdexcept>

namespace vorla::http {

namespace {

// Lexical clean of a slash-separated path: removes "." elements, ".."
// elements with the element before them, and repeated slashes. A rooted
// path stays rooted; "" cleans to ".".
std::string CleanLexical(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::string out;
  out.reserve(p.size());
  size_t r = 0;
  size_t dotdot = 0;  // where ".." elements can no longer be backtracked over
  if (rooted) {
    out.push_back('/');
    r = 1;
    // Protects the leading slash from backtracking, so "/../a" becomes "/a".
    dotdot = 1;
  }
  const size_t n = p.size();
  while (r < n) {
    if (p[r] == '/') {
      ++r;
    } else if (p[r] == '.' && (r + 1 == n || p[r + 1] == '/')) {
      ++r;
    } else if (p[r] == '.' && p[r + 1] == '.' && (r + 2 == n || p[r + 2] == '/')) {
      // A '.' at the very end went to the branch before, so reading p[r + 1] in this condition
      // stays in range.
      r += 2;
      if (out.size() > dotdot) {
        // Walks back to the slash before the last element and cuts there: with "/a/b" w goes from
        // 3 to 2 and out becomes "/a".
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('/');
        out += "..";
        // A later ".." must not remove this one, so "../.." stays as it is.
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('/');
      for (; r < n && p[r] != '/'; ++r) out.push_back(p[r]);
    }
  }
  if (out.empty()) return ".";
  return out;
}

// Escapes a decoded path for use in a URL: unreserved characters and
// "$&+,/:;=@" stay, everything else becomes %XX.
std::string EscapePath(std::string_view p) {
  // '?' and '%' are escaped as well, so a decoded path cannot start a query or be read as an
  // escape: "a?b" becomes "a%3Fb".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(p.size());
  for (unsigned char c : p) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    switch (c) {
      case '-': case '_': case '.': case '~':
      case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
        keep = true;
        break;
      default:
        break;
    }
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Leaves '%' alone, so what EscapePath escaped is not escaped twice. In a redirect this affects
// the raw query, as EscapePath's output is already ASCII.
std::string HexEscapeNonASCII(std::string_view s) {
  static const char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '\'': out += "&#39;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

// Answers a permanent redirect to the (already escaped) location.
void RedirectPermanent(ResponseWriter& w, const Request& r, const std::string& location) {
  Header& h = w.header();
  // Read before Content-Type is set below; otherwise the later test would see that value and a GET
  // would lose its body.
  const bool hadCT = h.Has("Content-Type");
  h.Set("Location", HexEscapeNonASCII(location));
  if (!hadCT && (r.method == "GET" || r.method == "HEAD")) h.Set("Content-Type", "text/html; charset=utf-8");
  w.WriteHeader(301);
  // Only GET gets the short body; a HEAD or POST reply has none.
  if (!hadCT && r.method == "GET") {
    w.Write("<a href=\"" + HTMLEscape(location) + "\">" + std::string(StatusText(301)) + "</a>.\n\n");
  }
}

std::string Location(const std::string& path, const std::string& rawQuery) {
  std::string u = EscapePath(path);
  // The query is still undecoded, so escaping it again would change its meaning.
  if (!rawQuery.empty()) u.append("?").append(rawQuery);
  return u;
}

}  // namespace

// "a//b/../" is rooted to "/a//b/../", cleans to "/a" and ends as "/a/". The root already ends in
// a slash and gets no second one.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string np = CleanLexical(rooted);
  // The lexical clean drops a trailing slash; keep it.
  if (rooted.back() == '/' && np != "/") np.push_back('/');
  return np;
}

// The checks throw before either table changes, so a refused pattern leaves the routes as they
// were.
void ServeMux::Handle(const std::string& pattern, Handler h, RouteOptions opts) {
  if (pattern.empty()) throw std::invalid_argument("http: invalid pattern");
  if (pattern[0] != '/') throw std::invalid_argument("http: pattern must begin with a slash: " + pattern);
  if (!h) throw std::invalid_argument("http: nil handler");
  auto byPattern = [](const Entry& e, const std::string& p) { return e.pattern < p; };
  auto it = std::lower_bound(exact_.begin(), exact_.end(), pattern, byPattern);
  if (it != exact_.end() && it->pattern == pattern) {
    throw std::invalid_argument("http: multiple registrations for " + pattern);
  }
  // Copied here because h and opts may be moved into the second table below.
  exact_.insert(it, Entry{pattern, h, opts});
  if (pattern.back() == '/') {
    // Longest first; equal lengths cannot both match one path differently.
    auto pos = std::find_if(subtree_.begin(), subtree_.end(),
                            [&](const Entry& e) { return e.pattern.size() < pattern.size(); });
    // "/a/b/" goes before "/a/", which lets Find stop at the first prefix match.
    subtree_.insert(pos, Entry{pattern, std::move(h), std::move(opts)});
  }
}

// An exact pattern wins over a prefix. With "/a/" and "/a/b/" registered, "/a/b/c" finds "/a/b/".
const ServeMux::Entry* ServeMux::Find(const std::string& path) const {
  auto it = std::lower_bound(exact_.begin(), exact_.end(), path,
                             [](const Entry& e, const std::string& p) { return e.pattern < p; });
  if (it != exact_.end() && it->pattern == path) return &*it;
  for (const Entry& e : subtree_) {
    if (path.starts_with(e.pattern)) return &e;
  }
  return nullptr;
}

// Looks up path as given, without cleaning or redirects; *pattern is left untouched when nothing
// matches.
const Handler* ServeMux::Match(const std::string& path, std::string* pattern) const {
  const Entry* e = Find(path);
  if (!e) return nullptr;
  if (pattern) *pattern = e->pattern;
  return &e->h;
}

ServeMux::Target ServeMux::Resolve(const Request& r) const {
  Target t;
  if (r.target == "*") {
    t.badTarget = true;
    return t;
  }
  // path is what routing uses; CONNECT requests are not cleaned.
  std::string path = r.method == "CONNECT" ? r.path : CleanPath(r.path);

  // "/tree" with only "/tree/" registered goes to "/tree/".
  auto isRegistered = [this](const std::string& p) {
    auto it = std::lower_bound(exact_.begin(), exact_.end(), p,
                               [](const Entry& e, const std::string& x) { return e.pattern < x; });
    return it != exact_.end() && it->pattern == p;
  };
  // Tested before the cleaned path is compared, so one redirect covers both: with only "/tree/"
  // registered, "//tree" goes straight to "/tree/".
  if (!path.empty() && path.back() != '/' && !isRegistered(path) && isRegistered(path + "/")) {
    t.redirect = Location(path + "/", r.rawQuery);
    return t;
  }
  if (path != r.path) {
    t.redirect = Location(path, r.rawQuery);
    return t;
  }
  t.entry = Find(path);
  return t;
}

Admission ServeMux::Admit(const Request& r) const {
  Admission a;
  // A redirect, a bad target or an unknown path has no entry and keeps the defaults: small body
  // limit, no precheck, handler pool.
  const Entry* e = Resolve(r).entry;
  if (!e) return a;
  a.largeBody = e->opts.largeBody;
  a.runOn = e->opts.runOn;
  // Points into the route's own entry, so it must not outlive that entry; an empty function leaves
  // it null.
  if (e->opts.precheck) a.precheck = &e->opts.precheck;
  return a;
}

void ServeMux::ServeHTTP(ResponseWriter& w, Request& r) const {
  Target t = Resolve(r);
  if (t.badTarget) {
    w.header().Set("Connection", "close");
    w.WriteHeader(400);
    return;
  }
  if (!t.redirect.empty()) {
    RedirectPermanent(w, r, t.redirect);
    return;
  }
  if (t.entry) {
    t.entry->h(w, r);
    return;
  }
  Error(w, "404 page not found", 404);
}

}  // namespace vorla::http
