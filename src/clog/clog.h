// The process logger: JSON lines at info and above, or console lines at debug
// and above when Debug is set. Every line carries pid and exe; loggers derived
// from a context carry its correlation ID as rqID.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "common/context.h"

namespace vorla::clog {

// A log line's fields, in order: {{"user", u}, {"method", "GET"}}.
using Fields = nlohmann::ordered_json;

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

struct Sink;  // the process-wide output
struct Options;

class Logger {
 public:
  Logger() = default;

  // The call site is taken as the line's caller.
  void Debug(std::string_view msg, const Fields& f = Fields(),
             std::source_location loc = std::source_location::current()) const {
    Log(Level::Debug, msg, f, loc.file_name(), static_cast<int>(loc.line()));
  }
  void Info(std::string_view msg, const Fields& f = Fields(),
            std::source_location loc = std::source_location::current()) const {
    Log(Level::Info, msg, f, loc.file_name(), static_cast<int>(loc.line()));
  }
  void Warn(std::string_view msg, const Fields& f = Fields(),
            std::source_location loc = std::source_location::current()) const {
    Log(Level::Warn, msg, f, loc.file_name(), static_cast<int>(loc.line()));
  }
  void Error(std::string_view msg, const Fields& f = Fields(),
             std::source_location loc = std::source_location::current()) const {
    Log(Level::Error, msg, f, loc.file_name(), static_cast<int>(loc.line()));
  }
  // Never throws: a field that cannot be encoded is written with its invalid
  // bytes replaced.
  void Log(Level lvl, std::string_view msg, const Fields& f,
           const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  bool Enabled(Level lvl) const;

  // As Log, but fields() is only called for a line that is written (at or
  // above the level and not thinned out): for fields that cost to build, such
  // as a copy of a reply body.
  template <class MakeFields>
  void LogLazy(Level lvl, std::string_view msg, MakeFields&& fields,
               std::source_location loc = std::source_location::current()) const {
    std::chrono::system_clock::time_point now;
    if (!Admit(lvl, msg, now)) return;
    try {
      Emit(lvl, msg, fields(), now, loc.file_name(), static_cast<int>(loc.line()));
    } catch (...) {
      // Logging never fails its caller.
    }
  }

  // With returns a logger whose lines carry the extra fields.
  Logger With(const Fields& f) const;

  // For returns this logger's output with ctx's correlation ID as rqID (none
  // when ctx is null or carries none).
  Logger For(const Context* ctx) const;

 private:
  friend Logger Get(const Context* ctx);
  // Admit decides whether a line of this level and message is written (level
  // and thinning), counting it, and gives the time to stamp it with.
  bool Admit(Level lvl, std::string_view msg, std::chrono::system_clock::time_point& now) const;
  void Emit(Level lvl, std::string_view msg, const Fields& f, std::chrono::system_clock::time_point now,
            const char* file, int line) const;
  friend Logger New(const Options& opts);
  std::shared_ptr<Sink> sink_;
  std::string rqID_;
  Fields extra_;
  std::string extraText_;  // extra_ encoded once: "\"k\":v,\"k2\":v2"
};

// Options of the process logger; tests may point it at a file.
struct Options {
  bool debug = false;
  std::string path;  // empty: standard error
  // The clock that stamps lines and drives thinning; empty: the system clock.
  std::function<std::chrono::system_clock::time_point()> clock;
};

// NewLogger builds the process logger once (later calls keep the first one)
// and returns the logger for ctx.
Logger NewLogger(const Context* ctx, const Options& opts);

// New builds a logger with its own output, apart from the process logger
// (tests and tools). Falls back to standard error when the file cannot be opened.
Logger New(const Options& opts);

// Get returns the process logger extended with ctx's correlation ID; without
// a context, or before NewLogger, the process logger (a console logger at info
// level if none was built).
Logger Get(const Context* ctx = nullptr);

// NewBgContext returns bg with a fresh correlation ID (none when no ID can be
// drawn).
Context NewBgContext(const Context& bg);

// getBgLogger gives a background loop its context and logger: bg with a new
// correlation ID, and the logger for it.
std::pair<Context, Logger> getBgLogger(const Context& bg);

// PlainLog writes "YYYY/MM/DD hh:mm:ss " + line to standard error, adding a
// line feed when the line has none: start-up and shutdown lines.
void PlainLog(std::string_view line);

// Flushes buffered output (at exit).
void Flush();

}  // namespace vorla::clog
