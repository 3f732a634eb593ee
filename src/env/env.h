// Env is the server state every handler and background worker shares, fixed
// after start-up: the configuration, the database pool and the FCM client.
#pragma once

#include <memory>

#include "common/context.h"
#include "config/config.h"

namespace vorla {
namespace database { class Pool; }
namespace airbrake { class Notifier; }
namespace systemusers { class LoginThrottle; }

struct Env {
  Env();
  config::Config cfg;
  std::shared_ptr<database::Pool> db;
  airbrake::Notifier* notifier = nullptr;
  // Failed logins per login and client address (synchronised inside).
  std::shared_ptr<systemusers::LoginThrottle> loginThrottle;
  // Background context: the configuration and the notifier.
  Context BgContext() const;
};

}  // namespace vorla
