// Env is the server state every handler and background worker shares, fixed
// after start-up: the configuration, the database pool and the FCM client.
#pragma once

#include <memory>

#include "common/context.h"
#include "config/config.h"

namespace vorla {
namespace database { class Pool; }
namespace airbrake { class Notifier; }

struct Env {
  config::Config cfg;
  std::shared_ptr<database::Pool> db;
  airbrake::Notifier* notifier = nullptr;
  // Background context: the configuration and the notifier.
  Context BgContext() const;
};

}  // namespace vorla
