/*
 * Takes CSV uploads that import or update records of a portal, and lists the key mappings of a
 * table. An upload passes its checks in a fixed order: method, portal, table, CSV, then the mode
 * taken from the path; the first that fails decides the reply. The parsed records then go to
 * import::Import or import::Update, and the result is streamed back by writeResult. The key
 * listing shares the request line and the method check, but builds its reply whole and sends it
 * through Answer.
 */
#include "handlers/import.h"

#include <string>
#include <string_view>

#include "database/systemusers.h"
#include "handlers/common.h"
#include "import/engine.h"
#include "import/keys.h"
#include "systemusers/tenancy.h"

namespace vorla::handlers {

namespace {

// Used both as the route's name in the log and, by its length, to cut the mode out of the path, so
// the closing slash matters.
constexpr std::string_view kTrinityPrefix = "/file-importer/trinity/";

// The request line of the importer's routes, naming the route.
void logImportRequest(const Context& ctx, const clog::Logger& log, const http::Request& r, std::string_view route) {
  // The message is put together on each call, while the fields, with the user's log form among
  // them, are left to the lambda.
  log.LogLazy(clog::Level::Info, "handling request for " + std::string(route), [&] {
    return clog::Fields{{"User", UserLogForm(ctx)},
                        {"Method", r.method},
                        {"URI", r.LogURL()},
                        {"IP", r.remoteAddr},
                        {"UserAgent", r.LogUserAgent()}};
  });
}

// The importer's own 405.
bool methodIs(const clog::Logger& log, http::ResponseWriter& w, const http::Request& r, std::string_view want) {
  // False means the 405 is already written and the caller must return at once.
  if (r.method == want) return true;
  log.Error("method not allowed", {{"got", r.method}, {"want", want}});
  http::RefuseMethodWith(w, "Method " + r.method + " is not Allowed", want);
  return false;
}

// The mode: the path segment after the prefix, up to the next "/".
std::string modeOf(const std::string& path) {
  // Covers a path that ends at the prefix, and keeps substr from throwing on a shorter one. The
  // empty mode is refused later by the handler. Only the length is compared here, so the path is
  // taken to start with the prefix.
  if (path.size() <= kTrinityPrefix.size()) return "";
  std::string rest = path.substr(kTrinityPrefix.size());
  // Without a further slash find gives npos and the whole rest is kept: "update" and "update/x"
  // both yield "update".
  return rest.substr(0, rest.find('/'));
}

// The result written as it is made: a key list of a large file goes out in
// parts, never held whole as a reply.
void writeResult(const Context& ctx, http::ResponseWriter& w, const http::Request& r, const import::Data& data) {
  // Call this only once the import has succeeded: the reply is begun here, and a failure has to be
  // answered through Answer instead.
  http::EnvelopeStream out(ctx, w, r);
  import::WriteJSON(data, [&out](std::string_view part) { return out.Write(part); });
  out.Finish();
}

}  // namespace

void trinityFileImportHandler(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  logImportRequest(ctx, log, r, kTrinityPrefix);
  if (!methodIs(log, w, r, "POST")) return;

  const std::string portal = r.query.Get("portal");
  const std::string table = r.query.Get("table");
  log.Debug("query params", {{"portal", portal}, {"table", table}});
  // Another tenant's portal is answered like one that does not exist.
  if (portal.empty() || !systemusers::CheckPortal(ctx, *env.db, portal))
    return answer.Fail(400, http::kInvalidInput, "invalid portal given", "invalid portal given", {{"portal", portal}});
  if (!import::IsImportTable(table))
    return answer.Fail(400, http::kInvalidInput, "invalid target table given", "invalid target table given",
                       {{"table", table}});
  // The file is held once from here on: its records take over the body.
  auto records = http::ReadCSVTable(std::move(r.body));
  // The body was moved into the reader above, so r.body must not be read from here on.
  if (!records) {
    std::string why = records.error().msg;
    // Matched by its exact text: if the reader words this error differently, an empty upload falls
    // through to the general parse error below.
    if (why == "empty file or no file given")
      return answer.Fail(400, http::kInvalidInput, "no file or empty file given", "no file or empty file given");
    constexpr std::string_view kReaderPrefix = "failed to read CSV: ";
    // Drops the reader's own lead-in so that the reply does not say it twice: "failed to read CSV:
    // bad row" is answered as "failed parsing CSV body, error: bad row".
    if (why.starts_with(kReaderPrefix)) why.erase(0, kReaderPrefix.size());
    return answer.Fail(400, http::kInvalidInput, "failed parsing CSV body, error: " + why,
                       "failed parsing CSV body", {{"error", why}});
  }
  if (log.Enabled(clog::Level::Debug))
    log.Debug("parsed params", {{"portal", portal}, {"table", table}, {"rows", records->size()}});

  // Checked after the file is parsed, so an upload with both a broken CSV and an unknown mode is
  // refused for the CSV.
  const std::string mode = modeOf(r.path);
  if (mode != "import" && mode != "update") {
    return answer.Fail(400, http::kUnreadable, "invalid mode given, only 'import' and 'update' are supported",
                       "invalid mode given", {{"mode", mode}});
  }
  // Empty when the context has no user; the import then runs with an empty login.
  const std::string login = ctx.user ? ctx.user->Login : std::string();
  if (mode == "import") {
    // Returns its result or error before any of the reply is written, which is what still allows a
    // 400 here.
    auto data = import::Import(ctx, env.db, portal, table, login, *records);
    if (!data)
      return answer.Fail(400, http::kFailed,
                         "Failed importing new records into " + table + " table, error: " + data.error().msg,
                         "error while importing new records",
                         {{"error", "failed to process trinity: " + data.error().msg}});
    log.Debug("writing response");
    return writeResult(ctx, w, r, *data);
  }
  // Only "update" can get here, as other modes were refused above. A new mode needs its own branch
  // before this call.
  auto data = import::Update(ctx, env.db, portal, table, login, *records);
  if (!data)
    return answer.Fail(400, http::kFailed,
                       "Failed updating records into " + table + " table, error: " + data.error().msg,
                       "error while updating records", {{"error", "failed to process trinity: " + data.error().msg}});
  log.Debug("writing response");
  writeResult(ctx, w, r, *data);
}

void getImportKeyMappings(const Env& env, http::ResponseWriter& w, http::Request& r) {
  auto [ctx, log] = getLogger(env, r);
  const Answer answer{ctx, log, w, r};
  logImportRequest(ctx, log, r, "/file-importer/trinity/get-keys");
  if (!methodIs(log, w, r, "GET")) return;

  const std::string portal = r.query.Get("portal");
  const std::string table = r.query.Get("table");
  if (portal.empty() || !systemusers::CheckPortal(ctx, *env.db, portal))
    return answer.Fail(400, http::kInvalidInput, "either an invalid or no portal name given",
                       "either an invalid or no portal name given", {{"portal", portal}});
  // The two table names are also spelled out in the reply and the log text, so a change to this
  // condition has to be made there too.
  if (table != import::kCustomers && table != import::kLocations)
    return answer.Fail(400, http::kInvalidInput,
                       "invalid table name or no table name given, only 'customers' or 'locations' allowed",
                       "invalid table name or no table name given, only \"customers\" or \"locations\" allowed",
                       {{"table", table}});
  log.Debug("parsed query parameters", {{"portal", portal}, {"table", table}});
  auto keys = import::GetKeyMappings(ctx, *env.db, portal, table);
  if (!keys)
    return answer.Fail(400, http::kFailed, "failed to get import key mappings for table \"" + table + "\"",
                       "trinityimporter.GetKeyMappings returned with an error", {{"error", keys.error().msg}});
  // No mappings are answered with a JSON null as the data, not with an empty array.
  if (keys->empty()) return answer.OK(Json(nullptr));
  Json list = Json::array();
  for (const auto& k : *keys) list.push_back(import::ToJSON(k));
  answer.OK(std::move(list));
}

}  // namespace vorla::handlers
