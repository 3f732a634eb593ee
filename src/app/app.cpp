#include "app/app.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include <future>
#include <iostream>
#include <thread>

#include "airbrake/airbrake.h"
#include "app/background.h"
#include "app/routes.h"
#include "clog/clog.h"
#include "clog/reopen.h"
#include "common/tasks.h"
#include "config/config.h"
#include "database/database.h"
#include "env/env.h"
#include "http/mux.h"

namespace vorla::app {

namespace {
const char* kUsage =
    "Usage of vorlaapi:\n"
    "  -config string\n"
    "    \tRun with an alternative file (default \"config.toml\")\n"
    "  -version\n"
    "    \tDisplay version and build info and quit\n";
}  // namespace

std::optional<int> ParseFlags(int argc, const char* const* argv, Options& opts, std::ostream& out,
                              std::ostream& err) {
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 2 || arg[0] != '-') break;  // first non-flag argument ends the flags
    std::string name = arg.substr(arg[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      err << kUsage;
      return 0;
    }
    if (name == "version") {
      if (value && *value != "true" && *value != "1" && *value != "false" && *value != "0") {
        err << "invalid boolean value \"" << *value << "\" for -version: parse error\n" << kUsage;
        return 2;
      }
      opts.version = !value || *value == "true" || *value == "1";
      continue;
    }
    if (name == "config") {
      if (!value) {
        if (i + 1 >= argc) {
          err << "flag needs an argument: -config\n" << kUsage;
          return 2;
        }
        value = argv[++i];
      }
      opts.confFile = *value;
      continue;
    }
    err << "flag provided but not defined: -" << name << "\n" << kUsage;
    return 2;
  }
  if (opts.version) {
    out << "VorlaAPI version " << VORLA_API_VERSION << "\n  Build date " << VORLA_BUILD_DATE << "\n";
    return 0;
  }
  return std::nullopt;
}

namespace {
// The signals the waiter takes: SIGINT, and SIGTERM, which service managers
// send, stop the service gracefully; SIGHUP reopens the log file (log
// rotation) and never ends the process.
sigset_t WaitedSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  return set;
}

void OnHangUp() {
  auto reopened = clog::ReopenFile();
  auto log = clog::Get();
  if (!reopened) {
    log.Error("SIGHUP: failed to reopen the log file; logging goes on to the old one",
              {{"error", reopened.error().msg}});
  } else if (*reopened) {
    log.Info("SIGHUP: log file reopened");
  } else {
    log.Info("SIGHUP ignored: the log goes to standard error (set VORLA_LOG_FILE to log to a file)");
  }
}
}  // namespace

void BlockInterrupt() {
  sigset_t set = WaitedSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

int ServeUntilInterrupt(http::Server& srv, std::chrono::milliseconds grace) {
  std::promise<int> stopped;
  auto result = stopped.get_future();
  std::thread waiter([&srv, &stopped, grace] {
    sigset_t set = WaitedSignals();
    int sig = 0;
    while (sigwait(&set, &sig) != 0 || (sig != SIGINT && sig != SIGTERM)) {
      if (sig == SIGHUP) OnHangUp();
      sig = 0;
    }
    clog::PlainLog("Shutting down server...");
    auto st = srv.Shutdown(std::chrono::steady_clock::now() + grace);
    if (!st) {
      std::string msg = "HTTP server shutdown: " + st.error().msg;
      if (auto* n = airbrake::Get()) n->Notify(msg, nullptr, airbrake::Severity::Error);
      clog::PlainLog(msg);
      stopped.set_value(1);
      return;
    }
    stopped.set_value(0);
  });
  srv.Serve();
  waiter.join();
  return result.get();
}

namespace {
// The one start-up line of a failed database ping: a time zone the server
// has no tables for says how to load them.
std::string DatabaseStartFailure(const Error& err, const config::Database& entry) {
  // The session zone is set by name, which the server knows only from its
  // zone tables: a fresh MariaDB has none.
  if (err.dbCode == 1298) {
    return "the database server does not know the time zone \"" + entry.TimeZone +
           "\" of [Database.master] TimeZone: load the zone tables: mariadb-tzinfo-to-sql /usr/share/zoneinfo | "
           "mariadb -u root mysql (" + err.msg + ")";
  }
  return err.msg;
}

// A TLS file named by the configuration that cannot be opened: its name and
// the system's reason. An empty name passes.
Status CheckTLSFile(std::string_view what, const std::string& file) {
  if (file.empty()) return {};
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return Fail("failed to load TLS " + std::string(what) + " \"" + file + "\": " + std::strerror(errno) +
                " (set [SSL] Cert and Key to readable PEM files, or leave both empty for plain HTTP)");
  }
  ::close(fd);
  return {};
}
}  // namespace

