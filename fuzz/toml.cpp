// The configuration loader: any file is read into a configuration or refused
// with an error; none stops the process.
#include "config/config.h"
#include "fuzz/harness.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  (void)vorla::config::ParseConfig(vorla::fuzz::Text(data, size));
  return 0;
}
