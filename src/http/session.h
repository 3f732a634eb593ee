// A connection of the server: it reads requests, runs their handlers (on the
// handler pool, in a fiber or on its I/O thread) and writes their replies,
// plain or TLS.
#pragma once

#include <memory>
#include <string>

#include "http/pool.h"
#include "http/state.h"

namespace vorla::http {

class SessionBase : public Job, public std::enable_shared_from_this<SessionBase> {
 public:
  // Called by Shutdown: close when idle, or (force) whatever the state.
  virtual void OnServerShutdown(bool force) = 0;
};

// StartSession serves a connection just accepted from remote (its address
// as text, empty when unknown), over TLS when the server has it.
void StartSession(State& st, tcp::socket sock, std::string remote);

}  // namespace vorla::http
