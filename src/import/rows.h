// The row functions of the three import tables and what they share: each
// applies one data row of a file inside the file's transaction (FileRun),
// after the engine's row check passed, and adds what it did to the file's
// result. The first failing row ends the file, which the engine then rolls
// back whole.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "database/meters.h"
#include "import/engine.h"

namespace vorla::import {

// Locations (locations.cpp): a new location per row, or the changes of an
// existing one found by its locid or name.
Status importLocationRow(FileRun& run, Record& row, int line);
Status updateLocationRow(FileRun& run, Record& row, int line);
Error refuseLocationRow(Mode mode, const Error& check, int line);

// Customers (customers.cpp): a new customer per row, or the changes of an
// existing one found by its contract or account number.
Status importCustomerRow(FileRun& run, Record& row, int line);
Status updateCustomerRow(FileRun& run, Record& row, int line);
Error refuseCustomerRow(Mode mode, const Error& check, int line);

// Meters (meters.cpp): a new meter per row with its first read, or the
// changes of an existing one found by its serial number.
Status importMeterRow(FileRun& run, Record& row, int line);
Status updateMeterRow(FileRun& run, Record& row, int line);
// addFirstRead stores the meter's first register reading (kWh; stored in Wh,
// multiplier 1, source "initial", billed now). The insert's error comes
// unwrapped.
Status addFirstRead(const Context& ctx, database::Database& db, const database::Meter& m, double kwh);

// refusalWords is ": <cell> <why>" when the database refused a value of the
// row for a column (database::ColumnRefusalOf), naming the file's cell that
// cellOf gives the column (the column itself when it gives none); "" for any
// other error.
std::string refusalWords(const Error& e, std::initializer_list<std::pair<std::string_view, std::string_view>> cellOf);

// "error on line %d: " + the cause.
Error onLine(const Error& cause, int line);

// The life note of a row: made for the portal with the acting user's login
// and the description, then stored in the file's transaction. Errors come
// unwrapped: NewNote's when the note cannot be made (made false), the
// insert's when it cannot be stored (made true).
Status recordRowNote(FileRun& run, const std::string& portal, const std::string& account, const std::string& locid,
                     const std::string& serial, const std::string& event, const std::string& description,
                     bool* made = nullptr);

// noteRow records a row's life note as recordRowNote does, its failure
// reported as fail says; in an import the note is deferred (FileCache) and
// stored with the next run of notes. A note that cannot be made fails at
// once with fail's prefix.
Status noteRow(FileRun& run, const NoteFail& fail, const std::string& portal, const std::string& account,
               const std::string& locid, const std::string& serial, const std::string& event,
               const std::string& description);
// firstRead is the first read addFirstRead stores (logged as it does).
database::MeterRead firstRead(const Context& ctx, const database::Meter& m, double kwh);
// storeCustomers inserts the deferred customers as one run; a run the
// database refuses is inserted again one by one to find the refused row,
// whose line is set (0 when the transaction itself is lost). customers.cpp.
Status storeCustomers(FileRun& run, int& line);
// flushCustomers stores the deferred customers (storeCustomers); the first
// failure of any run is kept and given again by every later flush.
Status flushCustomers(FileRun& run);
// FlushDeferred stores the deferred customers, notes and first reads (a run
// each); a row whose customer, note or read the database refuses is found
// by storing the run one by one, and its failure reported as its own row
// would have. Of several runs refused, the earliest line is named; the
// failure is kept as flushCustomers keeps it.
Status FlushDeferred(FileRun& run);

// Numbers from cells. CellInt: a decimal whole number with an optional sign,
// clamped to the 64-bit range; anything else (blank included) is 0.
// CellDecimal: a finite decimal number, or nothing.
int64_t CellInt(std::string_view cell);
std::optional<double> CellDecimal(std::string_view cell);

}  // namespace vorla::import
