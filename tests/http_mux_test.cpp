/*
 * Checks how ServeMux chooses a handler, when it redirects or refuses by itself, and the path,
 * header, query and URL helpers beside it. Requests are built by hand and served into a
 * BufferedResponseWriter, so no socket is involved. The handlers of RouteTable write their own
 * pattern, which lets a test read from the body which route ran. Admit and Match answer questions
 * about a route without running its handler, and their answers are held against the same routing
 * rules as ServeHTTP.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "http/http.h"
#include "http/mux.h"

namespace vorla::http {
namespace {

// A mux whose handlers answer with the pattern that caught the request.
ServeMux RouteTable() {
  ServeMux mux;
  for (const char* p : {"/", "/health-check", "/meters/", "/meters/get-meters", "/meters/ami-control/",
                        "/meters/ami-control/callback", "/meters/coms/sts/", "/sts/", "/units/list"}) {
    std::string pattern = p;
    // The pattern is captured by value because the handler is called long after this loop's string
    // is gone.
    mux.Handle(pattern, [pattern](ResponseWriter& w, Request&) { w.Write("handled by " + pattern); });
  }
  return mux;
}

Request MakeRequest(std::string method, std::string path, std::string rawQuery = "") {
  Request r;
  r.method = std::move(method);
  r.path = std::move(path);
  r.rawQuery = std::move(rawQuery);
  // The target is put together from the fields, since the parameters have been moved from by now.
  // "/meters" with "portal=a" gives "/meters?portal=a", and an empty query adds no question mark.
  r.target = r.path + (r.rawQuery.empty() ? "" : "?" + r.rawQuery);
  return r;
}

// Admit reports the options of the route ServeHTTP would give the request
// to, so the server checks and limits a request as its route says before
// reading the body; a request the multiplexer answers itself asks nothing.
TEST(ServeMux, AdmitFollowsTheRoute) {
  ServeMux mux;
  const Precheck check = [](ResponseWriter&, Request&) { return true; };
  auto h = [](ResponseWriter& w, Request&) { w.Write("x"); };
  mux.Handle("/", h);
  mux.Handle("/meters/", h, {.precheck = check});
  mux.Handle("/meters/reads/insert", h, {.precheck = check, .largeBody = true});
  // This route lies under /meters/ but is registered without options. Options belong to the
  // winning route alone and are not inherited from the subtree, so it is expected to be unchecked.
  mux.Handle("/meters/get-meters", h);
  struct Case {
    const char* method;
    const char* path;
    bool checked;
    bool large;
  } cases[] = {
      {"POST", "/meters/reads/insert", true, true},
      {"POST", "/meters/reads/insert/", true, false},  // below an exact pattern: the subtree's
      {"POST", "/meters/reads/get", true, false},
      {"GET", "/meters/get-meters", false, false},
      {"GET", "/meters", false, false},                 // redirected to /meters/
      {"POST", "/meters/./reads/insert", false, false},  // redirected to the clean path
      {"GET", "/other", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The handler is not run: Admit must reach its answer from the method and path.
    const Admission a = mux.Admit(MakeRequest(c.method, c.path));
    EXPECT_EQ(a.precheck != nullptr, c.checked);
    EXPECT_EQ(a.largeBody, c.large);
  }
  Request star = MakeRequest("OPTIONS", "*");
  star.target = "*";
  EXPECT_EQ(mux.Admit(star).precheck, nullptr);
}

// A pattern ending in a slash covers everything below it; any other matches its own path only. For
// /meters/ami-control/callback/x the exact callback pattern drops out, and /meters/ami-control/
// beats /meters/ and / by length.
TEST(ServeMux, PicksLongestMatchingPattern) {
  const ServeMux mux = RouteTable();
  struct Case {
    const char* path;
    const char* pattern;
  } cases[] = {
      {"/", "/"},
      {"/health-check", "/health-check"},
      {"/health-check/", "/"},  // an exact pattern does not cover paths below it
      {"/health-checks", "/"},
      {"/nothing-here", "/"},
      {"/meters/", "/meters/"},
      {"/meters/get-meter", "/meters/"},
      {"/meters/get-meters", "/meters/get-meters"},
      {"/meters/get-meters/x", "/meters/"},
      {"/meters/ami-control/callback", "/meters/ami-control/callback"},
      {"/meters/ami-control/callback/x", "/meters/ami-control/"},
      {"/meters/ami-control/send", "/meters/ami-control/"},
      {"/meters/coms/sts/clearcredit", "/meters/coms/sts/"},
      {"/meters/coms/other", "/meters/"},
      {"/sts/clearcredit", "/sts/"},
      {"/units/list", "/units/list"},
      {"/units/list/", "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    Request r = MakeRequest("GET", c.path);
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    // The handlers set no status, so a plain Write has to mean 200.
    EXPECT_EQ(w.status(), 200);
    EXPECT_EQ(w.body(), std::string("handled by ") + c.pattern);

    std::string pattern;
    // Match must name the same pattern that ServeHTTP used, or checks based on it would apply to
    // another route.
    ASSERT_NE(mux.Match(c.path, &pattern), nullptr);
    EXPECT_EQ(pattern, c.pattern);
  }
}

// The path is cleaned before the routes are tried, so even paths that "/" would catch are
// redirected. Parent steps stop at the root: /../../x gives /x. The query is carried over, and the
// new path is percent-encoded, so a space becomes %20 and the bytes c3 a9 become %C3%A9.
TEST(ServeMux, RedirectsToCleanPathAndSubtree) {
  const ServeMux mux = RouteTable();
  struct Case {
    const char* method;
    const char* path;
    const char* query;
    const char* location;
  } cases[] = {
      {"GET", "/meters", "", "/meters/"},
      {"GET", "/meters", "portal=a&x=1", "/meters/?portal=a&x=1"},
      {"GET", "/sts", "", "/sts/"},
      {"GET", "/meters/ami-control", "", "/meters/ami-control/"},
      {"GET", "/meters/../health-check", "", "/health-check"},
      {"GET", "//meters//get-meters", "q=1", "/meters/get-meters?q=1"},
      {"GET", "/meters/./x/", "", "/meters/x/"},
      {"GET", "/a/b/..", "", "/a"},
      {"GET", "/../../x", "", "/x"},
      {"GET", "/a/b/../", "", "/a/"},
      {"GET", "/dir x//y", "", "/dir%20x/y"},
      {"GET", "/caf\xc3\xa9//", "", "/caf%C3%A9/"},
      {"GET", "/x/../meters", "", "/meters/"},  // cleaned, then the subtree slash
      {"POST", "/meters", "", "/meters/"},
      {"CONNECT", "/meters", "", "/meters/"},  // the slash redirect applies to CONNECT too
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.path);
    Request r = MakeRequest(c.method, c.path, c.query);
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().Get("Location"), c.location);
  }
}

TEST(ServeMux, RedirectReplyDependsOnMethod) {
  const ServeMux mux = RouteTable();
  {
    // The query is copied into the HTML link, so its angle brackets have to be escaped there: <b>
    // appears as &lt;b&gt;.
    Request r = MakeRequest("GET", "/meters", "a=<b>");
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "<a href=\"/meters/?a=&lt;b&gt;\">Moved Permanently</a>.\n\n");
  }
  {
    // HEAD gets the headers of the GET reply without its body.
    Request r = MakeRequest("HEAD", "/meters");
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 301);
    EXPECT_EQ(w.headers().Get("Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(w.body(), "");
  }
  {
    Request r = MakeRequest("POST", "/meters");
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 301);
    // Methods other than GET and HEAD get no HTML note, so there is no content type to declare.
    EXPECT_FALSE(w.headers().Has("Content-Type"));
    EXPECT_EQ(w.body(), "");
  }
}

TEST(ServeMux, ConnectPathsAreNotCleaned) {
  const ServeMux mux = RouteTable();
  // The raw path begins with /meters/, so that subtree takes it. A GET for the same path is
  // redirected to /health-check instead.
  Request r = MakeRequest("CONNECT", "/meters/../health-check");
  BufferedResponseWriter w;
  mux.ServeHTTP(w, r);
  EXPECT_EQ(w.status(), 200);
  EXPECT_EQ(w.body(), "handled by /meters/");
}

TEST(ServeMux, UnmatchedAndAsteriskRequests) {
  ServeMux mux;
  // This mux has no "/" route. RouteTable would not do here, because its "/" catches every path
  // and a 404 could not occur.
  mux.Handle("/only", [](ResponseWriter& w, Request&) { w.Write("only"); });
  {
    Request r = MakeRequest("GET", "/other");
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 404);
    EXPECT_EQ(w.body(), "404 page not found\n");
    EXPECT_EQ(mux.Match("/other"), nullptr);
  }
  {
    Request r = MakeRequest("OPTIONS", "*");
    r.target = "*";
    BufferedResponseWriter w;
    mux.ServeHTTP(w, r);
    EXPECT_EQ(w.status(), 400);
  }
}

// Mistakes in the route table show up at registration and not at the first request: a repeated
// pattern, an empty pattern and an empty handler each throw.
TEST(ServeMux, RejectsBadRegistrations) {
  ServeMux mux;
  Handler h = [](ResponseWriter&, Request&) {};
  mux.Handle("/a/", h);
  EXPECT_THROW(mux.Handle("/a/", h), std::invalid_argument);
  EXPECT_THROW(mux.Handle("", h), std::invalid_argument);
  EXPECT_THROW(mux.Handle("/b", Handler()), std::invalid_argument);
}

// The result starts with a slash and keeps a trailing one only if the input ended in a slash. In
// /a/b/../../c/ the two parent steps drop b and then a, which leaves /c/. Only whole segments of
// one or two dots count, so "..." and "..a" are ordinary names.
TEST(CleanPath, Cases) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"abc", "/abc"},
      {"/abc/", "/abc/"},
      {"//abc//def//", "/abc/def/"},
      {"/./", "/"},
      {"/a/./b/.", "/a/b"},
      {"/a/../..", "/"},
      {"/a/b/../../c/", "/c/"},
      {"/..a/b..", "/..a/b.."},
      {"/a/...", "/a/..."},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanPath(c.in), c.out) << c.in;
}

TEST(Header, CaseInsensitiveAndOrdered) {
  Header h;
  h.Add("X-One", "1");
  h.Add("Content-Type", "a");
  h.Add("content-type", "b");
  h.Add("X-Two", "2");
  // With several values under one name, Get returns the first added.
  EXPECT_EQ(h.Get("CONTENT-TYPE"), "a");
  EXPECT_TRUE(h.Has("x-one"));
  h.Set("CONTENT-type", "c");  // replaces both, keeps the first one's place
  // Four entries were added; the two content types are now one, in position 1.
  ASSERT_EQ(h.All().size(), 3u);
  EXPECT_EQ(h.All()[1].second, "c");
  EXPECT_EQ(h.All()[2].first, "X-Two");
  h.Del("x-ONE");
  EXPECT_FALSE(h.Has("X-One"));
  // A missing header reads as an empty string, so only Has can tell it from an empty one.
  EXPECT_EQ(h.Get("missing"), "");
}

TEST(Query, DecodesAndKeepsRepeats) {
  // Pairs are split at & before decoding, so the %26 in c becomes part of its value and does not
  // end the pair. The empty pairs at the end are skipped.
  Query q("a=1&b=x+y%20z&a=2&empty=&flag&bad=%zz&c=%3D%26&semi=1;2&&");
  ASSERT_NE(q.Values("a"), nullptr);
  EXPECT_EQ(*q.Values("a"), (std::vector<std::string>{"1", "2"}));
  EXPECT_EQ(q.Get("a"), "1");
  EXPECT_EQ(q.Get("b"), "x y z");
  EXPECT_TRUE(q.Has("empty"));
  EXPECT_EQ(q.Get("empty"), "");
  // A name without an equals sign is still present.
  EXPECT_TRUE(q.Has("flag"));
  EXPECT_FALSE(q.Has("bad"));   // malformed escape: the pair is dropped
  EXPECT_FALSE(q.Has("semi"));  // semicolons are not separators
  EXPECT_EQ(q.Get("c"), "=&");
  EXPECT_EQ(q.Values("none"), nullptr);
}

TEST(Request, URLText) {
  Request r = MakeRequest("GET", "/meters/get-meters", "portal=a");
  // Without a host only the path and query are given; setting one puts the scheme and host in
  // front.
  EXPECT_EQ(r.URL(), "/meters/get-meters?portal=a");
  r.host = "api.example:8080";
  EXPECT_EQ(r.URL(), "http://api.example:8080/meters/get-meters?portal=a");
}

}  // namespace
}  // namespace vorla::http
