#include "clog/clog.h"
#include "clog/reopen.h"

#include <cxxabi.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/jsontext.h"

namespace vorla::clog {

namespace {

constexpr int64_t kTickNs = 1'000'000'000;  // thinning window
constexpr uint64_t kFirst = 100;            // lines of one message logged per window
constexpr uint64_t kThereafter = 100;       // then every kThereafter-th
constexpr size_t kBuckets = 4096;           // message buckets per level

// Log lines are written by the service's one JSON writer; a log line never
// fails, so values JSON cannot carry are written as null, and <, > and & are
// left as they are.
constexpr json::Style kLogStyle{.htmlSafe = false, .lenient = true};

void AppendQuoted(std::string& out, std::string_view s) { json::AppendString(out, s, kLogStyle); }

// Encodes an object's members without the braces: "\"k\":v,\"k2\":v2". A value
// that is not an object is kept under "fields".
std::string EncodeMembers(const Fields& f) {
  std::string out;
  if (f.is_null()) return out;
  if (!f.is_object()) {
    out = "\"fields\":";
    json::Append(out, f, kLogStyle);
    return out;
  }
  json::AppendMembers(out, f, kLogStyle);
  return out;
}

// "src/handlers/meters.cpp" -> "handlers/meters.cpp": the file and its folder.
std::string_view ShortCaller(std::string_view file) {
  auto last = file.rfind('/');
  if (last == std::string_view::npos || last == 0) return file;
  auto prev = file.rfind('/', last - 1);
  return prev == std::string_view::npos ? file : file.substr(prev + 1);
}

std::string_view LevelName(Level l, bool upper) {
  switch (l) {
    case Level::Debug: return upper ? "DEBUG" : "debug";
    case Level::Info: return upper ? "INFO" : "info";
    case Level::Warn: return upper ? "WARN" : "warn";
    case Level::Error: return upper ? "ERROR" : "error";
  }
  return upper ? "INFO" : "info";
}

// The caller's stack as text, one frame per entry ("function\n\tobject+offset"),
// without the logger's own frames (this function and Logger::Log, plus any
// other frame of the logger that has a name).
__attribute__((noinline)) std::string StackTrace() {
  void* frames[48];
  int n = backtrace(frames, 48);
  char** syms = backtrace_symbols(frames, n);
  if (!syms) return {};
  std::string out;
  bool inLogger = true;
  for (int i = 0; i < n; ++i) {
    std::string_view sym = syms[i];
    // "object(mangled+0x12) [0xaddr]"
    std::string object(sym), fn, offset;
    auto open = sym.find('(');
    auto close = sym.find(')', open == std::string_view::npos ? 0 : open);
    if (open != std::string_view::npos && close != std::string_view::npos) {
      object = std::string(sym.substr(0, open));
      std::string_view inner = sym.substr(open + 1, close - open - 1);
      auto plus = inner.rfind('+');
      std::string mangled(plus == std::string_view::npos ? inner : inner.substr(0, plus));
      offset = std::string(plus == std::string_view::npos ? "" : inner.substr(plus));
      if (!mangled.empty()) {
        int status = 0;
        char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
        fn = (status == 0 && dem) ? dem : mangled;
        std::free(dem);
      }
    }
    if (inLogger && (i < 2 || fn.starts_with("vorla::clog::"))) continue;
    inLogger = false;
    if (!out.empty()) out += '\n';
    out += fn.empty() ? "??" : fn;
    out += "\n\t";
    out += object;
    out += offset;
  }
  std::free(syms);
  return out;
}

}  // namespace

struct Sink {
  bool console = false;  // console form instead of JSON
  bool thin = false;     // thin identical messages
  Level min = Level::Info;
  int fd = 2;
  bool ownsFd = false;
  std::mutex mu;
  std::function<std::chrono::system_clock::time_point()> clock;
  std::string procFields;  // "\"pid\":N,\"exe\":\"name\""

  struct Counter {
    std::atomic<int64_t> resetAt{0};
    std::atomic<uint64_t> n{0};
  };
  std::unique_ptr<Counter[]> counters;

  std::string path;  // the log file, when one is open

  Sink(bool consoleForm, Level minLevel, const std::string& file) : console(consoleForm), min(minLevel) {
    thin = !console;
    if (thin) counters = std::make_unique<Counter[]>(4 * kBuckets);
    if (!file.empty()) {
      int f = OpenFile(file);
      if (f >= 0) {
        fd = f;
        ownsFd = true;
        path = file;
      } else {
        PlainLog("cannot open log file " + file + ": " + std::strerror(errno) + "; logging to standard error");
      }
    }
    procFields = "\"pid\":" + std::to_string(::getpid()) + ",\"exe\":";
    AppendQuoted(procFields, program_invocation_short_name ? program_invocation_short_name : "");
  }
  ~Sink() {
    if (ownsFd) ::close(fd);
  }

