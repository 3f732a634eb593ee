// The system users a fixture inserts, as SQL text for testing::RunSQL.
#pragma once

#include <string>
#include <vector>

namespace vorla::testing {

// A system user of a fixture. Its password is "<login>-pw" unless password
// is set, stored as the service stores it; its name is its login unless name
// is set.
struct FixtureUser {
  std::string portal = "demo";
  std::string login;
  std::string role = "CSR";
  int level = 5;
  bool active = true;
  bool vendor = false;
  std::string vendorNumber;
  std::string vendorLimit = "0";  // as SQL, e.g. "500.00"
  std::string token;
  std::string name;
  std::string password;
  std::vector<std::string> perms;  // its rows of userperms
};

// UsersSQL gives one INSERT INTO systemusers of the users, in their order,
// and one INSERT INTO userperms of their permissions where they hold any.
std::string UsersSQL(const std::vector<FixtureUser>& users);

}  // namespace vorla::testing
