// The bulk importer's inserts and updates of customers, locations and meters,
// with the numbering of new accounts and locids from the key counters.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "common/context.h"
#include "common/error.h"
#include "database/customers.h"
#include "database/database.h"
#include "database/imports.h"
#include "database/locations.h"
#include "database/meters.h"
#include "import/engine.h"

namespace vorla::import {

// FormatKey is pre followed by num left-padded with zeros to len characters
// (a longer number stays whole).
std::string FormatKey(const std::string& pre, int64_t num, int64_t len);

// NextKey numbers a new key of tbl ("customers" or "locations") in db's
// transaction: the counter stays locked, and given back, until it ends.
// Failures: the increment's "failed to run query: ..."; the read's
// "<readPrefix>..." (a missing counter row included).
// With a block, the first key numbers the block's size at once (a block of
// 0 or 1 key, one at a time) and the next ones come from it.
Result<std::string> NextKey(const Context& ctx, database::Database& db, const std::string& tbl,
                            std::string_view readPrefix, KeyBlock* block = nullptr);

// SplitName: the last word of name is the last name, the words before it,
// joined by one space, the first name (empty for one word).
std::pair<std::string, std::string> SplitName(const std::string& name);

// InsertLocation inserts one row of a locations file as a new location with
// a new locid and links it. The contract cell becomes the account it names
// in the portal ("unassigned" when none), a blank serialnum cell
// "unassigned". Returns the rows inserted and the locid. Failures: the
// increment's; "failed to insert new location record: ..."; "insert location
// [cells] with locid of L failed: failed to insert new location record:
// ..."; "trinity creation failed: ...".
// keys: the file's block of locids (none: one at a time).
Result<std::pair<int64_t, std::string>> InsertLocation(const Context& ctx, database::Database& db,
                                                       const std::string& portal, Record& row,
                                                       KeyBlock* keys = nullptr);

// What a file looked up for a row before its insert: the locid its locname
// cell names ("unassigned": none), and the meter its serialnum cell names
// (none: the portal has no such meter). Given, neither is read again.
struct KnownLinks {
  std::string LocID;
  std::optional<database::MeterTariff> Meter;
};

// NewCustomer is the customer InsertCustomer would insert for the row (its
// account numbered, the link cells rewritten), not yet inserted.
Result<database::Customer> NewCustomer(const Context& ctx, database::Database& db, const std::string& portal,
                                       Record& row, KeyBlock* keys = nullptr, const KnownLinks* known = nullptr);

// InsertCustomer inserts one row of a customers file as a new customer with a
// new account and links it. The locname cell becomes the locid it names in
// the portal ("unassigned" when none), a blank serialnum cell "unassigned".
// Returns the rows inserted and the account. Failures: the increment's;
// "failed to insert new customer information: ..."; "failed to add new
// customer record: ..."; createTrinity's.
// keys: the file's block of accounts (none: one at a time). stored, when
// given, receives what the insert stored for the row's links.
struct StoredCustomer {
  database::Customer Customer;  // the customer as inserted
  database::MeterTariff Meter;  // the meter linked with a location, as stored (no Serial: none)
};
Result<std::pair<int64_t, std::string>> InsertCustomer(const Context& ctx, database::Database& db,
                                                       const std::string& portal, Record& row,
                                                       KeyBlock* keys = nullptr, StoredCustomer* stored = nullptr,
                                                       const KnownLinks* known = nullptr);

// LinkCustomer makes the links of a new customer (NewCustomer's, inserted
// or not: no statement of it reads the customer) to the location and meter
// of its row's rewritten link cells, as InsertCustomer does after its
// insert, with its failures. Returns the meter linked with a location, as
// stored (no Serial: none).
Result<database::MeterTariff> LinkCustomer(const Context& ctx, database::Database& db, const std::string& portal,
                                           const Record& row, const database::Customer& c,
                                           const KnownLinks* known = nullptr);

// The importer's updates, in the file's transaction; each returns the rows
// changed. UpdateMeterImportTx first gives an empty ID the serial number,
// UpdateCustomerTx first splits the name into LastName and FirstName.
Result<int64_t> UpdateLocationImportTx(database::Tx& tx, const database::Location& l);
Result<int64_t> UpdateMeterImportTx(database::Tx& tx, database::Meter& m);
Result<int64_t> UpdateCustomerTx(database::Tx& tx, database::Customer& c);

}  // namespace vorla::import
