#include "handlers/meterreads.h"

namespace vorla::handlers {

void insertMeterReads(const Env&, http::ResponseWriter&, http::Request&) {}
void getMeterReads(const Env&, http::ResponseWriter&, http::Request&) {}

}  // namespace vorla::handlers
