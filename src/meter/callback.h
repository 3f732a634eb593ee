// The head-end connectors' report of a finished command. A call-back names
// the request (its uuid), the command, the result and the meters it covers;
// every meter must still have an open ("INPROGRESS") queue row of that
// request before anything is applied, so a report for an unknown or finished
// request changes nothing. Applied, it moves meter states, stores the reads
// that came with it, writes life notes and completes the queue rows.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::meter {

// One meter of a call-back.
struct MeterData {
  std::string SerialNumber;                                   // serial_number
  double Reading = 0;                                         // reading: forward active register, Wh
  database::Time ReadingTimeStamp = database::ZeroTime();     // read_timestamp
  std::string MeterState;                                     // meter_state, verbatim
};
using MetersData = std::vector<MeterData>;

// The call-back body.
struct CallbackData {
  std::string UUID;     // uuid: the request's req_id
  std::string Command;  // command
  std::string Result;   // result: "success" or "fail"
  int64_t ErrorCode = 0;
  std::string ErrorMsg;
  MetersData Data;
};

// Log forms: serial_number, reading, reading_timestamp, meter_state; and
// UUID, command, result, error_code, error_msg, data.
nlohmann::ordered_json LogObject(const MeterData& m);
nlohmann::ordered_json LogArray(const MetersData& ms);
nlohmann::ordered_json LogObject(const CallbackData& c);

// DecodeCallback reads the body: keys match exactly or else without regard to
// case, unknown keys and nulls are ignored, times are RFC 3339 text, a value
// of the wrong type or a number out of range fails the whole body. A body
// beyond the reader's limits (keys, nesting) fails with kind TooLarge.
Result<CallbackData> DecodeCallback(const std::string& body);

// Callback validates and applies one call-back; the error says why it was
// refused (nothing changed then). Failures while applying an accepted
// call-back are logged and do not stop the remaining meters. The portal only
// names the caller in the log; notes and reads take the meter's own links.
// The body goes into the log cut at clog::kBodyLogLimit. A body beyond the
// reader's limits comes back as DecodeCallback's error, unwrapped (kind
// TooLarge): it is not a refusal but a body that could not be read.
Status Callback(const Context& ctx, database::Database& db, const std::string& portal, const std::string& source,
                const std::string& body);

}  // namespace vorla::meter
