/*
 * Loads the com-type catalogue from the tables com and read_source and turns it into its JSON and
 * log forms. GetAllComs reads the com rows first, then runs one query per row for that row's
 * sources, joined by the row's uniq, and builds a map keyed by name. Columns are read strictly,
 * and one bad row or failed query fails the whole load, so a caller never gets part of a
 * catalogue.
 */
#include "database/comtypes.h"

namespace vorla::database {

namespace {
constexpr const char* kSelectComs = "SELECT uniq, com, smart, managed FROM com ORDER BY uniq";
constexpr const char* kSelectReadSources = "SELECT source, pull_reads FROM read_source WHERE com_id = ? ORDER BY uniq";
constexpr const char* kSelectComUniq = "SELECT uniq FROM com WHERE com = ?";

// The number goes out through uniq because ComType has no field for it and GetAllComs needs it to
// find the sources. It is written only after all four columns have been read without error.
Result<ComType> scanComType(const Row& row, int64_t* uniq) {
  auto id = row.StrictInt(0);
  if (!id) return std::unexpected(id.error());
  auto name = row.StrictStr(1);
  if (!name) return std::unexpected(name.error());
  auto smart = row.StrictInt(2);
  if (!smart) return std::unexpected(smart.error());
  auto managed = row.StrictInt(3);
  if (!managed) return std::unexpected(managed.error());
  *uniq = *id;
  ComType c;
  c.Com = std::move(*name);
  c.Smart = *smart != 0;
  c.Managed = *managed != 0;
  return c;
}

Result<Source> scanSource(const Row& row) {
  auto name = row.StrictStr(0);
  if (!name) return std::unexpected(name.error());
  auto pull = row.StrictInt(1);
  if (!pull) return std::unexpected(pull.error());
  return Source{std::move(*name), *pull != 0};
}
}  // namespace

nlohmann::ordered_json ToJSON(const Source& s) {
  // The JSON library builds an object here, not an array, because each inner list is a pair that
  // starts with a string.
  return {{"name", s.Name}, {"pull_reads", s.PullReads}};
}

nlohmann::ordered_json ToJSON(const ComType& c) {
  nlohmann::ordered_json j = {{"com", c.Com}, {"smart", c.Smart}, {"managed", c.Managed}};
  if (!c.Source.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : c.Source) list.push_back(ToJSON(s));
    j["source"] = std::move(list);
  }
  return j;
}

nlohmann::ordered_json ToJSON(const Coms& coms) {
  // Starting from an explicit object makes an empty catalogue come out as {} instead of null.
  auto j = nlohmann::ordered_json::object();
  for (const auto& [name, c] : coms) j[name] = ToJSON(c);
  return j;
}

nlohmann::ordered_json LogObject(const Source& s) {
  return {{"name", s.Name}, {"pull reads", s.PullReads}};
}

nlohmann::ordered_json LogObject(const ComType& c) {
  nlohmann::ordered_json j = {{"com", c.Com}};
  if (!c.Source.empty()) {
    auto list = nlohmann::ordered_json::array();
    for (const auto& s : c.Source) list.push_back(LogObject(s));
    j["source"] = std::move(list);
  }
  return j;
}

Result<Coms> GetAllComs(Database& db) {
  const Context ctx;
  auto rows = db.Query(ctx, kSelectComs);
  if (!rows) return Fail(rows.error(), "failed to parse com type information: ");
  Coms coms;
  for (const auto& row : *rows) {
    int64_t uniq = 0;
    auto ct = scanComType(row, &uniq);
    if (!ct) return Fail(ct.error(), "failed to parse com type information: ");
    // With three com types the load takes four statements: one for the list and one for each type.
    auto sources = db.Query(ctx, kSelectReadSources, uniq);
    if (!sources) return Fail(sources.error(), "failed to pares com types: ");
    for (const auto& srow : *sources) {
      auto s = scanSource(srow);
      if (!s) return Fail(s.error(), "failed to parse com type information: ");
      ct->Source.push_back(std::move(*s));
    }
    // Done after the sources are attached, so a repeated name replaces the earlier entry together
    // with its sources; the two lists are not merged.
    coms.insert_or_assign(ct->Com, std::move(*ct));
  }
  return coms;
}

bool ValidateComTypeTx(Tx& tx, const std::string& com) {
  auto row = tx.QueryRow(Context{}, kSelectComUniq, com);
  if (!row) return false;
  auto uniq = row->StrictInt(0);
  // The first test guards the second: a number that does not read strictly must not be
  // dereferenced.
  return uniq && *uniq != 0;
}

}  // namespace vorla::database
