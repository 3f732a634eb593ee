// docs/openapi.json, the reference integrators generate clients from, held to
// the route table of the code: the same paths (a subtree route's sub-paths
// each served by that route), the same methods, the same access; the methods
// of a route whose handler checks them itself are the ones its 405 names in
// Allow. The document's schemas are checked by tests/openapi_check.py, and the
// "Try it" walk's replies against them by readme_try_test.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/routes.h"
#include "http/mux.h"
#include "support/openapicheck.h"
#include "support/readfile.h"
#include "support/testdb.h"
#include "support/testserver.h"

namespace vorla {
namespace {

using nlohmann::json;

const json& Doc() {
  static const json doc = json::parse(testing::ReadFile(testing::OpenAPIDocPath()));
  return doc;
}

// One operation of the document.
struct DocOp {
  std::string path, method;  // method in upper case
  const json* op;
};

std::vector<DocOp> Operations() {
  std::vector<DocOp> out;
  for (const auto& [path, item] : Doc().at("paths").items()) {
    for (const auto& [method, op] : item.items()) {
      if (method.starts_with("x-")) continue;
      std::string upper;
      for (char c : method) upper += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      out.push_back({path, upper, &op});
    }
  }
  return out;
}

// "GET POST" or "GET, POST" as a set.
std::set<std::string> MethodSet(std::string_view list) {
  std::set<std::string> out;
  std::string cur;
  for (char c : std::string(list) + " ") {
    if (c == ' ' || c == ',') {
      if (!cur.empty()) out.insert(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  return out;
}

const app::Route* RowOf(std::string_view pattern) {
  for (const auto& r : app::Routes())
    if (r.path == pattern) return &r;
  return nullptr;
}

std::set<std::string> UnknownPathPatterns() {
  std::set<std::string> out;
  for (const auto& u : Doc().at("x-vorla-unknown-paths")) out.insert(u.at("pattern").get<std::string>());
  return out;
}

TEST(OpenAPI, SchemasAndErrorCodesHold) {
  EXPECT_EQ(Doc().at("openapi"), "3.1.0");
  const testing::CheckRun run = testing::RunOpenAPICheck("check", std::string(VORLA_SOURCE_DIR) + "/README.md");
  EXPECT_EQ(run.rc, 0) << run.output;
}

TEST(OpenAPI, PathsAndMethodsAreTheRouteTables) {
  // The table's patterns in a multiplexer: the row that serves a path.
  http::ServeMux mux;
  for (const auto& r : app::Routes()) mux.Handle(std::string(r.path), [](http::ResponseWriter&, http::Request&) {});

  std::map<std::string, std::set<std::string>> documented;  // row pattern -> methods
  for (const auto& d : Operations()) {
    SCOPED_TRACE(d.method + " " + d.path);
    ASSERT_TRUE(d.op->contains("x-vorla-route"));
    const std::string route = d.op->at("x-vorla-route");
    std::string served;
    ASSERT_NE(mux.Match(d.path, &served), nullptr);
    EXPECT_EQ(served, route) << "the document names the wrong route for the path";
    documented[route].insert(d.method);
  }

  const std::set<std::string> unknown = UnknownPathPatterns();
  for (const auto& pattern : unknown) {
    SCOPED_TRACE(pattern);
    const app::Route* row = RowOf(pattern);
    ASSERT_NE(row, nullptr) << "an unknown-path answer of a pattern the table does not have";
    EXPECT_TRUE(row->methods.empty());
    EXPECT_TRUE(pattern.ends_with('/'));
    EXPECT_FALSE(documented.contains(pattern)) << "a catch-all with operations";
  }
  for (const auto& row : app::Routes()) {
    const std::string pattern(row.path);
    SCOPED_TRACE(pattern);
    if (unknown.contains(pattern)) continue;
    ASSERT_TRUE(documented.contains(pattern)) << "a route the document leaves out";
    // A route that names its methods: exactly those. One whose handler checks
    // them: see RoutesRefuseOtherMethodsAsDocumented.
    if (!row.methods.empty()) EXPECT_EQ(documented[pattern], MethodSet(row.methods));
  }
  for (const auto& [pattern, methods] : documented) EXPECT_NE(RowOf(pattern), nullptr) << pattern;
}

TEST(OpenAPI, AccessIsTheRouteTables) {
  for (const auto& d : Operations()) {
    SCOPED_TRACE(d.method + " " + d.path);
    const app::Route* row = RowOf(d.op->at("x-vorla-route").get<std::string>());
    ASSERT_NE(row, nullptr);
    const std::string access = d.op->at("x-vorla-access");
    if (!row->access.authenticated) {
      EXPECT_EQ(access, "open");
      EXPECT_EQ(d.op->at("security"), json::array());
    } else {
      EXPECT_FALSE(d.op->at("security").empty());
      if (!row->access.permission.empty()) {
        EXPECT_EQ(access, "permission:" + std::string(row->access.permission));
      } else if (row->access.permit) {
        EXPECT_TRUE(access.starts_with("permission:")) << access;  // the handler's own permission
      } else {
        EXPECT_TRUE(access == "authenticated" || access.starts_with("permission:")) << access;
      }
      EXPECT_TRUE(d.op->at("responses").contains("401"));
    }
  }
}

// Every documented path, asked with a method no route takes: 405 with Allow
// naming the document's methods, whether the router or the handler refuses
// (a path that answers every method does not refuse).
TEST(OpenAPI, RoutesRefuseOtherMethodsAsDocumented) {
  testing::TestServer srv(testing::UniqueDBName("openapi"));
  std::map<std::string, std::set<std::string>> byPath;
  for (const auto& d : Operations()) byPath[d.path].insert(d.method);
  for (const auto& [path, methods] : byPath) {
    SCOPED_TRACE(path);
    ASSERT_FALSE(methods.contains("PATCH"));
    const auto res = srv.DoAsSystem("PATCH", path);
    if (Doc().at("paths").at(path).value("x-vorla-any-method", false)) {
      EXPECT_NE(res.status, 405);
      continue;
    }
    EXPECT_EQ(res.status, 405) << res.body;
    EXPECT_EQ(MethodSet(res.Header("Allow")), methods) << "Allow: " << res.Header("Allow");
  }
}

}  // namespace
}  // namespace vorla
