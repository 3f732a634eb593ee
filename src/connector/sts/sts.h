// STS token commands: the service never computes a token. It queues a
// request for the token generator, waits for the tokens, applies the meter
// change that follows them and records them in a transaction row.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"
#include "common/error.h"
#include "database/database.h"

namespace vorla::connector::sts {

// The body of a token command request.
struct TokenReq {
  std::string Portal;        // "portal"
  std::string SerialNumber;  // "serial_number"
  float Units = 0;           // "units"
  std::string SGC;           // "sgc": read and logged, used by no command
  std::string TI;            // "ti"
  int64_t KRN = 0;           // "krn"
  int64_t KEN = 0;           // "ken": read and logged, used by no command
  std::string OldSGC;        // "old_sgc"
  std::string NewSGC;        // "new_sgc"
};

// DecodeTokenReq reads a JSON object into a TokenReq: keys matched exactly,
// then regardless of case; unknown keys and nulls ignored; a value of the
// wrong type, a units value outside the float range or a krn/ken that is not
// a 64-bit integer fails the whole body. A body beyond the reader's limits
// (keys, nesting) fails with kind TooLarge.
Result<TokenReq> DecodeTokenReq(std::string_view body);

// Log form: portal, serial_number, units, sgc, ti, krn, ken, old_sgc, new_sgc.
nlohmann::ordered_json LogObject(const TokenReq& r);

// The result of a command and the data of its reply.
struct Data {
  std::string Command;       // "sts_command"
  std::string SerialNumber;  // "serialnumber"
  std::string ErrorMsg;      // "error_message", left out when empty
  std::string Token1;        // "token1", left out when empty: a credential
  std::string Token2;        // "token2", left out when empty: a credential
};

// JSON form, tokens included: for the reply only.
nlohmann::ordered_json ToJSON(const Data& d);
// Log form: the tokens are masked.
nlohmann::ordered_json LogObject(const Data& d);

// Queue words of the commands. "addcredit" is a command of its own that the
// queue receives as "issue".
inline constexpr std::string_view kChangeTI = "ststi";
inline constexpr std::string_view kIssue = "issue";
inline constexpr std::string_view kAddCredit = "addcredit";
inline constexpr std::string_view kToPrepaid = "toprepaid";
inline constexpr std::string_view kToPostpaid = "topostpaid";
inline constexpr std::string_view kClear = "clear";
inline constexpr std::string_view kTamper = "tamper";
inline constexpr std::string_view kChangeSGC = "changesgc";

// The refusal of the generator: "Error: " followed by at least one digit.
bool IsRefusal(std::string_view token1);

inline constexpr const char* kRefused =
    "invalid parameters passed to omrix module, verify SGC, TI, KRN for the meter before attempting again";

// Command requests tokens for the meter id and waits for them, at most
// Config.Svc.StsTokenTimeoutMs (6 s by default). command is a queue word or
// "addcredit"; sgc replaces the meter's own SGC when not empty; newVal is the
// new TI of "ststi" or the new SGC of "changesgc"; kwh the units of a credit
// token. The acting user of ctx must be able to act in the meter's portal;
// another tenant's meter is answered as a missing one. Errors: "failed to get
// meter STS info: ...", "failed adding request to STS queue: ...", "failed
// getting a response from omrix: ...", kRefused, "failed to insert tokens into
// transactions table: ...".
Result<Data> Command(const Context& ctx, database::Database& db, const std::string& portal,
                     const std::string& login, const std::string& id, const std::string& command,
                     const std::string& sgc, const std::string& newVal, float kwh);

// UpdateMeterKRN records a new key revision number on the meter of portal
// and serial number id; no token is requested. Error: "failed to update meter
// KRN: ...", with database::kNoRows (kind NotFound) when the portal has no
// such meter.
Result<Data> UpdateMeterKRN(const Context& ctx, database::Database& db, const std::string& portal,
                            const std::string& id, const std::string& krn);

// getToken draws one fake token: "T" and 19 random decimal digits.
std::string getToken();

// generateFakeTokens serves the queue row uniq itself with two fake tokens;
// a failure is logged only.
void generateFakeTokens(const Context& ctx, database::Database& db, int64_t uniq);

// The "%8.1f" text of a quantity (a queue kwh or a transaction wh).
std::string FormatKWH(float v);

}  // namespace vorla::connector::sts
