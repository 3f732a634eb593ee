// The row parsers of the three tables.
#include "import/engine.h"
#include "import/rows.h"

namespace vorla::import {

namespace {

// Each entry fills the fields of TableParser by position, so the order within the braces matters.
// Meters give nullptr where the other two give a refusal function, so that field must be tested
// before it is called.
constexpr TableParser kParsers[] = {
    {kLocations, locationHeader, verifyLocationRow, refuseLocationRow, importLocationRow, updateLocationRow,
     "failed importing new locations into Vorla", "failed updating locations in Vorla"},
    {kCustomers, customerHeader, verifyCustomerRow, refuseCustomerRow, importCustomerRow, updateCustomerRow,
     "failed importing new customers into Vorla", "failed updating customers in Vorla"},
    {kMeters, meterHeader, verifyMeterRow, nullptr, importMeterRow, updateMeterRow,
     "failed importing new meters into Vorla", "failed updating meters in Vorla"},
};

}  // namespace

// The span refers to the constant array above, which lives as long as the program.
std::span<const TableParser> ImportParsers() { return kParsers; }

}  // namespace vorla::import
