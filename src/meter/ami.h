// Commands to AMI meters: connect, disconnect, on-demand read, state query
// and unit credit. Each command takes a batch of serial numbers, queues one
// request-queue row per meter, writes a life note per meter, sends one
// connector line for the whole batch into the pipe of the first meter's com
// type, and moves the meters' AMI state. The outcome comes back later by the
// connector's call-back or the queue's time-out.
//
// Every statement of a command stands on its own (nothing is rolled back):
// the queue rows are committed before the line is written, so a call-back
// that arrives at once finds them. A command therefore needs a handle that is
// not a transaction; given one, it refuses to run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"
#include "meter/states.h"

namespace vorla::meter {

// AMIcmd names a unit command: "add-units" or "set-units".
using AMIcmd = std::string;
inline constexpr std::string_view kAddUnits = "add-units";
inline constexpr std::string_view kSetUnits = "set-units";

// Req is the body of an AMI command request.
struct Req {
  std::string Portal;                      // portal
  AMIcmd Action;                           // never read from or written to JSON
  std::vector<std::string> SerialNumbers;  // serial_numbers
  float Units = 0;                         // units, left out when 0
  std::string LifeNote;                    // life_note, left out when empty
};

// DecodeReq reads the first JSON value of body as a Req: keys match exactly or
// else without regard to case, unknown keys and nulls are ignored, a value of
// the wrong type (or units beyond a 32-bit float) fails the whole body.
Result<Req> DecodeReq(const std::string& body);
nlohmann::ordered_json LogObject(const Req& r);

// One failure of a command for one meter.
struct MeterError {
  std::string SerialNumber;  // serial_number, left out when empty
  std::string Error;         // error, left out when empty
};

// A meter with its com type (filled by the com-type listing only).
struct MeterCom {
  std::string SerialNumber;  // serial_number, left out when empty
  std::string ComType;       // com_type, left out when empty
};

// Data is what a command reports; every key is left out when 0 or empty.
struct Data {
  int64_t StatesUpdated = 0;    // states_updated
  int64_t Reads = 0;            // reads
  int64_t UnitAdjustments = 0;  // unit_adjustments
  int64_t ErrorCount = 0;       // error_count
  std::vector<MeterError> Errors;
  std::vector<MeterCom> Meters;

  // AddError appends an entry and counts it.
  void AddError(std::string serial, std::string error);
};

nlohmann::ordered_json ToJSON(const Data& d);
// One entry of Data's "meters".
nlohmann::ordered_json ToJSON(const MeterCom& m);

// The commands. login is the acting login written on the life notes; serials
// must not be empty (callers check). An empty portal writes the notes and
// statements under "%" (SendUnits uses its portal unchanged). Failures are
// logged; those that concern a meter are listed in the result.
Data Connect(const Context& ctx, database::Database& db, const std::string& login,
             const std::vector<std::string>& serials, const std::string& portal, const std::string& lifeNote);

// Disconnect without force holds a meter whose DiscoProfile is "PendingAny",
// or "Default" while its portal's DiscoMode is "PENDINGDISCO" or "DISCORANGE":
// it stays "PENDINGDISCO" for the scheduler, which sends it with force.
Data Disconnect(const Context& ctx, database::Database& db, const std::string& login,
                const std::vector<std::string>& serials, const std::string& portal, const std::string& lifeNote,
                bool force);

Data Read(const Context& ctx, database::Database& db, const std::string& login,
          const std::vector<std::string>& serials, const std::string& portal, const std::string& lifeNote);

Data GetState(const Context& ctx, database::Database& db, const std::string& login,
              const std::vector<std::string>& serials, const std::string& portal);

// SendUnits sends req.Units to the meters with the command of req.Action
// ("add-units": ADDCREDIT, "set-units": SETCREDIT).
Data SendUnits(const Context& ctx, database::Database& db, const std::string& login, const Req& req);

// IsHeld is the hold test of a disconnect without force for a meter with the
// given profile in the given portal (cfg may be null).
bool IsHeld(const config::Config* cfg, const std::string& meterPortal, const std::string& discoProfile);

}  // namespace vorla::meter
