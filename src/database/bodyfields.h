// The JSON body field reader under the name the tariff store uses; it lives
// in common/jsonbody.h (one reader for every typed body).
#pragma once

#include "common/jsonbody.h"

namespace vorla::database {
namespace body = vorla::jsonbody;
}  // namespace vorla::database
