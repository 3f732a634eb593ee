/*
 * Maps the send-method word of a portal's settings to an adapter, and holds the number check that
 * adapters run before sending. NewGateway scans a constant table of words and factory functions
 * and lets the matching factory build the adapter. NumberCheck works on the message itself, so the
 * digits it leaves in ToNum are what the adapter's Send later receives.
 */
#include "comms/sms/gateway.h"

#include <string>

#include "comms/sms/aloglobal/aloglobal.h"
#include "comms/sms/clickatell/clickatell.h"
#include "comms/sms/smsfinder/smsfinder.h"
#include "comms/sms/synermaxx/synermaxx.h"
#include "comms/sms/teleios/teleios.h"
#include "comms/sms/test/test.h"
#include "comms/sms/tovin/tovin.h"
#include "comms/sms/twilio/twilio.h"
#include "comms/sms/ucantel/ucantel.h"
#include "validation/validation.h"

namespace vorla::sms {

namespace {

using Factory = std::unique_ptr<Gateway> (*)(const config::SMSConfig&);

struct SendMethod {
  std::string_view word;
  Factory make;
};

// The send-method words and their adapters. Every adapter of a provider adds
// its row here.
constexpr SendMethod kSendMethods[] = {
    {"test", test::New},
    {"twilio", twilio::New},
    {"teleios", teleios::New},
    {"ucantel", ucantel::New},
    {"aloglobal", aloglobal::New},
    {"smsfinder", smsfinder::New},
    {"synermaxx", synermaxx::New},
    {"clickatell", clickatell::New},
    {"tovin-rest", tovin::New},
    {"smsfinderHttp", smsfinder::New},
};

}  // namespace

std::unique_ptr<Gateway> NewGateway(const config::SMSConfig& cfg) {
  for (const auto& m : kSendMethods) {
    if (m.word == cfg.SendMethod) return m.make(cfg);
  }
  // RunOutboundProcessor takes the null as final: it marks the message Invalid instead of
  // scheduling a retry.
  return nullptr;
}

bool NumberCheck(const Context& ctx, SMS& m, const config::SMSConfig& cfg, clog::Level parseFailureLevel) {
  // Written back at once, so the caller keeps the digits even when the check fails.
  m.ToNum = validation::NormalizePhoneDigits(m.ToNum);
  const clog::Logger log = clog::Get(&ctx);
  for (const std::string& region : cfg.RegionCode) {
    log.Debug("trying to validate phone number for region", {{"phone_number", m.ToNum}, {"region", region}});
    auto valid = validation::IsValidNumberForRegion(m.ToNum, region);
    if (!valid) {
      log.Log(parseFailureLevel, "failed to parse the provided phone number",
              {{"to_num", m.ToNum}, {"region_code", region}, {"error", valid.error().msg}});
      continue;
    }
    // A plain false means the digits parsed but do not fit this region; the next one is tried
    // without the log line above.
    if (*valid) return true;
  }
  return false;
}

}  // namespace vorla::sms
