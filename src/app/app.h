// The process: command line, start-up, serving and the graceful stop.
#pragma once

#include <chrono>
#include <iosfwd>
#include <optional>
#include <string>

#include "http/server.h"

namespace vorla::app {

struct Options {
  std::string confFile = "config.toml";
  bool version = false;
};

// ParseFlags reads -config FILE, -config=FILE, --config FILE, --config=FILE,
// -version and -h/-help. Returns the exit status when the process must end
// now (version 0, help 0, a bad command line 2), else nullopt.
std::optional<int> ParseFlags(int argc, const char* const* argv, Options& opts, std::ostream& out,
                              std::ostream& err);

// Run starts the service and serves until SIGINT or SIGTERM; returns the
// exit status.
int Run(const Options& opts);

// ServeUntilInterrupt serves srv until SIGINT or SIGTERM arrives (the signals
// of BlockInterrupt must be blocked in every thread before any thread
// starts), then stops it, giving requests in progress `grace` to finish.
// SIGHUP meanwhile reopens the log file (or is logged and ignored when the
// log goes to standard error). Returns 0 for a clean stop, 1 otherwise.
int ServeUntilInterrupt(http::Server& srv, std::chrono::milliseconds grace = std::chrono::seconds(5));

// Blocks SIGINT, SIGTERM and SIGHUP in the calling thread (and so in every
// thread it starts).
void BlockInterrupt();

}  // namespace vorla::app
