// Keys of a read that serves a whole list at once: the list goes to the
// server as one bound JSON text, [[0, "a", "b"], [1, "c", "d"], ...], which
// a statement unpacks with JSON_TABLE and joins by index. The statement text
// stays the same whatever the list's length, so one prepared statement
// serves every request, and the values stay bound.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "database/database.h"

namespace vorla::database {

// KeyList is the JSON text of entries, each entry's index first and its
// texts after it. Bytes that are not UTF-8 are replaced, so such a text
// matches no stored key (as no stored utf8mb4 text holds them).
std::string KeyList(const std::vector<std::vector<std::string>>& entries);

// RowBlocks splits n rows into blocks of a power of two rows, the largest
// first, none above maxRows: a multi-row INSERT then has few texts (one per
// power of two), so each connection prepares each of them once.
std::vector<size_t> RowBlocks(size_t n, size_t maxRows);

// MultiRow is "head (?, ...), (?, ...) tail" with rows groups of width
// placeholders.
std::string MultiRow(std::string_view head, size_t width, size_t rows, std::string_view tail);

// InsertRows runs "head (?, ...), ... tail" over n rows of width values in
// RowBlocks of at most 64 rows; row(i, args) appends row i's values. The
// first failing statement's error comes wrapped "failed to run query: ".
Status InsertRows(const Context& ctx, Database& db, std::string_view head, std::string_view tail, size_t width,
                  size_t n, const std::function<void(size_t, std::vector<Value>&)>& row);

// The longest text in bytes a key column holds: a longer one matches no
// stored value of a VARCHAR(64) column (64 characters of at most 4 bytes).
inline constexpr size_t kMaxKeyBytes = 256;

}  // namespace vorla::database
