// Every route of the table with a body and query of the input's choosing, as
// the built-in system user (the check before the body has passed): the
// handlers' parameter and body readers (common/jsonbody and their own) run
// on whatever arrives. New rows of the route table are fuzzed without a
// change here.
//
// Input: byte 0 picks the route, byte 1 its method; then a line appended to
// the route's path (a sub-path and/or "?query"), then the body.
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/routes.h"
#include "database/systemusers.h"
#include "fuzz/harness.h"

namespace {

std::vector<std::string> Methods(std::string_view listed) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < listed.size()) {
    size_t j = listed.find(' ', i);
    if (j == std::string_view::npos) j = listed.size();
    if (j > i) out.emplace_back(listed.substr(i, j - i));
    i = j + 1;
  }
  if (out.empty()) out = {"POST", "GET", "PUT", "DELETE"};
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& s = vorla::fuzz::Shared();
  static const auto routes = vorla::app::Routes();
  static const auto system = [] {
    auto u = std::make_shared<vorla::database::SystemUser>();
    u->Login = "system";
    u->Name = "Vorla System User";
    u->IsSystem = true;
    return std::shared_ptr<const vorla::database::SystemUser>(u);
  }();
  if (size < 2 || routes.empty()) return 0;
  const auto& route = routes[data[0] % routes.size()];
  const auto methods = Methods(route.methods);
  const std::string& method = methods[data[1] % methods.size()];
  std::string_view rest = vorla::fuzz::Text(data + 2, size - 2);
  const size_t nl = rest.find('\n');
  std::string_view suffix = rest.substr(0, nl);
  std::string body(nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1));

  auto r = vorla::fuzz::NewRequest(s, method, std::string(route.path) + std::string(suffix), std::move(body));
  r.header.Set("Content-Type", "application/json");
  r.ctx.user = system;
  vorla::http::BufferedResponseWriter w;
  s.mux.ServeHTTP(w, r);
  if (w.status() < 100 || w.status() > 599) std::abort();
  return 0;
}
