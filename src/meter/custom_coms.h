// MLPP states reported by other programs, checked against the registry: a
// meter is in MLPP when its com type is "MultiSpeak_MLPP", and a report that
// says otherwise is recorded as a "com-type-mismatch" life note. Nothing is
// changed and no command is sent.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::meter::comtype {

// The reporting source whose states are compared (exact, lower case).
inline constexpr std::string_view kSourceMultiSpeak = "multispeak";

struct PPMState {
  std::string SerialNumber;   // serial_number
  std::string ComTypeSource;  // com_type_source
  bool PPMActive = false;     // ppm_active, left out when false
};

nlohmann::ordered_json ToJSON(const PPMState& s);

// DecodePPMStates reads the body as a JSON array of PPMState objects (keys
// exactly or else without regard to case, unknown keys and nulls ignored; a
// value of the wrong type fails the whole body).
Result<std::vector<PPMState>> DecodePPMStates(const std::string& body);

// VerifyPPMState compares each reported state with the meter's com type and
// records the mismatches. Failures are only logged.
void VerifyPPMState(const Context& ctx, database::Database& db, const std::vector<PPMState>& states);

}  // namespace vorla::meter::comtype
