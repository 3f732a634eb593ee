// Request multiplexer with the matching rules of Go's ServeMux: a pattern
// ending in "/" matches the subtree below it, any other pattern only its exact
// path, and the longest matching pattern wins. Paths with "." or ".." elements
// or doubled slashes are redirected (301) to their cleaned form, and a path
// equal to a subtree pattern without its slash is redirected to it.
#pragma once

#include <string>
#include <vector>

#include "http/http.h"

namespace vorla::http {

// What a route asks of its requests before its handler runs.
struct RouteOptions {
  Precheck precheck;          // runs before the body is read (authentication); empty: none
  bool largeBody = false;     // bodies up to the large limit (file imports)
  RunOn runOn = RunOn::Pool;  // where the handler runs
};

class ServeMux {
 public:
  // Handle registers a pattern; registering a pattern twice throws.
  void Handle(const std::string& pattern, Handler h, RouteOptions opts = {});
  // ServeHTTP dispatches one request (or answers the redirect).
  void ServeHTTP(ResponseWriter& w, Request& r) const;
  // Admit says what the route that ServeHTTP would give r to asks for before
  // the body is read, and where its handler runs; a request the multiplexer
  // answers itself (a redirect, "*", a path without a route) asks for
  // nothing and runs on the pool. Reads the headers only.
  Admission Admit(const Request& r) const;
  // Match returns the handler for a clean path and the pattern it came from,
  // or nullptr when none matches.
  const Handler* Match(const std::string& path, std::string* pattern = nullptr) const;

 private:
  struct Entry {
    std::string pattern;
    Handler h;
    RouteOptions opts;
  };
  // Where a request goes: the entry that serves it, or (entry null) the
  // multiplexer's own answer.
  struct Target {
    const Entry* entry = nullptr;
    bool badTarget = false;  // "*": 400
    std::string redirect;    // a permanent redirect to this location
  };
  Target Resolve(const Request& r) const;
  const Entry* Find(const std::string& path) const;
  std::vector<Entry> exact_;    // sorted by pattern
  std::vector<Entry> subtree_;  // sorted longest first
};

// CleanPath returns the canonical path: one leading slash, no "." or ".."
// elements, no doubled slashes; a trailing slash is kept.
std::string CleanPath(const std::string& p);

}  // namespace vorla::http
