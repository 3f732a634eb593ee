// The row parsers of the three tables. Each table's row functions are added
// here as they are built; until then a file of that table is refused after
// its header check.
#include "import/engine.h"

namespace vorla::import {

namespace {

constexpr TableParser kParsers[] = {
    {kLocations, locationHeader, verifyLocationRow, nullptr, nullptr, nullptr,
     "failed importing new locations into Vorla", "failed updating locations in Vorla"},
    {kCustomers, customerHeader, verifyCustomerRow, nullptr, nullptr, nullptr,
     "failed importing new customers into Vorla", "failed updating customers in Vorla"},
    {kMeters, meterHeader, verifyMeterRow, nullptr, nullptr, nullptr, "failed importing new meters into Vorla",
     "failed updating meters in Vorla"},
};

}  // namespace

std::span<const TableParser> ImportParsers() { return kParsers; }

}  // namespace vorla::import
