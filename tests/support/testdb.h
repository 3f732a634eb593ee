// Test databases: each test binary creates its own database from db/schema.sql
// on the MariaDB server named by VORLA_DB_SOCKET, so binaries run in parallel.
#pragma once

#include <string>

#include "config/config.h"

namespace vorla::testing {

// True when a test server is available (VORLA_DB_SOCKET set).
bool HaveTestDB();

// CreateTestDatabase drops and creates database `name` and loads the schema
// (plus any extra SQL files, relative to the source tree). Returns the entry
// that reaches it. Aborts the test binary when the server is unreachable.
config::Database CreateTestDatabase(const std::string& name, const std::vector<std::string>& extraSql = {});

// Runs SQL text as root on the test server (for fixtures), aborting on failure.
void RunSQL(const std::string& dbName, const std::string& sql);

// A database name unique to this process: prefix + "_" + pid.
std::string UniqueDBName(const std::string& prefix);

}  // namespace vorla::testing
