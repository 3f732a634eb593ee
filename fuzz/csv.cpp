// The CSV reader of request bodies (RFC 4180): any text is read or refused,
// and a file that is read has as many fields in every record as in the first.
#include <cstdlib>

#include "fuzz/harness.h"
#include "http/envelope.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto rows = vorla::http::ReadCSV(vorla::fuzz::Text(data, size));
  if (!rows || rows->empty()) return 0;
  for (const auto& row : *rows)
    if (row.size() != rows->front().size()) std::abort();
  return 0;
}
