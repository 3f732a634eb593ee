// What a test compares of the tables, as text.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "database/database.h"

namespace vorla::testing {

// Column runs a query of one column and gives its rows as text (NULL as
// empty); a failed query fails the test and gives no rows.
std::vector<std::string> Column(database::Database& db, const std::string& sql);

// Cells runs a query and gives each row as its columns' text joined by "|"
// (NULL as empty); a failed query fails the test and gives no rows.
std::vector<std::string> Cells(database::Database& db, const std::string& sql);

// One runs a query (its arguments bound) and gives the first cell of its
// first row as text, NULL as "NULL"; a failed query or one without a row
// fails the test and gives "".
template <class... A>
std::string One(database::Database& db, const std::string& sql, A&&... args) {
  auto row = db.QueryRow(Context{}, sql, std::forward<A>(args)...);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().msg);
  return row ? row->Raw(0).value_or("NULL") : "";
}

// Count runs a query (its arguments bound) and gives the first cell of its
// first row as an integer, as of a COUNT(*); a failed query fails the test
// and gives -1.
template <class... A>
int64_t Count(database::Database& db, const std::string& sql, A&&... args) {
  auto row = db.QueryRow(Context{}, sql, std::forward<A>(args)...);
  EXPECT_TRUE(row) << sql << ": " << (row ? "" : row.error().msg);
  return row ? row->Int(0) : -1;
}

// WaitForStatements waits, 10 s at most, until at least n sessions other
// than the caller's run a statement whose text is like pattern (as SQL LIKE
// reads it): sessions held up by a row the test holds. It says whether they
// did.
bool WaitForStatements(database::Database& db, const std::string& pattern, int n = 1);

// PrintLists writes named lists of text, one item a line: the PrintTo of a
// snapshot of several tables.
void PrintLists(std::ostream* os,
                std::initializer_list<std::pair<const char*, const std::vector<std::string>&>> lists);

}  // namespace vorla::testing
