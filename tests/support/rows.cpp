/*
 * Turns query results into plain strings that a test can compare whole, and polls the server's
 * process list so that a test can tell when other sessions have reached a given statement.
 */
#include "support/rows.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace vorla::testing {

std::vector<std::string> Column(database::Database& db, const std::string& sql) {
  auto rows = db.Query(Context{}, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().msg;
  std::vector<std::string> out;
  // EXPECT_TRUE records the failure but does not return, so this check keeps the loop off a failed
  // result.
  if (!rows) return out;
  for (const auto& r : *rows) out.push_back(r.Str(0));
  return out;
}

std::vector<std::string> Cells(database::Database& db, const std::string& sql) {
  auto rows = db.Query(Context{}, sql);
  EXPECT_TRUE(rows) << sql << ": " << rows.error().msg;
  std::vector<std::string> out;
  if (!rows) return out;
  for (const auto& r : *rows) {
    std::string line;
    // The separator goes before each cell but the first, so cells 7, NULL and x give "7||x".
    for (size_t i = 0; i < r.size(); ++i) line += (i ? "|" : "") + r.Str(i);
    out.push_back(std::move(line));
  }
  return out;
}

bool WaitForStatements(database::Database& db, const std::string& pattern, int n) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < deadline) {
    // CONNECTION_ID() keeps this polling query from counting its own session.
    auto c = db.QueryRow(Context{},
                         "SELECT COUNT(*) FROM information_schema.PROCESSLIST WHERE INFO LIKE ? AND "
                         "ID != CONNECTION_ID()",
                         pattern);
    // A failed poll counts as not there yet and is tried again until the deadline.
    if (c && c->Int(0) >= n) return true;
    std::this_thread::yield();
  }
  return false;
}

void PrintLists(std::ostream* os,
                std::initializer_list<std::pair<const char*, const std::vector<std::string>&>> lists) {
  for (const auto& [name, items] : lists) {
    *os << "\n  " << name << ":";
    for (const auto& x : items) *os << "\n    " << x;
  }
}

}  // namespace vorla::testing
