// The bulk importer's file checks: a CSV file read as the importer reads it,
// its header checked against the layout of the table byte 0 picks, and each
// data row through that table's row check and the name splitter.
#include <array>
#include <string_view>

#include "fuzz/harness.h"
#include "http/envelope.h"
#include "import/engine.h"
#include "import/records.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace vorla;
  if (size < 1) return 0;
  constexpr std::array<std::string_view, 4> kTables = {import::kCustomers, import::kLocations, import::kMeters,
                                                       "nothing"};
  const std::string_view table = kTables[data[0] % kTables.size()];
  auto rows = http::ReadCSV(fuzz::Text(data + 1, size - 1));
  if (!rows || rows->empty()) return 0;
  (void)import::verifyFileHeader(table, rows->front());
  for (size_t i = 1; i < rows->size(); ++i) {
    const auto& row = (*rows)[i];
    if (table == import::kCustomers) (void)import::verifyCustomerRow(row);
    if (table == import::kLocations) (void)import::verifyLocationRow(row);
    if (table == import::kMeters) (void)import::verifyMeterRow(row);
    for (const auto& cell : row) (void)import::SplitName(cell);
  }
  return 0;
}
