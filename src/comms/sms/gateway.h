// The interface of one SMS provider adapter, and the send-method table that
// picks the adapter a portal's SMS settings name. The sender builds a fresh
// adapter for every message; an adapter keeps nothing between messages.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "clog/clog.h"
#include "common/context.h"
#include "common/error.h"
#include "config/config.h"
#include "database/sms.h"

namespace vorla::sms {

using database::SMS;

class Gateway {
 public:
  virtual ~Gateway() = default;
  // Send hands the message's Reply to the provider for its ToNum. Success
  // means the provider took it; as a rule MomsGID then holds the provider's
  // reference. On failure MomsGID may hold the provider's refusal, which is
  // stored with the failure. An adapter may also set APIID. Error texts
  // never carry a credential or a request address that holds one.
  virtual Status Send(const Context& ctx, SMS& m) = 0;
  // Validate is true when this adapter can send to the destination; it may
  // rewrite ToNum (every adapter reduces it to its digits), and Send then
  // gets the rewritten message.
  virtual bool Validate(const Context& ctx, SMS& m) = 0;
  // The adapter for a log line: its settings in their log form, which leaves
  // out the password, the API id and the port.
  virtual nlohmann::ordered_json LogObject() const = 0;
};

// NewGateway builds the adapter that cfg.SendMethod names (matched exactly,
// case included); nullptr for any other word, the empty one included.
std::unique_ptr<Gateway> NewGateway(const config::SMSConfig& cfg);

// NumberCheck is the number check the adapters share: ToNum becomes its
// digits; then the region codes of cfg are tried in order, and the first for
// which the digits form a valid number ends the check with true. A region
// under which the digits do not parse is logged at parseFailureLevel
// ("failed to parse the provided phone number") and the next is tried. No
// region, or none that accepts the number: false.
bool NumberCheck(const Context& ctx, SMS& m, const config::SMSConfig& cfg, clog::Level parseFailureLevel);

}  // namespace vorla::sms
