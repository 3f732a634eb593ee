// The tenancy matrix: a user of one portal calls a route that names another
// portal, or that finds a record of another portal by a global key (a meter
// by serial number, a customer by account, a location by id, a system user by
// login). Each call must be refused or answered as not found, and must change
// nothing in the database. tests/tenancy_test.cpp holds the table of calls;
// a new route that names a portal or a global key adds its rows there.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "database/database.h"
#include "support/httpclient.h"

namespace vorla::testing {

// One call across portals and the refusal it must get.
struct TenancyCall {
  std::string what;  // how the call reaches across, for the failure message
  std::string method;
  std::string target;  // path and query
  std::string body;
  int status = 0;     // the refusal's HTTP status
  std::string reply;  // the refusal's whole body
};

// The checksum of every table of the database the handle reaches, by name.
using TableSnapshot = std::map<std::string, std::string>;
TableSnapshot SnapshotTables(database::Database& db);

// The tables whose contents differ between two snapshots.
std::vector<std::string> ChangedTables(const TableSnapshot& before, const TableSnapshot& after);

// ExpectRefused sends the call (send), waits until the background tasks it
// may have started have ended, and checks the reply and that no table of db
// changed.
void ExpectRefused(const TenancyCall& call, database::Database& db,
                   const std::function<HttpResponse(const TenancyCall&)>& send);

}  // namespace vorla::testing
