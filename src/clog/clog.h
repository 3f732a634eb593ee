// The process logger: JSON lines at info and above, or console lines at debug
// and above when Debug is set. Every line carries pid and exe; loggers derived
// from a context carry its correlation ID as rqID.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/context.h"

namespace vorla::clog {

// A log line's fields, in order: {{"user", u}, {"method", "GET"}}.
using Fields = nlohmann::ordered_json;

enum class Level { Debug = 0, Info = 1, Warn = 2, Error = 3 };

struct Sink;  // the process-wide output

class Logger {
 public:
  Logger() = default;

  void Debug(std::string_view msg, const Fields& f = Fields()) const { Log(Level::Debug, msg, f); }
  void Info(std::string_view msg, const Fields& f = Fields()) const { Log(Level::Info, msg, f); }
  void Warn(std::string_view msg, const Fields& f = Fields()) const { Log(Level::Warn, msg, f); }
  void Error(std::string_view msg, const Fields& f = Fields()) const { Log(Level::Error, msg, f); }
  void Log(Level lvl, std::string_view msg, const Fields& f,
           const char* file = __builtin_FILE(), int line = __builtin_LINE()) const;
  bool Enabled(Level lvl) const;

  // With returns a logger whose lines carry the extra fields.
  Logger With(const Fields& f) const;

 private:
  friend Logger Get(const Context* ctx);
  std::shared_ptr<Sink> sink_;
  std::string rqID_;
  Fields extra_;
};

// Options of the process logger; tests may point it at a file.
struct Options {
  bool debug = false;
  std::string path;  // empty: standard error
};

// NewLogger builds the process logger once (later calls keep the first one)
// and returns the logger for ctx.
Logger NewLogger(const Context* ctx, const Options& opts);

// Get returns the process logger extended with ctx's correlation ID; without
// a context, or before NewLogger, the process logger (a console logger at info
// level if none was built).
Logger Get(const Context* ctx = nullptr);

// Flushes buffered output (at exit).
void Flush();

}  // namespace vorla::clog
