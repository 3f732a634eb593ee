#include "handlers/meters.h"

namespace vorla::handlers {

void getMetersHandler(const Env&, http::ResponseWriter&, http::Request&) {}
void updateMeterComType(const Env&, http::ResponseWriter&, http::Request&) {}
void validateMLPPStatus(const Env&, http::ResponseWriter&, http::Request&) {}

}  // namespace vorla::handlers
