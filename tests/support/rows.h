// What a test compares of the tables, as text.
#pragma once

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

// PrintLists writes named lists of text, one item a line: the PrintTo of a
// snapshot of several tables.
void PrintLists(std::ostream* os,
                std::initializer_list<std::pair<const char*, const std::vector<std::string>&>> lists);

}  // namespace vorla::testing