  static int OpenFile(const std::string& file) {
    return ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  }

  // Opens the log file by its name again and writes there from now on (the
  // old file was moved away by log rotation). When it cannot be opened, the
  // lines go on to the file open so far.
  Result<bool> Reopen() {
    if (path.empty()) return false;
    int f = OpenFile(path);
    if (f < 0) return Fail("cannot open log file " + path + ": " + std::strerror(errno));
    int old;
    {
      std::lock_guard lk(mu);
      old = fd;
      fd = f;
    }
    ::close(old);
    return true;
  }
  Sink(const Sink&) = delete;
  Sink& operator=(const Sink&) = delete;

  std::chrono::system_clock::time_point Now() const {
    return clock ? clock() : std::chrono::system_clock::now();
  }

  // Zap-style sampling: per message and level, the first kFirst lines of each
  // window pass, then every kThereafter-th.
  bool Keep(Level lvl, std::string_view msg, int64_t nowNs) {
    uint32_t h = 2166136261u;  // FNV-1a
    for (unsigned char c : msg) h = (h ^ c) * 16777619u;
    Counter& c = counters[static_cast<size_t>(lvl) * kBuckets + (h % kBuckets)];
    uint64_t n;
    int64_t reset = c.resetAt.load(std::memory_order_relaxed);
    if (reset > nowNs) {
      n = c.n.fetch_add(1, std::memory_order_relaxed) + 1;
    } else {
      c.n.store(1, std::memory_order_relaxed);
      if (c.resetAt.compare_exchange_strong(reset, nowNs + kTickNs, std::memory_order_relaxed))
        n = 1;
      else
        n = c.n.fetch_add(1, std::memory_order_relaxed) + 1;
    }
    return n <= kFirst || (n - kFirst) % kThereafter == 0;
  }

  void Write(const std::string& line) {
    std::lock_guard lk(mu);
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0) {
        if (errno == EINTR) continue;
        return;  // nowhere else to report it
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
  }
};

namespace {

std::atomic<std::shared_ptr<Sink>*> gProcess{nullptr};
std::mutex gBuildMu;

const std::shared_ptr<Sink>& DefaultSink() {
  static const auto* s = new std::shared_ptr<Sink>(std::make_shared<Sink>(true, Level::Info, ""));
  return *s;
}

const std::shared_ptr<Sink>& ProcessSink() {
  if (auto* p = gProcess.load(std::memory_order_acquire)) return *p;
  return DefaultSink();
}

std::shared_ptr<Sink> MakeSink(const Options& opts) {
  auto s = std::make_shared<Sink>(opts.debug, opts.debug ? Level::Debug : Level::Info, opts.path);
  s->clock = opts.clock;
  return s;
}

void AppendJSONLine(std::string& buf, const Sink& s, Level lvl, std::chrono::system_clock::time_point now,
                    std::string_view caller, int line, std::string_view msg, const std::string& extra,
                    const std::string& fields, const std::string& rqID, const std::string& stack) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  char ts[40];
  long long sec = us / 1'000'000, frac = us % 1'000'000;
  if (frac < 0) { frac += 1'000'000; --sec; }
  std::snprintf(ts, sizeof ts, "%lld.%06lld", sec, frac);

  buf += "{\"level\":\"";
  buf += LevelName(lvl, false);
  buf += "\",\"ts\":";
  buf += ts;
  buf += ",\"caller\":";
  std::string where(caller);
  where += ':';
  where += std::to_string(line);
  AppendQuoted(buf, where);
  buf += ",\"msg\":";
  AppendQuoted(buf, msg);
  if (!extra.empty()) { buf += ','; buf += extra; }
  if (!fields.empty()) { buf += ','; buf += fields; }
  if (!rqID.empty()) { buf += ",\"rqID\":"; AppendQuoted(buf, rqID); }
  if (lvl >= Level::Error) {
    buf += ",\"stacktrace\":";
    AppendQuoted(buf, stack);
  }
  buf += ',';
  buf += s.procFields;
  buf += "}\n";
}

void AppendConsoleLine(std::string& buf, const Sink& s, Level lvl, std::chrono::system_clock::time_point now,
                       std::string_view caller, int line, std::string_view msg, const std::string& extra,
                       const std::string& fields, const std::string& rqID, const std::string& stack) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count();
  time_t sec = static_cast<time_t>(ms / 1000);
  long frac = static_cast<long>(ms % 1000);
  if (frac < 0) { frac += 1000; --sec; }
  struct tm tm{};
  gmtime_r(&sec, &tm);
  char ts[96];
  std::snprintf(ts, sizeof ts, "%04d-%02d-%02dT%02d:%02d:%02d.%03ldZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
  buf += ts;
  buf += '\t';
  buf += LevelName(lvl, true);
  buf += '\t';
  buf += caller;
  buf += ':';
  buf += std::to_string(line);
  buf += '\t';
  buf += msg;
  buf += "\t{";
  if (!extra.empty()) { buf += extra; buf += ','; }
  if (!fields.empty()) { buf += fields; buf += ','; }
  if (!rqID.empty()) { buf += "\"rqID\":"; AppendQuoted(buf, rqID); buf += ','; }
  buf += s.procFields;
  buf += '}';
  if (!stack.empty()) {
    buf += '\n';
    buf += stack;
  }
  buf += '\n';
}

}  // namespace

