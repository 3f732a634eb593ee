/*
 * Builds statement texts and arguments for work on many rows at once, so that few distinct texts
 * need preparing. For inserts, InsertRows walks the block sizes from RowBlocks, has MultiRow write
 * each text, and lets the row callback fill the arguments in placeholder order.
 */
#include "database/keylist.h"

#include <nlohmann/json.hpp>

namespace vorla::database {

std::string KeyList(const std::vector<std::vector<std::string>>& entries) {
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < entries.size(); ++i) {
    nlohmann::json entry = nlohmann::json::array();
    entry.push_back(i);
    for (const auto& text : entries[i]) entry.push_back(text);
    list.push_back(std::move(entry));
  }
  return list.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::vector<size_t> RowBlocks(size_t n, size_t maxRows) {
  std::vector<size_t> out;
  while (n > 0) {
    // Doubles while the block fits both limits: n = 100 with maxRows 64 gives 64, 32 and 4.
    size_t b = 1;
    while (b * 2 <= n && b * 2 <= maxRows) b *= 2;
    out.push_back(b);
    n -= b;
  }
  return out;
}

std::string MultiRow(std::string_view head, size_t width, size_t rows, std::string_view tail) {
  std::string group = "(?";
  for (size_t i = 1; i < width; ++i) group += ", ?";
  group += ")";
  std::string sql(head);
  for (size_t r = 0; r < rows; ++r) {
    if (r) sql += ", ";
    sql += group;
  }
  return sql.append(tail);
}

Status InsertRows(const Context& ctx, Database& db, std::string_view head, std::string_view tail, size_t width,
                  size_t n, const std::function<void(size_t, std::vector<Value>&)>& row) {
  size_t next = 0;
  for (size_t rows : RowBlocks(n, 64)) {
    std::vector<Value> args;
    args.reserve(rows * width);
    // row appends width values per call; any other total fails the count check against the
    // placeholders.
    for (size_t i = next; i < next + rows; ++i) row(i, args);
    next += rows;
    auto r = db.ExecArgs(ctx, MultiRow(head, width, rows, tail), args);
    if (!r) return std::unexpected(r.error().Wrap("failed to run query: "));
  }
  return {};
}

}  // namespace vorla::database
