/*
 * Proves that a refused call left the database alone by comparing table checksums taken before and
 * after it. The second snapshot must come after the background tasks have ended, or their late
 * writes would be missed.
 */
#include "support/tenancy.h"

#include <gtest/gtest.h>

#include <chrono>

#include "common/tasks.h"

namespace vorla::testing {

TableSnapshot SnapshotTables(database::Database& db) {
  TableSnapshot snap;
  auto names = db.Query(Context{}, "SELECT table_name FROM information_schema.tables "
                                   "WHERE table_schema = DATABASE() AND table_type = 'BASE TABLE' ORDER BY 1");
  if (!names) {
    ADD_FAILURE() << "listing the tables: " << names.error().msg;
    return snap;
  }
  // One quoted list lets a single statement cover all tables: a and b give "`a`, `b`".
  std::string list;
  for (const auto& row : names->rows) list += (list.empty() ? "`" : ", `") + row.Str(0) + "`";
  // The names come from the server's own catalogue, not from input.
  auto sums = db.Query(Context{}, "CHECKSUM TABLE " + list);
  if (!sums) {
    ADD_FAILURE() << "checksumming the tables: " << sums.error().msg;
    return snap;
  }
  // The server reports each table as database.table, so the keys carry the database name too.
  for (const auto& row : sums->rows) snap[row.Str(0)] = row.Str(1);
  return snap;
}

std::vector<std::string> ChangedTables(const TableSnapshot& before, const TableSnapshot& after) {
  std::vector<std::string> changed;
  for (const auto& [name, sum] : after) {
    auto it = before.find(name);
    // A table that appeared since the first snapshot counts as changed, like one whose sum
    // differs.
    if (it == before.end() || it->second != sum) changed.push_back(name);
  }
  return changed;
}

void ExpectRefused(const TenancyCall& call, database::Database& db,
                   const std::function<HttpResponse(const TenancyCall&)>& send) {
  SCOPED_TRACE(call.what + ": " + call.method + " " + call.target + " " + call.body);
  // Nothing waits for idle before this snapshot, so a task still running from earlier work could
  // show up as a change made by this call.
  const auto before = SnapshotTables(db);
  const HttpResponse res = send(call);
  // A refused call may still have started a task (an import, a check of
  // reported states): what it does counts too.
  EXPECT_TRUE(tasks::WaitIdle(std::chrono::seconds(10)));
  EXPECT_EQ(res.error, "");
  EXPECT_EQ(res.status, call.status);
  EXPECT_EQ(res.body, call.reply);
  EXPECT_EQ(ChangedTables(before, SnapshotTables(db)), std::vector<std::string>{});
}

}  // namespace vorla::testing