bool Logger::Admit(Level lvl, std::string_view msg, std::chrono::system_clock::time_point& now) const {
  try {
    Sink& s = sink_ ? *sink_ : *ProcessSink();
    if (lvl < s.min) return false;
    now = s.Now();
    return !s.thin ||
           s.Keep(lvl, msg, std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  } catch (...) {
    return false;
  }
}

void Logger::Emit(Level lvl, std::string_view msg, const Fields& f, std::chrono::system_clock::time_point now,
                  const char* file, int line) const {
  try {
    Sink& s = sink_ ? *sink_ : *ProcessSink();
    std::string fields = EncodeMembers(f);
    std::string stack;
    if (lvl >= (s.console ? Level::Warn : Level::Error)) stack = StackTrace();
    thread_local std::string buf;
    buf.clear();
    std::string_view caller = ShortCaller(file ? file : "");
    if (s.console)
      AppendConsoleLine(buf, s, lvl, now, caller, line, msg, extraText_, fields, rqID_, stack);
    else
      AppendJSONLine(buf, s, lvl, now, caller, line, msg, extraText_, fields, rqID_, stack);
    s.Write(buf);
    if (buf.capacity() > (1u << 16)) std::string().swap(buf);  // don't keep a huge line's memory
  } catch (...) {
    // Logging never fails its caller.
  }
}

void Logger::Log(Level lvl, std::string_view msg, const Fields& f, const char* file, int line) const {
  std::chrono::system_clock::time_point now;
  if (Admit(lvl, msg, now)) Emit(lvl, msg, f, now, file, line);
}

bool Logger::Enabled(Level lvl) const {
  const Sink& s = sink_ ? *sink_ : *ProcessSink();
  return lvl >= s.min;
}

Logger Logger::With(const Fields& f) const {
  Logger l = *this;
  try {
    if (f.is_object()) {
      if (!l.extra_.is_object()) l.extra_ = Fields::object();
      for (const auto& [k, v] : f.items()) l.extra_[k] = v;
    } else if (!f.is_null()) {
      l.extra_["fields"] = f;
    }
    l.extraText_ = EncodeMembers(l.extra_);
  } catch (...) {
    return *this;
  }
  return l;
}

Logger Logger::For(const Context* ctx) const {
  Logger l = *this;
  l.rqID_ = ctx ? ctx->rqID : std::string();
  return l;
}

Logger New(const Options& opts) {
  Logger l;
  l.sink_ = MakeSink(opts);
  return l;
}

Logger NewLogger(const Context* ctx, const Options& opts) {
  {
    std::lock_guard lk(gBuildMu);
    if (!gProcess.load(std::memory_order_acquire)) {
      // Built once and kept for the life of the process.
      gProcess.store(new std::shared_ptr<Sink>(MakeSink(opts)), std::memory_order_release);
    }
  }
  return Get(ctx);
}

Logger Get(const Context* ctx) {
  Logger l;
  // The process sink lives as long as the process: the logger refers to it
  // without a reference count, which every request thread would otherwise
  // bump on one shared cache line.
  l.sink_ = std::shared_ptr<Sink>(std::shared_ptr<Sink>(), ProcessSink().get());
  if (ctx) l.rqID_ = ctx->rqID;
  return l;
}

Context NewBgContext(const Context& bg) { return bg.WithID(NewUUID()); }

std::pair<Context, Logger> getBgLogger(const Context& bg) {
  Context ctx = NewBgContext(bg);
  Logger log = Get(&ctx);
  return {std::move(ctx), std::move(log)};
}

void PlainLog(std::string_view line) {
  time_t now = ::time(nullptr);
  struct tm tm{};
  localtime_r(&now, &tm);
  char ts[80];
  std::snprintf(ts, sizeof ts, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out;
  out.reserve(line.size() + 24);
  out += ts;
  out += line;
  if (out.back() != '\n') out += '\n';
  const char* p = out.data();
  size_t left = out.size();
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w < 0) {
      if (errno == EINTR) continue;
      return;
    }
    p += w;
    left -= static_cast<size_t>(w);
  }
}

Result<bool> ReopenFile() { return ProcessSink()->Reopen(); }

void Flush() {
  // Every line is written with its own write(); nothing is held back.
}

}  // namespace vorla::clog
