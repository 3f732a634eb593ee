/*
 * Creates and fills databases on the test server by feeding SQL files to the mariadb command-line
 * client. RunSQL first writes its text to a temporary file, and CreateTestDatabase recreates the
 * database, then loads the schema and the extra files in the given order. A command that fails
 * aborts the process, so callers get no error to handle.
 */
#include "support/testdb.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>

namespace vorla::testing {

namespace {
std::string Socket() {
  const char* s = std::getenv("VORLA_DB_SOCKET");
  return s ? s : "";
}

void RunClient(const std::string& dbName, const std::string& sqlFile) {
  std::string cmd = "mariadb --no-defaults -uroot --socket='" + Socket() + "'";
  if (!dbName.empty()) cmd += " '" + dbName + "'";
  cmd += " < '" + sqlFile + "'";
  if (std::system(cmd.c_str()) != 0) {
    std::fprintf(stderr, "test database: command failed: %s\n", cmd.c_str());
    std::abort();
  }
}
}  // namespace

bool HaveTestDB() { return !Socket().empty(); }

std::string UniqueDBName(const std::string& prefix) { return prefix + "_" + std::to_string(::getpid()); }

void RunSQL(const std::string& dbName, const std::string& sql) {
  char path[] = "/tmp/vorla-sql-XXXXXX";
  int fd = ::mkstemp(path);
  if (fd < 0) std::abort();
  ::close(fd);
  {
    // The inner block closes the stream before the client starts, so the client reads the whole
    // text.
    std::ofstream f(path);
    f << sql;
  }
  RunClient(dbName, path);
  ::unlink(path);
}

config::Database CreateTestDatabase(const std::string& name, const std::vector<std::string>& extraSql) {
  if (!HaveTestDB()) {
    std::fprintf(stderr, "VORLA_DB_SOCKET is not set: run the tests through scripts/test.sh\n");
    std::abort();
  }
  // The empty name makes RunClient leave out the database argument, since the database may not
  // exist yet.
  RunSQL("", "DROP DATABASE IF EXISTS `" + name + "`; CREATE DATABASE `" + name +
                 "` CHARACTER SET utf8mb4 COLLATE utf8mb4_general_ci;");
  RunClient(name, std::string(VORLA_SOURCE_DIR) + "/db/schema.sql");
  for (const auto& f : extraSql) RunClient(name, std::string(VORLA_SOURCE_DIR) + "/" + f);
  config::Database e;
  e.Name = name;
  e.Host = Socket();
  e.User = "root";
  e.Port = 0;
  e.Driver = "mysql";
  e.TimeZone = "UTC";
  return e;
}

}  // namespace vorla::testing