int Run(const Options& opts) {
  auto cfg = config::ReadConfigFile(opts.confFile);
  if (!cfg) {
    clog::PlainLog(cfg.error().msg);
    return 1;
  }
  Env env;
  env.cfg = std::move(*cfg);
  env.notifier = airbrake::Init(env.cfg);
  clog::Options lo;
  lo.debug = env.cfg.Debug;
  if (const char* p = std::getenv("VORLA_LOG_FILE"); p && *p) lo.path = p;
  Context bg = env.BgContext();
  auto log = clog::NewLogger(&bg, lo);
  log.Info("starting VorlaAPI version " VORLA_API_VERSION " on " + env.cfg.Port,
           {{"version", VORLA_API_VERSION},
            {"build_date", VORLA_BUILD_DATE},
            {"address", env.cfg.Port},
            {"tls", !env.cfg.Ssl.Cert.empty() || !env.cfg.Ssl.Key.empty()},
            {"config", opts.confFile}});

  if (env.cfg.FcmToken.empty()) log.Info("No FCM token provided, push notifications disabled.");

  auto fatal = [&](const std::string& msg) {
    if (env.notifier) {
      env.notifier->Notify(msg, nullptr, airbrake::Severity::Error);
      env.notifier->Close(std::chrono::seconds(2));
    }
    clog::PlainLog(msg);
    clog::Flush();
    return 1;
  };

  // The listener reads the TLS files only once the database answers; one
  // that cannot be opened is said first, before the database is tried.
  for (const auto& [what, file] : {std::pair{"certificate", env.cfg.Ssl.Cert}, std::pair{"key", env.cfg.Ssl.Key}}) {
    if (auto st = CheckTLSFile(what, file); !st) return fatal("listen: " + st.error().msg);
  }

  auto it = env.cfg.Databases.find("master");
  config::Database entry = it != env.cfg.Databases.end() ? it->second : config::Database{};
  auto pool = database::Pool::Open(entry);
  if (!pool) return fatal(pool.error().msg);
  if (auto st = (*pool)->Ping(bg); !st) return fatal(DatabaseStartFailure(st.error(), entry));
  env.db = *pool;

  http::ServeMux mux;
  routes(mux, env);

  http::ServerOptions so;
  so.address = env.cfg.Port;
  so.certFile = env.cfg.Ssl.Cert;
  so.keyFile = env.cfg.Ssl.Key;
  so.tlsCiphers = env.cfg.Svc.TLSCiphers;
  so.ioThreads = env.cfg.Svc.IOThreads;
  so.handlerThreads = env.cfg.Svc.HandlerThreads;
  dispatch(so, mux, env.cfg.Svc);
  so.onWriteError = [&env](const http::Request& r, const std::string& err) {
    if (env.notifier) env.notifier->Notify("failed writing response to client: " + err, &r, airbrake::Severity::Error);
    clog::Get(&r.ctx).Error("error writing response to client", {{"error", err}});
  };
  http::Server srv(so, [&mux](http::ResponseWriter& w, http::Request& r) { mux.ServeHTTP(w, r); });
  if (auto st = srv.Listen(); !st) return fatal("listen: " + st.error().msg);

  Workers workers;
  std::thread starter([&env, &workers] { runBackgroundTasks(env, workers); });

  int code = ServeUntilInterrupt(srv);
  starter.join();
  // Tasks started by requests: a running import finishes (delayed credits are
  // stored, and the next start sends them).
  tasks::StopAll();
  workers.StopAll();
  if (env.notifier) env.notifier->Close(std::chrono::seconds(2));
  if (code == 0) clog::PlainLog("Server gracefully stopped");
  clog::Flush();
  return code;
}

}  // namespace vorla::app
