/*
 * Reads three kinds of reference data: translated phrases, message templates and units of measure.
 * Reads run under one shared empty Context, not a request's. BabelTrans also writes, adding
 * phrases it does not find and counting uses, whereas the template and unit functions only read.
 * Failures come back with a prefix naming the step, except for the writes in BabelTrans, whose
 * results are dropped so that they cannot cost the caller the text.
 */
#include "database/reference.h"

namespace vorla::database {

namespace {

constexpr const char* kSelectBabel = "SELECT display FROM babel WHERE english = ? AND lang = ? LIMIT 1";
constexpr const char* kInsertBabel = "INSERT INTO babel (lang, english, display) VALUES (?, ?, ?)";
constexpr const char* kCountBabel = "UPDATE babel SET counter = counter + 1 WHERE english = ? AND lang = ?";

// Rows under portal '*' serve every portal. Among the matches the highest uniq wins, whichever of
// the two portals it is stored under.
constexpr const char* kSelectContent =
    "SELECT content, comments FROM content\n"
    "WHERE (portal = ? OR portal = '*') AND\n"
    "\tcontentid = ? AND\n"
    "\tlang = ?\n"
    "ORDER BY uniq DESC\n"
    "LIMIT 1";

constexpr const char* kSelectUnits = "SELECT uniq, units, description FROM units";

// The statements of this file are not bound to a request.
const Context& NoRequest() {
  // Static because a reference is returned; it must outlive the call.
  static const Context kNone;
  return kNone;
}

}  // namespace

nlohmann::ordered_json ToJSON(const struct Unit& u) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  if (!u.Unit.empty()) j["unit"] = u.Unit;
  if (!u.Desc.empty()) j["desc"] = u.Desc;
  return j;
}

nlohmann::ordered_json ToJSON(const UnitArray& us) {
  // An empty list becomes null here, while LogObject below keeps it as an empty array.
  if (us.empty()) return nullptr;
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& u : us) j.push_back(ToJSON(u));
  return j;
}

nlohmann::ordered_json LogObject(const struct Unit& u) { return {{"unit", u.Unit}, {"description", u.Desc}}; }

nlohmann::ordered_json LogObject(const UnitArray& us) {
  nlohmann::ordered_json j = nlohmann::ordered_json::array();
  for (const auto& u : us) j.push_back(LogObject(u));
  return j;
}

// The use is counted after the insert, so a phrase's first use counts as well.
Result<std::string> BabelTrans(Database& db, const std::string& english, const std::string& lang) {
  const Context& ctx = NoRequest();
  std::string display;
  auto row = db.QueryRow(ctx, kSelectBabel, english, lang);
  if (row) {
    display = row->Str(0);  // NULL reads as empty
  } else if (row.error().kind == ErrorKind::NotFound) {
    // First use of the phrase in this language: it shows in English until
    // somebody translates it. A lost race with another insert is harmless.
    (void)db.Exec(ctx, kInsertBabel, lang, english, english);
    display = english;
  } else {
    return Fail(row.error(), "failed to insert new entry to babel: ");
  }
  (void)db.Exec(ctx, kCountBabel, english, lang);
  return display;
}

Status FetchMessageTemplate(Database& db, const std::string& portal, const std::string& contentID,
                            const std::string& lang, struct Content& tmpl) {
  // Clears tmpl on every failure, so the caller never sees a template left from an earlier call.
  auto fail = [&](const Error& e) {
    tmpl = {};
    return Fail(e, "failed to parse message template information: ");
  };
  auto row = db.QueryRow(NoRequest(), kSelectContent, portal, contentID, lang);
  if (!row) return fail(row.error());
  auto content = row->StrictStr(0);
  if (!content) return fail(content.error());
  auto comments = row->StrictStr(1);
  if (!comments) return fail(comments.error());
  // Filled only once both columns are read. Portal is the one asked for, even when the row is
  // stored under '*'.
  tmpl.Portal = portal;
  tmpl.ContentID = contentID;
  tmpl.Lang = lang;
  tmpl.Content = std::move(*content);
  tmpl.Comments = std::move(*comments);
  return {};
}

Result<UnitArray> GetUnits(Database& db) {
  auto rows = db.Query(NoRequest(), kSelectUnits);
  if (!rows) return Fail(rows.error(), "failed to get list of units: ");
  UnitArray out;
  for (const Row& row : *rows) {
    auto uniq = row.OptInt(0);
    auto unit = row.OptStr(1);
    auto desc = row.OptStr(2);
    // A row with a NULL in any of the three columns is skipped and does not fail the list.
    if (!uniq || !unit || !desc) continue;
    out.push_back({*uniq, std::move(*unit), std::move(*desc)});
  }
  return out;
}

}  // namespace vorla::database
