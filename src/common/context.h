// The context every handler, worker and domain function receives: the
// correlation ID, the read-only configuration, the acting user and a deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>

namespace vorla {
namespace config { struct Config; }
namespace database { struct SystemUser; class RequestMemo; }
namespace airbrake { class Notifier; }

struct Context {
  std::string rqID;                                   // empty when none could be drawn
  const config::Config* cfg = nullptr;                // key "config"
  airbrake::Notifier* notifier = nullptr;             // key "airbrake"
  std::shared_ptr<const database::SystemUser> user;  // key "user"; null outside requests
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::shared_ptr<std::atomic<bool>> cancelled;       // set when the request ends or the service stops
  // What the request has read once and reads again (database/portals.h);
  // shared by every copy of the request's context. Null: every read runs.
  std::shared_ptr<database::RequestMemo> memo;

  bool Done() const {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) return true;
    return deadline && std::chrono::steady_clock::now() >= *deadline;
  }
  // Detached is the same context without its deadline and cancellation: for
  // work that belongs to a change already decided and must not stop halfway
  // when the request ends (queue rows, life notes, commands after a commit).
  Context Detached() const {
    Context c = *this;
    c.cancelled.reset();
    c.deadline.reset();
    return c;
  }
  Context WithID(std::string id) const {
    Context c = *this;
    c.rqID = std::move(id);
    return c;
  }
};

// NewUUID returns a random version-4 UUID in its 36-character form, drawn from
// a CSPRNG-seeded generator; empty when no randomness is available.
std::string NewUUID();

}  // namespace vorla
