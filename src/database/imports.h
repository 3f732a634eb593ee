// The bulk importer's own statements: the key counters of table numbers, the
// inserts of new customers and locations, the importer's updates of
// customers, locations and meters, and the key lists (system key beside the
// key an import file uses). Every write runs on the caller's handle, as a rule
// the file's transaction: the counter increment and the rows written last only
// when that transaction commits.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "database/customers.h"
#include "database/database.h"
#include "database/locations.h"
#include "database/meters.h"

namespace vorla::database {

// One key counter: the last number given out for tbl, its prefix and the
// minimum number of digits.
struct KeyCounter {
  std::string Pre;
  int64_t Num = 0;
  int64_t Len = 0;
};

// IncrementKeyCounter adds one to the counter of tbl and keeps its row locked
// until the caller's transaction ends. A missing row changes nothing and is
// no error. Failure: "failed to run query: ...".
Status IncrementKeyCounter(const Context& ctx, Database& db, const std::string& tbl);

// AddToKeyCounter adds n to the counter of tbl, as IncrementKeyCounter adds
// one (the keys of a whole file at once).
Status AddToKeyCounter(const Context& ctx, Database& db, const std::string& tbl, int64_t n);

// LockKeyCounter locks the counter row of tbl until the caller's transaction
// ends, without changing it: the import files of one table that take it
// before their first duplicate check run those checks one file after the
// other, each seeing what the files before it committed. A missing row locks
// nothing and is no error. The database's error is returned unwrapped.
Status LockKeyCounter(const Context& ctx, Database& db, const std::string& tbl);

// GetKeyCounter reads the counter of tbl; a missing row fails with kNoRows
// (kind NotFound). The database's error is returned unwrapped.
Result<KeyCounter> GetKeyCounter(const Context& ctx, Database& db, const std::string& tbl);

// InsertImportedLocation inserts a new location: portal, locid,
// serialnumber, account, locname, the address and coordinates, meterinstalled
// (installed: the date as text, NULL when absent) and created now. Returns
// the rows inserted. The database's error is returned unwrapped.
Result<int64_t> InsertImportedLocation(const Context& ctx, Database& db, const Location& l,
                                       const std::optional<std::string>& installed);

// InsertImportedCustomer inserts a new customer: portal, contract, account,
// an empty passwd, name, lastname, firstname, the numbers, email1, the
// address and created now. Returns the rows inserted. The database's error is
// returned unwrapped.
Result<int64_t> InsertImportedCustomer(const Context& ctx, Database& db, const Customer& c);

// UpdateLocationImportTx writes the address, coordinates and installation
// date of the row with the record's portal, locid and locname. Returns the
// rows changed (0 when the values were already stored or no row matched).
// Failure: "failed to update location record: ...".
Result<int64_t> UpdateLocationImportTx(Tx& tx, const Location& l);

// UpdateMeterImportTx writes portal, id, tariff, the STS data, server and
// amiwallet of the meter with the record's serial number whose portal is the
// record's or "unassigned" (which the update thereby claims). Returns the
// rows changed. Failure: "failed to update meter record: ...".
Result<int64_t> UpdateMeterImportTx(Tx& tx, const Meter& m);

// UpdateCustomerImportTx writes the name, its two parts, the numbers, email1
// and the address of the row with the record's portal, account and contract.
// Returns the rows changed. Failure: "failed to update customer record: ...".
Result<int64_t> UpdateCustomerImportTx(Tx& tx, const Customer& c);

// A meter's tariff and subtariff (NULL as empty) and com type, as the link
// of a new customer copies and reports them.
struct MeterTariff {
  std::string Serial, Tariff, Subtariff, Com;
};

// LocationsNamed gives the locid and name of every location of the portal
// whose locid or name is one of keys, as the database compares them, in the
// order of their rows (a key's first is what a look-up by it returns).
Result<std::vector<std::pair<std::string, std::string>>> LocationsNamed(const Context& ctx, Database& db,
                                                                        const std::string& portal,
                                                                        const std::vector<std::string>& keys);
// MetersNamed gives the MeterTariff of every meter of the portal whose
// serial number is one of keys, as the database compares them.
Result<std::vector<MeterTariff>> MetersNamed(const Context& ctx, Database& db, const std::string& portal,
                                             const std::vector<std::string>& keys);

// LinkImportedCustomer links a new customer's account to a location and a
// meter of the portal, all three named, as createTrinity does: the meter's
// tariff and com type read first (returned: the meter as stored), then one
// statement per side (the meter's account and locid; the location's account,
// serial number, tariff and subtariff). Failures carry createTrinity's texts:
// "failed to sync meter and location tariff information: failed to set
// tariff information on meter: ..." (a meter the portal lacks included),
// "trinity creation from account failed: ...". known: the meter as a look-up
// of the file found it (then not read again).
Result<MeterTariff> LinkImportedCustomer(const Context& ctx, Database& db, const std::string& portal,
                                         const std::string& account, const std::string& locid,
                                         const std::string& serial, const MeterTariff* known = nullptr);

// CountLocationsWithLocID counts the portal's locations whose locid is
// locid, as the database compares them. The database's error is returned
// unwrapped.
Result<int64_t> CountLocationsWithLocID(const Context& ctx, Database& db, const std::string& portal,
                                        const std::string& locid);

// CountLocationsKeyed counts the locations of every portal whose locid or
// name is key (a new location's name must be neither). The database's error
// is returned unwrapped.
Result<int64_t> CountLocationsKeyed(const Context& ctx, Database& db, const std::string& key);

// CountCustomersKeyed counts the customers of every portal whose account or
// contract is key (a new customer's contract must be neither). The
// database's error is returned unwrapped.
Result<int64_t> CountCustomersKeyed(const Context& ctx, Database& db, const std::string& key);

// A value the database refused for a column, in words a person correcting the
// input can act on: the column and why ("is not a date and time (YYYY-MM-DD
// or YYYY-MM-DD HH:MM:SS)", "is longer than the column holds", "is not valid
// UTF-8 text", "is not a number", "is out of range"), read from the server's
// error number and the column it names. None for any other error.
struct ColumnRefusal {
  std::string Column;
  std::string Why;
};
std::optional<ColumnRefusal> ColumnRefusalOf(const Error& e);

// InsertImportedCustomers inserts the customers as InsertImportedCustomer
// does, in one multi-row INSERT; returns the rows inserted.
Result<int64_t> InsertImportedCustomers(const Context& ctx, Database& db, const std::vector<Customer>& cs);

// CustomerKeysMatching gives the account and the contract (NULL as empty) of
// every customer of any portal whose account or contract is one of the keys,
// as the database compares them: CountCustomersKeyed for a list, in one
// statement.
Result<std::vector<std::string>> CustomerKeysMatching(const Context& ctx, Database& db,
                                                      const std::vector<std::string>& keys);

// GetComTypeNames reads the names of the com-type catalogue (rows with a
// non-zero number), compared byte for byte by the caller. The database's
// error is returned unwrapped.
Result<std::set<std::string>> GetComTypeNames(const Context& ctx, Database& db);

// GetCustomerKeys maps account number to contract (NULL as empty) for every
// customer of the portal. Failure: "failed to get customer keys: ...".
Result<std::map<std::string, std::string>> GetCustomerKeys(Database& db, const std::string& portal);

// GetLocationKeys maps locid to location name (NULL as empty) for every
// location of the portal. Failure: "failed to get location keys: ...".
Result<std::map<std::string, std::string>> GetLocationKeys(Database& db, const std::string& portal);

}  // namespace vorla::database
